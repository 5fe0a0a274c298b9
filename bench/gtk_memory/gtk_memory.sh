#!/usr/bin/env bash
# Memory of the GTK backend with the splash page open, against a plain GTK + WebKitGTK program
# showing the same page, measured side by side in this run: resident memory (RSS, /bin/ps) of each
# program plus its WebKit processes (web content, network). Each memory knob of the shell is turned
# on its own, and the load time of a heavy page is measured with it, so that a knob that saves
# memory but slows a heavy page shows as such. Goal: shell total <= 0.85 x plain total.
#   gtk_memory.sh [rounds]      (the median of `rounds` runs per row, 3 by default)
set -euo pipefail
tools=@PROJECT_BINARY_DIR@/bench-tools
pages=@PROJECT_SOURCE_DIR@/pages
rounds=${1:-3}

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$0" "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The plain program shows the splash page from a folder of its own (the mark beside it).
cp "$pages/splash.html" "$pages/icon.png" "$work/"
# A heavy page: a long table, many inline vector images and styled blocks.
{
  echo '<!doctype html><html><head><meta charset="utf-8"><style>td{padding:2px;border:1px solid #ccc}.b{display:inline-block;width:40px;height:40px;margin:2px;border-radius:8px;box-shadow:0 2px 6px rgba(0,0,0,.3)}</style></head><body><table>'
  for i in $(seq 1 3000); do echo "<tr><td>$i</td><td>row $i text</td><td><b>$((i * 7))</b></td></tr>"; done
  echo '</table><div>'
  for i in $(seq 1 1500); do echo "<span class=\"b\" style=\"background:hsl($((i % 360)) 70% 50%)\"><svg viewBox=\"0 0 10 10\" width=\"40\" height=\"40\"><circle cx=\"5\" cy=\"5\" r=\"$((i % 5 + 1))\"/></svg></span>"; done
  echo '</div></body></html>'
} >"$work/heavy.html"

# Starts a program, waits for its "ready" line, and answers "<total RSS KiB> <own RSS KiB> <load ms>":
# the program and every process below it.
descendants() {
  local pid=$1
  echo "$pid"
  for child in $(/bin/ps -o pid= --ppid "$pid"); do descendants "$child"; done
}
run_once() {
  local envs=$1
  shift
  local out fifo pid
  out=$(mktemp -p "$work")
  fifo=$(mktemp -u -p "$work")
  mkfifo "$fifo"
  env $envs "$@" <"$fifo" >"$out" 2>/dev/null &
  pid=$!
  exec 4>"$fifo"
  rm -f "$fifo"
  for _ in $(seq 1 600); do
    grep -q '^loaded' "$out" && break
    sleep 0.05
  done
  if ! grep -q '^loaded' "$out"; then
    echo "gtk_memory: $* did not load its page" >&2
    kill "$pid" 2>/dev/null || true
    exec 4>&-
    return 1
  fi
  sleep 1.5  # the page settles after its first paint
  local total=0 own
  own=$(/bin/ps -o rss= -p "$pid" | tr -d ' ')
  for p in $(descendants "$pid"); do
    total=$((total + $(/bin/ps -o rss= -p "$p" 2>/dev/null | tr -d ' ' || echo 0)))
  done
  local ms
  ms=$(sed -n 's/^loaded //p' "$out")
  exec 4>&-
  wait "$pid" 2>/dev/null || true
  echo "$total $own $ms"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
measure() {  # measure <envs> <program...>: "<total> <own> <splash ms>" medians over the rounds
  local envs=$1
  shift
  local totals=() owns=() 
  for _ in $(seq 1 "$rounds"); do
    read -r t o _ < <(run_once "$envs" "$@")
    totals+=("$t")
    owns+=("$o")
  done
  echo "$(printf '%s\n' "${totals[@]}" | median) $(printf '%s\n' "${owns[@]}" | median)"
}
heavy_load() {  # the median load time of the heavy page, in ms
  local envs=$1
  shift
  local times=()
  for _ in $(seq 1 "$rounds"); do
    read -r _ _ ms < <(run_once "$envs" "$@")
    times+=("$ms")
  done
  printf '%s\n' "${times[@]}" | median
}

plain=$tools/gtk_memory_plain
shell=$tools/gtk_memory_shell
read -r plain_total plain_own < <(measure "" "$plain" "file://$work/splash.html")
plain_heavy=$(heavy_load "" "$plain" "file://$work/heavy.html")
echo "gtk_memory: splash page open, RSS of the program and its WebKit processes, median of $rounds"
printf '  %-44s %9s %9s %7s %9s\n' "configuration" "total KiB" "own KiB" "ratio" "heavy ms"
printf '  %-44s %9d %9d %7s %9d\n' "plain GTK + WebKitGTK program" "$plain_total" "$plain_own" "1.00" "$plain_heavy"
row() {  # row <label> <envs> <shell arguments...>
  local label=$1 envs=$2
  shift 2
  local total own heavy
  read -r total own < <(measure "$envs" "$shell" "$@")
  heavy=$(heavy_load "$envs" "$shell" "$@" --url "file://$work/heavy.html")
  printf '  %-44s %9d %9d %7.2f %9d\n' "$label" "$total" "$own" \
    "$(awk -v a="$total" -v b="$plain_total" 'BEGIN {print a / b}')" "$heavy"
}
# As built: the document-viewer cache model and built-in pages drawn without acceleration (the two
# knobs kept); each row below changes one knob.
row "shell as built" ""
row "knob off: built-in pages accelerated" "" --accelerated-built-in
row "knob: browser cache model (vs document viewer)" "" --browser-cache
row "knob: memory limit 96 MiB (pressure handler)" "" --memory-limit 96
row "knob: memory limit 48 MiB (pressure handler)" "" --memory-limit 48
row "knob: no hardware acceleration at all (env)" "WEBKIT_DISABLE_COMPOSITING_MODE=1"
row "knob: accessibility bridge off (env)" "NO_AT_BRIDGE=1"
row "knob: DMA-BUF renderer off (env)" "WEBKIT_DISABLE_DMABUF_RENDERER=1"
echo "  (process model: WebKitGTK $(pkg-config --modversion webkit2gtk-4.1 2>/dev/null || echo '?') always runs one web process per view; its setter is a no-op)"
echo "  goal: shell total <= 0.85 x plain total"
