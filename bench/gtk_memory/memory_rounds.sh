# The measuring half of the memory benchmarks (gtk_memory.sh, front_memory.sh), sourced by them:
# a program started with its standard input on a pipe, waited for until it prints the line that
# says its page has loaded, and its memory read with that of every process below it (WebKit's web
# and network processes, the shell's services) from /proc/<pid>/smaps_rollup. RSS counts a
# library's pages in every process that maps them; PSS shares them out, so both are kept.
# Expects $work, a scratch folder the caller removes.

# The line a program prints once its page has loaded (a grep -E pattern), how long it may take,
# and the signal it gets after its standard input closes ("": none, it ends when stdin closes).
ready_line='^loaded'
ready_limit_s=30
stop_signal=""
# How long the page settles after its first paint before the memory is read.
settle_s=1.5

descendants() {
  local pid=$1
  echo "$pid"
  for child in $(/bin/ps -o pid= --ppid "$pid"); do descendants "$child"; done
}
# "<Rss> <Pss> <Anonymous> <Private>" (KiB; Private: clean and dirty pages no other process
# maps) of one process; zeros once it has gone.
rollup() {
  awk '/^Rss:/ {r = $2} /^Pss:/ {p = $2} /^Anonymous:/ {a = $2}
       /^Private_(Clean|Dirty):/ {v += $2} END {print r + 0, p + 0, a + 0, v + 0}' \
    "/proc/$1/smaps_rollup" 2>/dev/null || echo "0 0 0 0"
}
# The process's role: the program itself, WebKit's web or network process, or another child.
role() {
  if [ "$1" = "$2" ]; then echo own; return; fi
  case "$(cat "/proc/$1/comm" 2>/dev/null)" in
    WebKitWebProces*) echo web ;;
    WebKitNetworkPr*) echo network ;;
    *) echo other ;;
  esac
}
# Starts a program, waits for its ready line, lets the page settle and answers one line:
#   "<total Rss> <total Pss> <own Rss> <web Rss> <network Rss> <other Rss> <load ms>
#    <own Pss> <own Anon> <web Pss> <web Anon> <network Pss> <network Anon> <own Private>
#    <web count> <other Pss>"
# (load ms: what a "loaded <ms>" line says, 0 without one).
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
  local polls
  polls=$(awk -v s="$ready_limit_s" 'BEGIN {print int(s * 20)}')
  for _ in $(seq 1 "$polls"); do
    grep -Eq "$ready_line" "$out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if ! grep -Eq "$ready_line" "$out"; then
    echo "memory: $* did not load its page" >&2
    kill "$pid" 2>/dev/null || true
    exec 4>&-
    return 1
  fi
  sleep "$settle_s"
  declare -A rss=([own]=0 [web]=0 [network]=0 [other]=0) pss=([own]=0 [web]=0 [network]=0 [other]=0)
  declare -A anon=([own]=0 [web]=0 [network]=0 [other]=0) count=([own]=0 [web]=0 [network]=0 [other]=0)
  local p r s a v kind own_private=0 seen=""
  for p in $(descendants "$pid"); do
    read -r r s a v < <(rollup "$p")
    kind=$(role "$p" "$pid")
    rss[$kind]=$((rss[$kind] + r))
    pss[$kind]=$((pss[$kind] + s))
    anon[$kind]=$((anon[$kind] + a))
    count[$kind]=$((count[$kind] + 1))
    [ "$kind" != own ] || own_private=$v
    seen="$seen $p"
  done
  local ms
  ms=$(sed -n 's/^loaded //p' "$out")
  exec 4>&-
  if [ -n "$stop_signal" ]; then
    kill "-$stop_signal" "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  # What outlived the program (a service its shell left behind) goes with it.
  if [ -n "$stop_signal" ]; then
    for p in $seen; do kill -KILL "$p" 2>/dev/null || true; done
  fi
  echo "$((rss[own] + rss[web] + rss[network] + rss[other]))" \
    "$((pss[own] + pss[web] + pss[network] + pss[other]))" \
    "${rss[own]} ${rss[web]} ${rss[network]} ${rss[other]} ${ms:-0}" \
    "${pss[own]} ${anon[own]} ${pss[web]} ${anon[web]} ${pss[network]} ${anon[network]}" \
    "$own_private ${count[web]} ${pss[other]}"
}
# The median of each column over the lines read.
medians() {
  awk '{for (i = 1; i <= NF; ++i) v[i, NR] = $i; n = NF}
       END {for (i = 1; i <= n; ++i) {
              m = 0; for (j = 1; j <= NR; ++j) c[j] = v[i, j]
              for (j = 2; j <= NR; ++j) {x = c[j]; k = j - 1; while (k >= 1 && c[k] > x) {c[k + 1] = c[k]; --k} c[k + 1] = x}
              printf "%s%s", c[int((NR + 1) / 2)], (i < n ? " " : "\n")}}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
# The least value of a column (1: the first) over a file's lines.
least() { awk -v c="${2:-1}" 'NR == 1 || $c < m {m = $c} END {print m}' "$1"; }
