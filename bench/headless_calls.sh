#!/usr/bin/env bash
# The peak resident memory of a whole molvek process through one agent.run of long tool calls,
# however it is started, on each driver's wire format: seven calls of the read tool with 4 MiB
# of arguments each, then a reply of one call whose id is 30 MB (bench/fake_model_server's
# `calls` mode, as bench/stdio_reply.sh runs them through an interactive `molvek stdio`):
#   - stdio-headless: `molvek stdio` with QUENLO_HEADLESS=1, the engine's headless run loop;
#   - serve-http-headless: `molvek serve-http --headless`, as `service install` writes its unit,
#     and serve-http: the same started from a terminal; each answers the one request on
#     POST /rpc (a curl reading the event stream into a file) and is then stopped.
# Each run's peak is the process's VmHWM once the run has ended; the goal is under 200 MB for
# the seven calls and under 130 MB for the 30 MB id, in every run of every start and driver.
#
#   bench/headless_calls.sh [runs=3] [starts="stdio-headless serve-http-headless serve-http"]
# MOLVEK_BIN and FAKE_MODEL_SERVER name the programs; without them build/release is built.
set -euo pipefail
export LC_ALL=C

top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
starts=${2:-stdio-headless serve-http-headless serve-http}
bin=${MOLVEK_BIN:-}
server=${FAKE_MODEL_SERVER:-}
if [ -z "$bin" ] || [ -z "$server" ]; then
  ninja -C "$top/build/release" -j4 molvek fake_model_server >/dev/null
  bin="$top/build/release/cmd/molvek/molvek"
  server="$top/build/release/bench/fake_model_server"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for fd in 3 4; do eval "exec $fd>&-" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/fake_endpoint.sh
. "$top/bench/fake_endpoint.sh"

# One agent.run through a fresh process started as $3 says (stdio-headless, serve-http-headless
# or serve-http); sets peak_kb and bytes (the size of the answer).
run_once() {
  local url=$1 protocol=$2 start=$3
  local data="$work/data"
  rm -rf "$data"
  mkdir -p "$data"
  local req
  req=$(printf '{"id":"r","method":"agent.run","params":{"session_id":"calls","message":"go","provider":{"base_url":"%s","api_key":"k","model":"m-test-1","api_protocol":"%s"}}}' \
    "$url" "$protocol")
  if [ "$start" = stdio-headless ]; then
    printf '%s\n' "$req" |
      QUENLO_HEADLESS=1 MOLVEK_LOG_FILE=off MOLVEK_STDIO_REQUEST_DRAIN_TIMEOUT_MS=600000 \
        /usr/bin/time -f "%M" -o "$work/time" "$bin" --data-dir "$data" stdio 2>/dev/null 3>&- 4>&- >"$work/answer"
    read -r peak_kb <"$work/time"
  else
    local flags=()
    [ "$start" = serve-http-headless ] && flags=(--headless)
    rm -f "$work/err"  # the address read below is this process's, not the one's before
    # The endpoints' descriptors stay with this script, so that they end when it closes them.
    MOLVEK_LOG_FILE=off "$bin" --data-dir "$data" serve-http --addr 127.0.0.1:0 --token t "${flags[@]}" \
      2>"$work/err" 3>&- 4>&- &
    local pid=$!
    local addr=""
    for _ in $(seq 200); do
      addr=$(sed -n 's/.*http active addr=\([^ ]*\).*/\1/p' "$work/err" 2>/dev/null)
      [ -n "$addr" ] && break
      sleep 0.05
    done
    [ -n "$addr" ] || { echo "serve-http did not start: $(cat "$work/err")" >&2; exit 1; }
    printf '%s' "$req" |
      curl -sS "http://$addr/rpc" -H "Authorization: Bearer t" -H 'Content-Type: application/json' \
        --data-binary @- -o "$work/answer"
    # The process's peak so far (its run has ended), read before it is stopped.
    peak_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
    kill -TERM "$pid"
    wait "$pid" || true
  fi
  bytes=$(stat -c %s "$work/answer")
  grep -q '"end_reason":"completed"' "$work/answer" || { echo "the run did not complete: $(head -c 600 "$work/answer")" >&2; exit 1; }
}

calls_run() {
  local label=$1 url=$2 goal_mb=$3 protocol start best worst met=yes
  echo "agent.run of $label, $runs runs"
  for start in $starts; do
    for protocol in anthropic_messages openai_completions openai_responses; do
      best=""
      worst=0
      for _ in $(seq "$runs"); do
        run_once "$url" "$protocol" "$start"
        if [ -z "$best" ] || [ "$peak_kb" -lt "$best" ]; then best=$peak_kb; fi
        if [ "$peak_kb" -gt "$worst" ]; then worst=$peak_kb; fi
      done
      awk -v k="$worst" -v g="$goal_mb" 'BEGIN { exit !(k * 1024 / 1e6 < g) }' || met=no
      echo "  $start $protocol: answer $(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1048576 }') MiB;" \
        "peak RSS best $(awk -v k="$best" 'BEGIN { printf "%.1f", k * 1024 / 1e6 }') MB," \
        "worst $(awk -v k="$worst" 'BEGIN { printf "%.1f", k * 1024 / 1e6 }') MB (goal under $goal_mb MB)"
    done
  done
  echo "  every run under $goal_mb MB: $met"
}

start_server 4 7 calls $(((4 << 20) - 64))
calls_run "seven calls of 4 MiB arguments" "$url" 200
exec 4>&-
start_server 3 1 calls 100 30000000
calls_run "one call with a 30 MB id" "$url" 130
exec 3>&-
