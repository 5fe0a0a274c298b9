#!/usr/bin/env bash
# Memory of the GTK backend with the splash page open, against a plain GTK + WebKitGTK program
# showing the same page, measured side by side in this run: resident memory of each program plus
# its WebKit processes (web content, network, any other child), read by memory_rounds.sh. Each
# memory knob of the shell is turned on its own, and the load time of a heavy page is measured
# with it, so that a knob that saves memory but slows a heavy page shows as such.
# Goal: shell total RSS <= 0.85 x plain total RSS.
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
. "@CMAKE_CURRENT_BINARY_DIR@/memory_rounds.sh"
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

# The rounds themselves are kept in the file $keep_rounds names, when it names one.
keep_rounds=""
measure() {  # measure <envs> <program...>: the medians of run_once over the rounds
  local envs=$1
  shift
  for _ in $(seq 1 "$rounds"); do run_once "$envs" "$@"; done | tee -a "${keep_rounds:-/dev/null}" |
    medians
}
# "<shell ms> <plain ms>": the median load times of the heavy page, the shell's runs taking turns
# with the plain program's, so that both see the same load on the machine.
heavy_load() {
  local envs=$1
  shift
  local shell_ms plain_ms
  for _ in $(seq 1 "$rounds"); do
    read -r _ _ _ _ _ _ plain_ms _ < <(run_once "" "$plain" "file://$work/heavy.html")
    read -r _ _ _ _ _ _ shell_ms _ < <(run_once "$envs" "$@")
    echo "$shell_ms $plain_ms"
  done | medians
}

plain=$tools/gtk_memory_plain
shell=$tools/gtk_memory_shell
# One run of each first, discarded: the first start of either warms the disk and font caches.
run_once "" "$plain" "file://$work/splash.html" >/dev/null
run_once "" "$shell" >/dev/null
keep_rounds=$work/plain.rounds
read -r plain_total plain_pss plain_own plain_web plain_net plain_other _ \
  plain_own_pss plain_own_anon plain_web_pss plain_web_anon plain_net_pss plain_net_anon _ \
  < <(measure "" "$plain" "file://$work/splash.html")
keep_rounds=""
read -r plain_heavy _ < <(heavy_load "" "$plain" "file://$work/heavy.html")
echo "gtk_memory: splash page open, resident KiB of the program and its WebKit processes, median of $rounds"
printf '  %-46s %8s %8s %8s %8s %8s %6s %6s %6s %8s %6s\n' "configuration" "total" "PSS" "own" \
  "web" "network" "other" "ratio" "PSS" "heavy ms" "heavy"
printf '  %-46s %8d %8d %8d %8d %8d %6d %6s %6s %8d %6s\n' "plain GTK + WebKitGTK program" \
  "$plain_total" "$plain_pss" "$plain_own" "$plain_web" "$plain_net" "$plain_other" "1.000" \
  "1.000" "$plain_heavy" "1.000"
built_line=""
row() {  # row <label> <envs> <shell arguments...>
  local label=$1 envs=$2
  shift 2
  local line total pss own web net other heavy heavy_plain
  [ -n "$built_line" ] || keep_rounds=$work/shell.rounds
  line=$(measure "$envs" "$shell" "$@")
  keep_rounds=""
  read -r total pss own web net other _ <<<"$line"
  [ -n "$built_line" ] || built_line=$line
  read -r heavy heavy_plain < <(heavy_load "$envs" "$shell" "$@" --url "file://$work/heavy.html")
  printf '  %-46s %8d %8d %8d %8d %8d %6d %6s %6s %8d %6s\n' "$label" "$total" "$pss" "$own" \
    "$web" "$net" "$other" "$(ratio "$total" "$plain_total")" "$(ratio "$pss" "$plain_pss")" \
    "$heavy" "$(ratio "$heavy" "$heavy_plain")"
}
# As built: the knobs the backend keeps (document-viewer cache model, built-in pages drawn without
# acceleration from the view's creation, the heap trimmed after a load); each row below changes
# one knob. Rows marked (env) are process-wide switches of WebKit or glibc, measured for the table
# only: they would apply to every page the shell loads, the web front included.
row "shell as built" ""
row "knob off: built-in pages accelerated" "" --accelerated-built-in
row "knob off: heap not trimmed after a load" "" --no-heap-trim
row "knob: browser cache model (vs document viewer)" "" --browser-cache
row "knob: memory limit 96 MiB (pressure handler)" "" --memory-limit 96
row "knob: memory limit 48 MiB (pressure handler)" "" --memory-limit 48
row "knob: two malloc arenas (env)" "MALLOC_ARENA_MAX=2"
row "knob: accessibility bridge off (env)" "NO_AT_BRIDGE=1"
row "knob: no hardware acceleration at all (env)" "WEBKIT_DISABLE_COMPOSITING_MODE=1"
row "knob: DMA-BUF renderer off (env)" "WEBKIT_DISABLE_DMABUF_RENDERER=1"
echo "  (process model: WebKitGTK $(pkg-config --modversion webkit2gtk-4.1 2>/dev/null || echo '?') runs a web process per view unless the view is made related to another; its process-model setter is a no-op)"
echo "  columns: RSS per process kind, PSS total; ratios against the plain program; heavy = heavy page"
echo "  load, its ratio against the plain program's runs taken in turn with the row's"

# Where the difference lies: each process of the plain program and of the shell as built.
read -r _ _ s_own s_web s_net _ _ s_own_pss s_own_anon s_web_pss s_web_anon s_net_pss s_net_anon _ \
  <<<"$built_line"
echo "gtk_memory: per process, plain program against the shell as built (KiB: Rss / Pss / Anonymous)"
printf '  %-10s %26s %26s %10s\n' "process" "plain" "shell" "Rss diff"
printf '  %-10s %8d %8d %8d %8d %8d %8d %+10d\n' "program" "$plain_own" "$plain_own_pss" \
  "$plain_own_anon" "$s_own" "$s_own_pss" "$s_own_anon" $((s_own - plain_own))
printf '  %-10s %8d %8d %8d %8d %8d %8d %+10d\n' "web" "$plain_web" "$plain_web_pss" \
  "$plain_web_anon" "$s_web" "$s_web_pss" "$s_web_anon" $((s_web - plain_web))
printf '  %-10s %8d %8d %8d %8d %8d %8d %+10d\n' "network" "$plain_net" "$plain_net_pss" \
  "$plain_net_anon" "$s_net" "$s_net_pss" "$s_net_anon" $((s_net - plain_net))
echo "  goal: shell total <= 0.85 x plain total"
# The run's line for the table (bench/common/ratio_line.hpp): the shell as built against the plain
# program, total RSS, the medians and the ratio of each side's best round.
read -r s_total _ <<<"$built_line"
echo "RATIO shell_rss/plain_rss $s_total $plain_total $(ratio "$s_total" "$plain_total") <= 0.85" \
  "KiB $rounds $(ratio "$(least "$work/shell.rounds")" "$(least "$work/plain.rounds")")"
