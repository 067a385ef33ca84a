#!/usr/bin/env bash
# The user-space instructions of one POST /rpc `ping` (with the bearer token, on one kept-alive
# connection) in the real `molvek serve-http`, counted with callgrind, which a loaded machine
# does not move: each round starts the server under valgrind, sends 300 requests to warm it
# up, zeroes the counters, sends the given number of requests and reads the count. With
# MOLVEK_BASELINE_BIN naming another build, each round measures it too, the two in turn, and
# prints the ratio beside them.
#
#   bench/rpc_instructions.sh [requests=3000] [rounds=3]
#
# Installs valgrind (a Debian package) when missing; measures build/release's molvek unless
# MOLVEK_BIN names the program.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
requests=${1:-3000}
rounds=${2:-3}

if ! command -v valgrind >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing valgrind" >&2
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends valgrind >/dev/null
fi

bin=${MOLVEK_BIN:-$top/build/release/cmd/molvek/molvek}
[ -x "$bin" ] || { echo "no program at $bin: build build/release's molvek first, or name one in MOLVEK_BIN" >&2; exit 1; }
baseline=${MOLVEK_BASELINE_BIN:-}

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Sends N requests on one connection, each after the previous reply, and checks each is a 200.
cat >"$work/client.py" <<'PY'
import socket, sys
addr, n, token = sys.argv[1], int(sys.argv[2]), sys.argv[3]
host, port = addr.rsplit(":", 1)
body = b'{"id":"1","method":"ping"}'
req = (b"POST /rpc HTTP/1.1\r\nHost: " + addr.encode() + b"\r\nContent-Type: application/json\r\n"
       b"Authorization: Bearer " + token.encode() + b"\r\nContent-Length: " + str(len(body)).encode() +
       b"\r\n\r\n" + body)
s = socket.create_connection((host, int(port)))
buf = b""
for _ in range(n):
    s.sendall(req)
    while True:
        end = buf.find(b"\r\n\r\n")
        if end >= 0:
            head = buf[:end].decode("latin-1")
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            if len(buf) >= end + 4 + length:
                if not head.startswith("HTTP/1.1 200"):
                    sys.exit("unexpected reply: " + head.split("\r\n")[0])
                buf = buf[end + 4 + length:]
                break
        data = s.recv(65536)
        if not data:
            sys.exit("the server closed the connection")
        buf += data
PY

token=bench-$RANDOM$RANDOM
# Instructions a request of the program $1 takes, over $requests requests.
count() {
  local dir
  dir=$(mktemp -d "$work/run.XXXX")
  mkfifo "$dir/err"
  MOLVEK_LOG_FILE=off MOLVEK_HTTP_TOKEN=$token valgrind --tool=callgrind \
    --callgrind-out-file="$dir/cg.out" "$1" --data-dir "$dir/data" serve-http --addr 127.0.0.1:0 2>"$dir/err" &
  server_pid=$!
  local addr="" line
  exec 4<"$dir/err"
  while read -r -t 120 line <&4; do
    case "$line" in *_HTTP_LISTENING\ http://*) addr=${line#*_HTTP_LISTENING http://}; break ;; esac
  done
  [ -n "$addr" ] || { echo "serve-http did not start" >&2; exit 1; }
  cat <&4 >/dev/null &
  exec 4<&-
  python3 "$work/client.py" "$addr" 300 "$token"
  callgrind_control -z "$server_pid" >/dev/null 2>&1
  python3 "$work/client.py" "$addr" "$requests" "$token"
  callgrind_control -d "$server_pid" >/dev/null 2>&1
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  local total
  total=$(awk '/^summary:/ {print $2}' "$dir/cg.out.1")
  echo $(( total / requests ))
}

echo "instructions a /rpc ping request (user space, $requests kept-alive requests a round)"
for ((r = 1; r <= rounds; r++)); do
  if [ -n "$baseline" ]; then
    before=$(count "$baseline")
    this=$(count "$bin")
    echo "round $r: baseline $before, this build $this, ratio $(awk -v a="$this" -v b="$before" 'BEGIN {printf "%.3f", a / b}')"
  else
    echo "round $r: $(count "$bin")"
  fi
done
