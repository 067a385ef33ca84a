#!/usr/bin/env bash
# Whole-process start-up of `molvek serve-http`: the time from exec to the listener accepting
# (the QUENLO_HTTP_LISTENING line, then a /health answer) and the idle resident memory, against
# the fork/exec/exit of /bin/true measured the same way in the same run.
#
#   bench/serve_http_startup.sh [runs=20]
# MOLVEK_BIN names the binary to measure; without it build/bench is built in Release.
# MOLVEK_RUN_UNDER is a command the binary runs under (cmake/startup-order.sh profiles with it).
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
  ninja -C "$build" -j4 molvek >/dev/null
  bin="$build/cmd/molvek/molvek"
fi

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
now_us() { echo $(( $(date +%s%N) / 1000 )); }

# /bin/true: from before the fork to its exit.
true_total=0
for _ in $(seq "$runs"); do
  t0=$(now_us)
  /bin/true
  t1=$(now_us)
  true_total=$(( true_total + t1 - t0 ))
done

# molvek: from before the fork to the listening line, then one /health answer.
up_total=0
rss_total=0
for i in $(seq "$runs"); do
  fifo="$data/err.$i"
  mkfifo "$fifo"
  t0=$(now_us)
  # shellcheck disable=SC2086 # the wrapper is a command line
  MOLVEK_LOG_FILE=off ${MOLVEK_RUN_UNDER:-} "$bin" --data-dir "$data" serve-http 2>"$fifo" &
  pid=$!
  exec 3<"$fifo"
  addr=""
  while IFS= read -r line <&3; do
    case "$line" in QUENLO_HTTP_LISTENING\ http://*) addr=${line#QUENLO_HTTP_LISTENING http://}; break ;; esac
  done
  t1=$(now_us)
  [ -n "$addr" ] || { echo "serve-http did not start" >&2; exit 1; }
  curl -fsS "http://$addr/health" >/dev/null
  rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  if [ "$i" = "$runs" ]; then
    threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
    # Where the last run's resident pages are: the program's own mappings, shared libraries,
    # the heap and the other anonymous maps (thread stacks, malloc arenas).
    breakdown=$(awk -v prog="$(readlink -f "$bin")" '
      /^[0-9a-f]+-[0-9a-f]+ / {
        name = $6; kind = "other"
        if (name == prog) kind = "program"; else if (name == "[heap]") kind = "heap"
        else if (name ~ /\.so/) kind = "libraries"; else if (name == "") kind = "anonymous"
        next
      }
      /^Rss:/ { kb[kind] += $2 }
      END { printf "program %d, libraries %d, heap %d, anonymous %d, other %d KiB",
                   kb["program"], kb["libraries"], kb["heap"], kb["anonymous"], kb["other"] }' "/proc/$pid/smaps")
  fi
  kill -TERM "$pid"
  cat <&3 >/dev/null || true
  exec 3<&-
  wait "$pid" || true
  rm -f "$fifo"
  up_total=$(( up_total + t1 - t0 ))
  rss_total=$(( rss_total + rss_kb ))
done

true_us=$(( true_total / runs ))
up_us=$(( up_total / runs ))
rss_kb=$(( rss_total / runs ))
echo "runs: $runs"
echo "/bin/true fork+exec+exit: ${true_us} us"
echo "serve-http exec to accepting: ${up_us} us ($(awk -v a="$up_us" -v b="$true_us" 'BEGIN { printf "%.1f", a / (b > 0 ? b : 1) }') x /bin/true)"
echo "serve-http idle RSS: ${rss_kb} KiB"
echo "serve-http idle threads (last run): ${threads}"
echo "serve-http idle RSS by mapping (last run): ${breakdown}"
