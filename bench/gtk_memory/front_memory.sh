#!/usr/bin/env bash
# Memory with the main window on the loopback front: `kestro-vessa-local` (the shell's real
# start-up against the tests' loopback world, started as app_startup_bench starts it: fresh user
# data of a returning user) once its main window has loaded https://app.kestro.example/io.kestro/,
# against a plain GTK + WebKitGTK program showing that page through the same world, held in its
# own process as the shell holds it (gtk_memory_plain_front). Every process of each side counts:
# the program, WebKit's web and network processes and, on the shell's side, the native services
# it starts (read by memory_rounds.sh). PSS shares out the libraries several processes map, so
# the goal is on the PSS totals. A second row gives the shell process's own private memory
# (pages no other process maps), a figure with no baseline; the loopback world's servers live in
# that process and are part of it, as they are of the plain program's.
# Goal: shell total PSS <= 0.9 x plain total PSS.
# The peer row: Debian's Chromium with the shell's four windows of that moment (main on the front,
# the Choice Ring, the resource splash, the docked icon) as four --app windows: the
# front stand-in page, splash.html, docked-icon.html and offline.onboarding.html from one
# loopback server (chromium_pages), every process of the browser's tree read 15 s after the last
# window was asked for. Goal: shell total PSS <= 0.8 x Chromium total PSS.
#   front_memory.sh [rounds]   (rounds taken in turns, the plain program first; 3 by default)
set -euo pipefail
tools=@PROJECT_BINARY_DIR@/bench-tools
shell=@VESSA_FRONT_SHELL@
chromium=${VESSA_CHROMIUM:-/usr/bin/chromium}
rounds=${1:-3}

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$0" "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "@CMAKE_CURRENT_BINARY_DIR@/memory_rounds.sh"

plain=$tools/gtk_memory_plain_front
# The shell's start-up downloads, installs and starts both services before its main window.
ready_limit_s=180

# The environment of one start: user data whose onboarding and announcement are behind it, and
# temporary and runtime folders of its own, so each start is a first one of its process.
fresh() {
  local run
  run=$(mktemp -d -p "$work")
  mkdir -m 700 "$run/data" "$run/tmp" "$run/runtime"
  printf '%s' '{"onboarded":true,"ringOnboarded":true,"seenAnnouncements":["choice-ring-migration"]}' \
    >"$run/data/onboarding.json"
  echo "KESTRO_USER_DATA_DIR=$run/data TMPDIR=$run/tmp XDG_RUNTIME_DIR=$run/runtime"
}
plain_once() {
  ready_line='^loaded'
  stop_signal=""
  run_once "$(fresh)" "$plain"
}
# The shell is measured once its main window has loaded the front, and stopped as a user's quit
# stops it (SIGTERM), its services with it.
shell_once() {
  ready_line='^kestro-vessa-local: main loaded https://app\.kestro\.example/io\.kestro/$'
  stop_signal=TERM
  run_once "$(fresh)" "$shell"
}


# Chromium's four windows: the first start is the browser, each later one hands its window to
# it through the profile's singleton socket and ends. Answers "<total Rss> <total Pss>
# <renderer count> <process count>" (KiB) of the browser's tree 15 s after the last window.
chromium_settle_s=15
chromium_once() {
  local run pid p r s a v total_r=0 total_s=0 renderers=0 count=0 seen=""
  run=$(mktemp -d -p "$work")
  local flags=(--user-data-dir="$run/profile" --no-sandbox --no-first-run
    --no-default-browser-check --password-store=basic --disable-background-networking
    --disable-component-update)
  "$chromium" "${flags[@]}" --app="$origin/io.kestro/" </dev/null >/dev/null 2>&1 &
  pid=$!
  local polls
  polls=$(awk -v s="$ready_limit_s" 'BEGIN {print int(s * 20)}')
  for _ in $(seq 1 "$polls"); do
    [ -L "$run/profile/SingletonSocket" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ ! -L "$run/profile/SingletonSocket" ]; then
    echo "memory: chromium did not start" >&2
    kill "$pid" 2>/dev/null || true
    return 1
  fi
  for page in splash.html docked-icon.html offline.onboarding.html; do
    "$chromium" "${flags[@]}" --app="$origin/$page" </dev/null >/dev/null 2>&1
  done
  sleep "$chromium_settle_s"
  for p in $(descendants "$pid"); do
    read -r r s a v < <(rollup "$p")
    total_r=$((total_r + r))
    total_s=$((total_s + s))
    count=$((count + 1))
    case "$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)" in
      *--type=renderer*) renderers=$((renderers + 1)) ;;
    esac
    seen="$seen $p"
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for p in $seen; do kill -KILL "$p" 2>/dev/null || true; done
  echo "$total_r $total_s $renderers $count"
}

# The Chromium side's pages, served for the whole run (the server ends when its input closes,
# or at the latest when the script does).
mkfifo "$work/pages.in"
"$tools/gtk_memory_chromium_pages" <"$work/pages.in" >"$work/pages.out" &
pages_pid=$!
trap 'kill "$pages_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
exec 5>"$work/pages.in"
for _ in $(seq 1 100); do
  grep -q '^serving ' "$work/pages.out" 2>/dev/null && break
  sleep 0.05
done
origin=$(sed -n 's/^serving //p' "$work/pages.out")
if [ -z "$origin" ]; then
  echo "front_memory: the pages server did not start" >&2
  exit 1
fi

# One start of each first, discarded: the first start of either warms the disk and font caches.
plain_once >/dev/null
shell_once >/dev/null
chromium_once >/dev/null
for _ in $(seq 1 "$rounds"); do
  plain_once >>"$work/plain.rounds"
  shell_once >>"$work/shell.rounds"
  chromium_once >>"$work/chromium.rounds"
done
# Columns of run_once (memory_rounds.sh).
read -r p_rss p_pss _ _ _ _ _ p_own_pss _ p_web_pss _ p_net_pss _ p_private p_webs p_other_pss \
  < <(medians <"$work/plain.rounds")
read -r s_rss s_pss _ _ _ _ _ s_own_pss _ s_web_pss _ s_net_pss _ s_private s_webs s_other_pss \
  < <(medians <"$work/shell.rounds")
echo "front_memory: main window on the loopback front, KiB of every process of each side, median of $rounds"
printf '  %-34s %9s %9s %9s %13s %9s %9s %11s\n' "side" "RSS" "PSS" "own PSS" "web PSS (n)" \
  "network" "other" "own private"
printf '  %-34s %9d %9d %9d %9d (%d) %9d %9d %11d\n' "plain GTK + WebKitGTK, same world" \
  "$p_rss" "$p_pss" "$p_own_pss" "$p_web_pss" "$p_webs" "$p_net_pss" "$p_other_pss" "$p_private"
printf '  %-34s %9d %9d %9d %9d (%d) %9d %9d %11d\n' "kestro-vessa-local, main on front" \
  "$s_rss" "$s_pss" "$s_own_pss" "$s_web_pss" "$s_webs" "$s_net_pss" "$s_other_pss" "$s_private"
read -r c_rss c_pss c_renderers c_count < <(medians <"$work/chromium.rounds")
printf '  %-34s %9d %9d %9s %9s (%d) %9s %9s %11s\n' "chromium, the four windows as --app" \
  "$c_rss" "$c_pss" "-" "-" "$c_renderers" "-" "-" "-"
echo "  (PSS per process kind; web: WebKit's web processes and their number, for chromium its"
echo "  renderers ($c_count processes in all); other: the shell's services and any other child)"
echo "  goal: shell total PSS <= 0.9 x plain total PSS, <= 0.8 x chromium total PSS"
# The run's lines for the table (bench/common/ratio_line.hpp): total PSS, the medians, and the
# best of the rounds' own ratios (the rounds are taken in pairs); the shell process's private
# memory, with no baseline and no goal.
best=$(paste -d ' ' "$work/shell.rounds" "$work/plain.rounds" |
  awk -v n="$(head -1 "$work/plain.rounds" | wc -w)" \
    '{r = $2 / $(n + 2); if (NR == 1 || r < b) b = r} END {printf "%.3f", b}')
echo "RATIO front_pss/plain_front_pss $s_pss $p_pss $(ratio "$s_pss" "$p_pss") <= 0.9 KiB" \
  "$rounds $best"
# Against Chromium: the medians, and the best of the rounds' own ratios (taken in turns too).
chromium_best=$(paste -d ' ' "$work/shell.rounds" "$work/chromium.rounds" |
  awk -v n="$(head -1 "$work/shell.rounds" | wc -w)" \
    '{r = $2 / $(n + 2); if (NR == 1 || r < b) b = r} END {printf "%.3f", b}')
echo "RATIO front_pss/chromium_pss $s_pss $c_pss $(ratio "$s_pss" "$c_pss") <= 0.8 KiB" \
  "$rounds $chromium_best"
echo "RATIO shell_front_private $s_private - - - - KiB $rounds -"
