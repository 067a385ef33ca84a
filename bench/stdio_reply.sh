#!/usr/bin/env bash
# Whole-process cost of long replies through the real `molvek stdio`, fed its requests on its
# standard input, against the fake model endpoint (bench/fake_model_server):
#   - the fixed cost of a model request: a one-delta agent.run's peak above a ping's, through
#     bench/run_fixed_cost.py (which says what it prints);
#   - agent.run of a reply of N text deltas, twice: the stream sent as one body, and the
#     service's frames with one HTTP chunk per event. For each: the event lines, the reply
#     line's size, the peak resident memory (VmHWM, from /usr/bin/time) above that of a
#     one-delta run against the line, and the CPU per delta: the process's user and system
#     time less that of the one-delta run, over N, next to that of curl reading the stream;
#   - session.load of a log of R records, of a coding session and of a chat, through
#     bench/session_load.sh (which says what it prints);
#   - a flood: F ping requests piped at once while an agent.run streams paced deltas: every
#     request answered, the most threads the process had, and the worst gap between two
#     events of the stream while the flood was answered.
#
#   bench/stdio_reply.sh [deltas=500000] [records=100000] [runs=3] [flood=50000]
# MOLVEK_BIN and FAKE_MODEL_SERVER name the programs to measure; without them build/release
# is built (CMAKE_BUILD_TYPE=Release). MOLVEK_BASELINE_BIN names a Release molvek of an earlier
# version: its agent.run runs alternate with those of MOLVEK_BIN on the same endpoints, and the
# CPU per delta is given as the ratio of the two.
set -euo pipefail
export LC_ALL=C

top=$(cd "$(dirname "$0")/.." && pwd)
deltas=${1:-500000}
records=${2:-100000}
runs=${3:-3}
flood=${4:-50000}
bin=${MOLVEK_BIN:-}
server=${FAKE_MODEL_SERVER:-}
baseline=${MOLVEK_BASELINE_BIN:-}
if [ -z "$bin" ] || [ -z "$server" ]; then
  build="$top/build/release"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOLVEK_BUILD_TESTS=OFF \
      -DMOLVEK_BUILD_BENCH=ON >/dev/null
  fi
  ninja -C "$build" -j4 molvek fake_model_server >/dev/null
  bin="$build/cmd/molvek/molvek"
  server="$build/bench/fake_model_server"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for fd in 5 6 7 8 9; do eval "exec $fd>&-" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/fake_endpoint.sh
. "$top/bench/fake_endpoint.sh"
start_server 5 1
small_url=$url
start_server 6 "$deltas"
big_url=$url
start_server 7 1 events
small_events_url=$url
start_server 8 "$deltas" events
big_events_url=$url

# One request through a fresh process on data dir $1; sets rss_kb, cpu_s, lines and line_bytes
# (the size of the reply line to request id $3, its newline included). $4 names the program
# (default $bin).
run_stdio() {
  local data=$1 req=$2 id=$3 program=${4:-$bin}
  printf '%s\n' "$req" |
    MOLVEK_LOG_FILE=off MOLVEK_STDIO_REQUEST_DRAIN_TIMEOUT_MS=600000 \
      /usr/bin/time -f "%M %U %S" -o "$work/time" "$program" --data-dir "$data" stdio 2>/dev/null |
    awk -v key="{\"id\":\"$id\",\"result\"" 'index($0, key) == 1 { n = length($0) + 1 } END { print NR, n + 0 }' \
      >"$work/out"
  read -r lines line_bytes <"$work/out"
  read -r rss_kb user_s sys_s <"$work/time"
  cpu_s=$(awk -v u="$user_s" -v s="$sys_s" 'BEGIN { printf "%.3f", u + s }')
  [ "$line_bytes" -gt 0 ] || { echo "no reply to $id" >&2; exit 1; }
}

run_request() {
  local url=$1 session=$2
  printf '{"id":"r","method":"agent.run","params":{"session_id":"%s","message":"go","provider":{"base_url":"%s","api_key":"k","model":"claude-test-1","api_protocol":"anthropic_messages"}}}' \
    "$session" "$url"
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# The floor: curl reading the same stream and throwing it away.
curl_cpu() {
  /usr/bin/time -f "%U %S" -o "$work/time" curl -sS -X POST -d '{}' "$1/messages" -o /dev/null
  awk '{ printf "%.3f", $1 + $2 }' "$work/time"
}

# agent.run against the endpoints $2 (one delta) and $3 (N deltas), $runs times.
bench_run() {
  local label=$1 small=$2 big=$3 best="" best_ratio="" best_base="" floor base_cpu idle_kb per_delta ratio
  echo "agent.run, $deltas deltas, $label, $runs runs"
  for i in $(seq "$runs"); do
    floor=$(awk -v a="$(curl_cpu "$big")" -v b="$(curl_cpu "$small")" -v n="$deltas" \
      'BEGIN { printf "%.3f", (a - b) * 1e6 / n }')
    data="$work/run$i"
    mkdir -p "$data"
    run_stdio "$data" "$(run_request "$small" small)" r
    base_cpu=$cpu_s
    idle_kb=$rss_kb
    run_stdio "$data" "$(run_request "$big" big)" r
    per_delta=$(awk -v a="$cpu_s" -v b="$base_cpu" -v n="$deltas" 'BEGIN { printf "%.3f", (a - b) * 1e6 / n }')
    ratio=$(awk -v e="$((rss_kb - idle_kb))" -v l="$line_bytes" 'BEGIN { printf "%.2f", e * 1024 / l }')
    echo "  run $i: $lines lines, reply line $(mib $((line_bytes / 1024))) MiB, peak RSS $(mib "$rss_kb") MiB," \
      "$(mib $((rss_kb - idle_kb))) MiB above a one-delta run: ${ratio} x the line;" \
      "CPU ${cpu_s} s (one-delta run ${base_cpu} s): ${per_delta} us per delta (curl reading the stream: ${floor} us)"
    if [ -z "$best" ] || awk -v a="$per_delta" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$per_delta; fi
    if [ -z "$best_ratio" ] || awk -v a="$ratio" -v b="$best_ratio" 'BEGIN { exit !(a < b) }'; then best_ratio=$ratio; fi
    rm -rf "$data"
    if [ -n "$baseline" ]; then
      # The same pair of runs through the earlier version, right after, so that both see the
      # machine alike.
      mkdir -p "$data"
      run_stdio "$data" "$(run_request "$small" small)" r "$baseline"
      base_cpu=$cpu_s
      run_stdio "$data" "$(run_request "$big" big)" r "$baseline"
      per_delta=$(awk -v a="$cpu_s" -v b="$base_cpu" -v n="$deltas" 'BEGIN { printf "%.3f", (a - b) * 1e6 / n }')
      echo "  run $i, baseline: CPU ${cpu_s} s (one-delta run ${base_cpu} s): ${per_delta} us per delta"
      if [ -z "$best_base" ] || awk -v a="$per_delta" -v b="$best_base" 'BEGIN { exit !(a < b) }'; then best_base=$per_delta; fi
      rm -rf "$data"
    fi
  done
  echo "  best of $runs: ${best} us per delta; (peak - idle) ${best_ratio} x the reply line (goal at most 2.5)"
  if [ -n "$baseline" ]; then
    echo "  baseline's best: ${best_base} us per delta; this version over the baseline:" \
      "$(awk -v a="$best" -v b="$best_base" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }') x"
  fi
}
# A model request's fixed cost: a one-delta agent.run's peak above a ping's, split by mapping.
echo "agent.run of one delta after a ping, one process, $runs runs"
python3 "$top/bench/run_fixed_cost.py" "$bin" "$server" "$runs"
if [ -n "$baseline" ]; then
  echo "agent.run of one delta after a ping, the baseline"
  python3 "$top/bench/run_fixed_cost.py" "$baseline" "$server" "$runs"
fi
bench_run "one body" "$small_url" "$big_url"
bench_run "the service's frames, one chunk per event" "$small_events_url" "$big_events_url"

# agent.run of a reply of long tool calls, on each driver's wire format: seven calls of the read
# tool with 4 MiB of arguments each (just inside one call's bound), then a reply of one call
# whose id is 30 MB. The run holds the calls (made canonical), their results, the session's
# record of the turn and the next request, which the endpoint answers with a short text that
# ends the run. For each driver: the peak resident memory of the best of $runs runs beside what
# the reply carried (the arguments' total, or the id), and that of the worst (the goal is under
# 200 MB in every run).
calls_request() {
  printf '{"id":"r","method":"agent.run","params":{"session_id":"calls","message":"go","provider":{"base_url":"%s","api_key":"k","model":"m-test-1","api_protocol":"%s"}}}' \
    "$1" "$2"
}
calls_run() {
  local label=$1 url=$2 carried=$3 protocol best worst peak_mb worst_mb
  echo "agent.run of $label, $(mib $((carried / 1024))) MiB, $runs runs"
  for protocol in anthropic_messages openai_completions openai_responses; do
    best=""
    worst=0
    for i in $(seq "$runs"); do
      data="$work/calls$i"
      mkdir -p "$data"
      run_stdio "$data" "$(calls_request "$url" "$protocol")" r
      if [ -z "$best" ] || [ "$rss_kb" -lt "$best" ]; then best=$rss_kb; fi
      if [ "$rss_kb" -gt "$worst" ]; then worst=$rss_kb; fi
      rm -rf "$data"
    done
    peak_mb=$(awk -v k="$best" 'BEGIN { printf "%.1f", k * 1024 / 1e6 }')
    worst_mb=$(awk -v k="$worst" 'BEGIN { printf "%.1f", k * 1024 / 1e6 }')
    # The goal holds for every run: a rare late free shows only in the worst.
    echo "  $protocol: $lines lines, reply line $(mib $((line_bytes / 1024))) MiB; peak RSS $(mib "$best") MiB" \
      "($peak_mb MB, goal under 200 MB): $(awk -v k="$best" -v c="$carried" 'BEGIN { printf "%.2f", k * 1024 / c }') x" \
      "what the reply carried; the worst of $runs runs $worst_mb MB"
  done
}
call_args=$(((4 << 20) - 64))
start_server 4 7 calls "$call_args"
calls_run "seven calls of 4 MiB arguments" "$url" $((7 * call_args))
exec 4>&-
start_server 3 1 calls 100 30000000
calls_run "one call with a 30 MB id" "$url" 30000000
exec 3>&-

# session.load of both shapes of log, beside Python's json.loads of the same files.
MOLVEK_BIN=$bin MOLVEK_BASELINE_BIN=$baseline "$top/bench/session_load.sh" "$records" "$runs"

# The flood: a stream of paced deltas (one every 200 us) and, once it has begun, $flood pings
# written at once.
start_server 9 $((flood / 2)) paced 200
paced_url=$url
echo "flood of $flood pings beside a streaming agent.run"
MOLVEK_LOG_FILE=off MOLVEK_STDIO_REQUEST_DRAIN_TIMEOUT_MS=600000 python3 - "$bin" "$work/flood" "$flood" \
  "$(run_request "$paced_url" paced)" <<'PY'
import os, subprocess, sys, threading, time
binary, data, n, run = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
os.makedirs(data, exist_ok=True)
p = subprocess.Popen([binary, "--data-dir", data, "stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL, bufsize=0)
p.stdin.write((run + "\n").encode())
most = [0]
stop = threading.Event()
def count_threads():
    while not stop.is_set():
        try:
            with open(f"/proc/{p.pid}/status") as f:
                for line in f:
                    if line.startswith("Threads:"):
                        most[0] = max(most[0], int(line.split()[1]))
        except OSError:
            return
        time.sleep(0.005)
threading.Thread(target=count_threads, daemon=True).start()
out = p.stdout
first = out.readline()
assert first.startswith(b'{"id":"r","event"'), first
def feed():
    p.stdin.write("".join('{"id":"p%d","method":"ping"}\n' % i for i in range(n)).encode())
    p.stdin.close()
started = time.monotonic()
threading.Thread(target=feed, daemon=True).start()
pongs, last_event, worst, events, reply, flood_s = 0, time.monotonic(), 0.0, 0, False, 0.0
for line in out:
    now = time.monotonic()
    if line.startswith(b'{"id":"p'):
        pongs += 1
        if pongs == n:
            flood_s = now - started
    elif line.startswith(b'{"id":"r","event"'):
        if pongs < n:
            worst = max(worst, now - last_event)
            events += 1
        last_event = now
    elif line.startswith(b'{"id":"r"'):
        reply = True
stop.set()
p.wait()
print(f"  {pongs} of {n} pings answered in {flood_s:.2f} s, the run's reply {'came' if reply else 'MISSING'};"
      f" at most {most[0]} threads; {events} events of the stream meanwhile, worst gap {worst * 1000:.1f} ms")
PY
