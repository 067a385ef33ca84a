#!/usr/bin/env bash
# Whole-process cost of long replies through the real `molvek stdio`, fed one request on its
# standard input, against the fake model endpoint (bench/fake_model_server):
#   - agent.run of a reply of N text deltas: the event lines, the reply line's size, the peak
#     resident memory (VmHWM, from /usr/bin/time) and the CPU per delta: the process's user
#     and system time less that of a one-delta run of the same kind, over N, next to that of
#     curl reading the same stream;
#   - session.load of a session log of about M MB: the reply line's size, and the peak memory
#     above that of loading a one-record session, against the line.
#
#   bench/stdio_reply.sh [deltas=1000000] [load_mb=27] [runs=3]
# MOLVEK_BIN and FAKE_MODEL_SERVER name the programs to measure; without them build/bench is
# built in Release.
set -euo pipefail
export LC_ALL=C

top=$(cd "$(dirname "$0")/.." && pwd)
deltas=${1:-1000000}
load_mb=${2:-27}
runs=${3:-3}
bin=${MOLVEK_BIN:-}
server=${FAKE_MODEL_SERVER:-}
if [ -z "$bin" ] || [ -z "$server" ]; then
  build="$top/build/bench"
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
  for fd in 5 6; do eval "exec $fd>&-" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a fake endpoint of $2 deltas on descriptor $1 (its standard input: it stops when that
# closes) and sets url to its base URL.
start_server() {
  local fd=$1 n=$2
  mkfifo "$work/srv.$fd.in" "$work/srv.$fd.out"
  "$server" "$n" <"$work/srv.$fd.in" >"$work/srv.$fd.out" &
  pids+=($!)
  eval "exec $fd>\"$work/srv.$fd.in\""
  read -r word url <"$work/srv.$fd.out"
  [ "$word" = listening ] || { echo "fake_model_server did not start" >&2; exit 1; }
}
start_server 5 1
small_url=$url
start_server 6 "$deltas"
big_url=$url

# One request through a fresh process on data dir $1; sets rss_kb, cpu_s, lines and line_bytes
# (the size of the reply line to request id $3, its newline included).
run_stdio() {
  local data=$1 req=$2 id=$3
  printf '%s\n' "$req" |
    MOLVEK_LOG_FILE=off MOLVEK_STDIO_REQUEST_DRAIN_TIMEOUT_MS=600000 \
      /usr/bin/time -f "%M %U %S" -o "$work/time" "$bin" --data-dir "$data" stdio 2>/dev/null |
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

echo "agent.run, $deltas deltas, $runs runs"
best=""
for i in $(seq "$runs"); do
  floor=$(awk -v a="$(curl_cpu "$big_url")" -v b="$(curl_cpu "$small_url")" -v n="$deltas" \
    'BEGIN { printf "%.3f", (a - b) * 1e6 / n }')
  data="$work/run$i"
  mkdir -p "$data"
  run_stdio "$data" "$(run_request "$small_url" small)" r
  base_cpu=$cpu_s
  run_stdio "$data" "$(run_request "$big_url" big)" r
  per_delta=$(awk -v a="$cpu_s" -v b="$base_cpu" -v n="$deltas" 'BEGIN { printf "%.3f", (a - b) * 1e6 / n }')
  echo "  run $i: $lines lines, reply line $(mib $((line_bytes / 1024))) MiB, peak RSS $(mib "$rss_kb") MiB," \
    "CPU ${cpu_s} s (one-delta run ${base_cpu} s): ${per_delta} us per delta (curl reading the stream: ${floor} us)"
  if [ -z "$best" ] || awk -v a="$per_delta" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$per_delta; fi
  rm -rf "$data"
done
echo "  CPU per delta, best of $runs: ${best} us"

# A session log of about load_mb MB: user and assistant messages in turn.
data="$work/load"
mkdir -p "$data/sessions"
python3 - "$data/sessions" "$load_mb" <<'EOF'
import json, sys, uuid
folder, mb = sys.argv[1], float(sys.argv[2])
user = {"content": [{"text": "Please look at the build log and tell me why the linker fails.", "type": "text"}], "role": "user"}
assistant = {"content": [{"text": "The linker cannot find libfoo: add it to target_link_libraries.\nThen rebuild.", "type": "text"},
                         {"id": "toolu_1", "input": {"command": "ninja -C build"}, "name": "bash", "type": "tool_use"}],
             "role": "assistant", "stop_reason": "tool_use", "usage": {"input_tokens": 1200, "output_tokens": 80}}
def line(i, m):
    return json.dumps({"record_id": str(uuid.UUID(int=i, version=4)), "ts": "2026-01-01T00:00:00.000Z", "message": m},
                      separators=(",", ":"), ensure_ascii=False) + "\n"
with open(f"{folder}/small.jsonl", "w") as f:
    f.write(line(0, user))
with open(f"{folder}/big.jsonl", "w") as f:
    size, i = 0, 0
    while size < mb * 1e6:
        text = line(i, user if i % 2 == 0 else assistant)
        f.write(text)
        size += len(text.encode())
        i += 1
EOF
log_bytes=$(stat -c %s "$data/sessions/big.jsonl")
run_stdio "$data" '{"id":"l","method":"session.load","params":{"session_id":"small"}}' l
idle_kb=$rss_kb
run_stdio "$data" '{"id":"l","method":"session.load","params":{"session_id":"big"}}' l
extra_kb=$((rss_kb - idle_kb))
echo "session.load, log $(mib $((log_bytes / 1024))) MiB"
echo "  reply line $(mib $((line_bytes / 1024))) MiB, peak RSS $(mib "$rss_kb") MiB, $(mib "$extra_kb") MiB above" \
  "a one-record load ($(mib "$idle_kb") MiB): $(awk -v e="$extra_kb" -v l="$line_bytes" \
    'BEGIN { printf "%.2f", e * 1024 / l }') x the line, CPU ${cpu_s} s"
