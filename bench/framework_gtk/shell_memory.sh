#!/usr/bin/env bash
# Resident memory of the shell process with the splash page open on the GTK backend, read with
# /bin/ps; WebKit's own processes (web content, network) are reported apart.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host=${1:-$here/../../bench-tools/gtk_splash_host}

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- "$0" "$host"
fi
export NO_AT_BRIDGE=1

out=$(mktemp)
trap 'rm -f "$out"' EXIT
fifo=$(mktemp -u)
mkfifo "$fifo"
"$host" <"$fifo" >"$out" 2>/dev/null &
host_pid=$!
exec 4>"$fifo"  # holding the write end keeps the host running
rm -f "$fifo"
for _ in $(seq 1 300); do
  grep -q '^ready' "$out" && break
  sleep 0.1
done
if ! grep -q '^ready' "$out"; then
  echo "shell_memory: the splash page did not load" >&2
  kill "$host_pid" 2>/dev/null || true
  exit 1
fi
sleep 1  # let the page settle after its first paint
shell_kb=$(/bin/ps -o rss= -p "$host_pid" | tr -d ' ')
echo "framework_gtk memory with the splash page open (RSS via /bin/ps)"
printf '  shell process      %6d KiB\n' "$shell_kb"
# RSS counts the pages of shared libraries the process has touched (WebKit's own library above
# all, shared with its web process); the private and anonymous parts show what is the shell's.
if [ -r "/proc/$host_pid/smaps_rollup" ]; then
  awk '/^(Pss|Pss_Anon|Pss_File|Private_Clean|Private_Dirty|Anonymous):/ {printf "    %-16s %6d KiB\n", $1, $2}' "/proc/$host_pid/smaps_rollup"
fi
total=0
while read -r pid rss comm; do
  printf '  %-18s %6d KiB (pid %s, WebKit)\n' "$comm" "$rss" "$pid"
  total=$((total + rss))
done < <(/bin/ps -o pid=,rss=,comm= --ppid "$host_pid")
printf '  WebKit processes   %6d KiB in all\n' "$total"
# The run's line for the table (bench/common/ratio_line.hpp): a figure to read beside the PSS rows
# of gtk_memory and front_memory, which carry the memory goals. RSS counts every shared library
# page the process touched, WebKit's above all, so it is no figure to hold a bound to.
echo "RATIO shell_process_rss $shell_kb - - - - KiB 1 -"
exec 4>&-
wait "$host_pid" || true
