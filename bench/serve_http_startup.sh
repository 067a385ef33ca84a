#!/usr/bin/env bash
# Whole-process start-up of `molvek serve-http`: the time from exec to the listener accepting
# (the QUENLO_HTTP_LISTENING line, then a /health answer), against the fork/exec/exit of
# /bin/true measured the same way in the same run; and the idle resident memory, against an
# empty `main` linked with the same shared libraries (bench/idle_baseline.cc), the two started
# in turn in the same run.
#
#   bench/serve_http_startup.sh [runs=20]
# MOLVEK_BIN names the binary to measure; without it build/bench is built in Release.
# MOLVEK_BASELINE_BIN names the baseline (default: bench/idle_baseline of the binary's tree;
# "none" measures molvek alone).
# MOLVEK_RUN_UNDER is a command the binary runs under, and MOLVEK_AT_IDLE one that is given its
# pid once it is idle, before it is measured (cmake/startup-order.sh profiles with the two).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-20}
bin=${MOLVEK_BIN:-}
if [ -z "$bin" ]; then
  build="$top/build/bench"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOLVEK_BUILD_TESTS=OFF \
      -DMOLVEK_BUILD_BENCH=ON >/dev/null
  fi
  ninja -C "$build" -j4 molvek idle_baseline >/dev/null
  bin="$build/cmd/molvek/molvek"
fi
bin=$(readlink -f "$bin")
baseline=${MOLVEK_BASELINE_BIN:-$(dirname "$bin")/../../bench/idle_baseline}
extra=""
if [ "$baseline" != none ]; then
  [ -x "$baseline" ] || { echo "no idle baseline at $baseline (build the idle_baseline target)" >&2; exit 1; }
  baseline=$(readlink -f "$baseline")
  # The baseline is only fair while it loads what molvek loads. Linked without dropping unused
  # libraries it may load one more that molvek's link dropped (Boost.JSON's container library):
  # that one's pages are left out of its figures.
  loaded() { ldd "$1" | awk '{ print $1 }' | sort; }
  missing=$(comm -23 <(loaded "$bin") <(loaded "$baseline"))
  if [ -n "$missing" ]; then
    echo "the baseline does not load what molvek loads: $missing" >&2
    exit 1
  fi
  extra=$(comm -13 <(loaded "$bin") <(loaded "$baseline") | tr '\n' ' ')
  sync "$baseline"
fi
# A binary just linked has its pages dirty in the page cache until written back, which smaps
# would count as the process's private dirty memory.
sync "$bin"

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
now_us() { echo $(( $(date +%s%N) / 1000 )); }

# Resident KiB of a running process by where the pages are, from its smaps: its own binary's
# mappings (code, then the rest), shared libraries, the heap, thread stacks (the mappings that
# hold a thread's stack pointer), malloc's per-thread arenas (anonymous maps on a 64 MiB
# boundary), other anonymous maps, the rest ([vdso] and the like); then the private dirty pages
# of all of them and of the binary alone, and the total. Prints the numbers on one line.
# Mappings of the libraries named in $extra count nowhere.
resident() {
  local pid=$1 prog=$2 sps=""
  for t in /proc/"$pid"/task/*; do
    # "<nr> <args...> <sp> <pc>" while the thread waits in a system call.
    read -r -a f <"$t/syscall" 2>/dev/null || continue
    [ "${#f[@]}" -ge 3 ] && sps="$sps ${f[${#f[@]}-2]}"
  done
  awk -v prog="$prog" -v sps="$sps" -v extra="$extra" '
    function hex(s,   i, n, c) {
      s = tolower(s); sub(/^0x/, "", s); n = 0
      for (i = 1; i <= length(s); i++) { c = index("0123456789abcdef", substr(s, i, 1)) - 1; n = n * 16 + c }
      return n
    }
    BEGIN {
      ns = split(sps, sp, " "); for (i = 1; i <= ns; i++) spn[i] = hex(sp[i])
      ne = split(extra, e, " "); for (i = 1; i <= ne; i++) skip[e[i]] = 1
    }
    /^[0-9a-f]+-[0-9a-f]+ / {
      split($1, r, "-"); lo = hex(r[1]); hi = hex(r[2]); name = $6; kind = "other"
      if (name == prog) kind = ($2 ~ /x/) ? "code" : "progdata"
      else if (name == "[heap]") kind = "heap"
      else if (name == "[stack]") kind = "stacks"
      else if (name ~ /\.so/) { base = name; sub(/.*\//, "", base); kind = (base in skip) ? "extra" : "libraries" }
      else if (name == "") {
        kind = "anonymous"
        for (i = 1; i <= ns; i++) if (spn[i] >= lo && spn[i] < hi) kind = "stacks"
        if (kind == "anonymous" && lo % 67108864 == 0) kind = "arenas"
      }
      next
    }
    kind == "extra" { next }
    /^Rss:/ { kb[kind] += $2; total += $2 }
    /^Private_Dirty:/ { dirty += $2; if (kind == "code" || kind == "progdata") progdirty += $2 }
    END {
      printf "%d %d %d %d %d %d %d %d %d %d %d\n", total, kb["code"], kb["progdata"], kb["libraries"], kb["heap"],
             kb["stacks"], kb["arenas"], kb["anonymous"], kb["other"], dirty, progdirty
    }' "/proc/$pid/smaps"
}
fields=(total code progdata libraries heap stacks arenas anonymous other dirty progdirty)
declare -A mol base
for f in "${fields[@]}"; do mol[$f]=0; base[$f]=0; done
add() {  # add <array name> <resident line>
  local -n into=$1
  local -a v
  read -r -a v <<<"$2"
  for k in "${!fields[@]}"; do into[${fields[$k]}]=$(( into[${fields[$k]}] + v[k] )); done
}

# /bin/true: from before the fork to its exit.
true_total=0
for _ in $(seq "$runs"); do
  t0=$(now_us)
  /bin/true
  t1=$(now_us)
  true_total=$(( true_total + t1 - t0 ))
done

# Starts a program with its standard error on a fifo, reads up to the line that says it is
# ready and leaves its pid in $pid and the line in $ready (the fifo open on descriptor 3).
start_until() {  # start_until <fifo> <line prefix> <command...>
  local fifo=$1 prefix=$2
  shift 2
  mkfifo "$fifo"
  "$@" 2>"$fifo" &
  pid=$!
  exec 3<"$fifo"
  ready=""
  while IFS= read -r line <&3; do
    case "$line" in "$prefix"*) ready=$line; break ;; esac
  done
}
stop() {
  kill -TERM "$pid"
  cat <&3 >/dev/null || true
  exec 3<&-
  wait "$pid" || true
}

# molvek: from before the fork to the listening line, then one /health answer; and in turn the
# baseline, started the same way and measured at the same point.
up_total=0
for i in $(seq "$runs"); do
  t0=$(now_us)
  # shellcheck disable=SC2086 # the wrapper is a command line
  start_until "$data/err.$i" "QUENLO_HTTP_LISTENING http://" \
    env MOLVEK_LOG_FILE=off ${MOLVEK_RUN_UNDER:-} "$bin" --data-dir "$data" serve-http
  t1=$(now_us)
  addr=${ready#QUENLO_HTTP_LISTENING http://}
  [ -n "$ready" ] || { echo "serve-http did not start" >&2; exit 1; }
  curl -fsS "http://$addr/health" >/dev/null
  # shellcheck disable=SC2086 # a command line
  [ -z "${MOLVEK_AT_IDLE:-}" ] || $MOLVEK_AT_IDLE "$pid" >/dev/null 2>&1
  [ "$i" = "$runs" ] && threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
  add mol "$(resident "$pid" "$bin")"
  stop
  up_total=$(( up_total + t1 - t0 ))

  [ "$baseline" != none ] || continue
  start_until "$data/base.$i" "IDLE_BASELINE_READY" "$baseline"
  [ -n "$ready" ] || { echo "the idle baseline did not start" >&2; exit 1; }
  add base "$(resident "$pid" "$baseline")"
  stop
done

true_us=$(( true_total / runs ))
up_us=$(( up_total / runs ))
mib() { awk -v k="$1" -v n="$runs" 'BEGIN { printf "%.1f MiB", k / n / 1024 }'; }
echo "runs: $runs"
echo "/bin/true fork+exec+exit: ${true_us} us"
echo "serve-http exec to accepting: ${up_us} us ($(awk -v a="$up_us" -v b="$true_us" 'BEGIN { printf "%.1f", a / (b > 0 ? b : 1) }') x /bin/true)"
echo "serve-http idle threads (last run): ${threads}"
echo "idle resident, mean of the runs:"
printf '  %-40s %12s %12s\n' "" "serve-http" "empty main"
row() {
  local other=-
  [ "$baseline" = none ] || other=$(mib "${base[$2]}")
  printf '  %-40s %12s %12s\n' "$1" "$(mib "${mol[$2]}")" "$other"
}
row "total" total
row "own binary: code" code
row "own binary: data, read-only data" progdata
row "shared libraries" libraries
row "heap" heap
row "thread stacks" stacks
row "malloc arenas" arenas
row "other anonymous maps" anonymous
row "other ([vdso], ...)" other
row "private dirty (all mappings)" dirty
row "private dirty (own binary)" progdirty
[ -z "$extra" ] || echo "  (left out of the empty main's figures: ${extra% })"
if [ "$baseline" = none ]; then
  echo "serve-http idle RSS: $(( mol[total] / runs )) KiB"
else
  echo "serve-http idle RSS: $(( mol[total] / runs )) KiB ($(awk -v a="${mol[total]}" -v b="${base[total]}" 'BEGIN { printf "%.2f", a / (b > 0 ? b : 1) }') x the empty main's $(( base[total] / runs )) KiB)"
fi
