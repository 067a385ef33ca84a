#!/usr/bin/env bash
# The real `molvek serve-http` under wrk beside nginx answering a static 200 on the same machine
# in the same run: GET /health and POST /rpc `ping` (with the bearer token) at 4, 64 and 256
# connections; prints requests per second, p99 latency and the ratios to nginx; then opens
# 10,000 idle connections, then 10,000 open event streams (GET /events with the token), and
# prints the server's resident memory and thread count before and with each, and the memory
# per connection or stream.
#
#   bench/http_health.sh [seconds=3] [idle-connections=10000] [event-streams=10000] [rounds=5]
#
# Both servers run on the same cores (MOLVEK_BENCH_SERVER_CPUS, a taskset list; by default the
# first quarter of the machine, at least two) and wrk on others (MOLVEK_BENCH_CLIENT_CPUS; by
# default the four after them). nginx gets as many workers as molvek has event-loop threads
# (one per core it may run on), keeps connections alive as long as molvek does and logs no
# requests. Each round measures nginx, /health and /rpc for the given seconds one after the
# other, so that both see the same moment of a shared machine; the figures are the medians of
# the rounds, each ratio the median of the rounds' own ratios with their range.
# Installs wrk and nginx (Debian packages) when missing; builds build/release in Release unless
# MOLVEK_BIN names the program (to measure another build beside it in the same hour).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-3}
idle_conns=${2:-10000}
stream_conns=${3:-10000}
rounds=${4:-5}
cores=$(nproc)
server_n=$(( cores / 4 > 2 ? cores / 4 : 2 ))
server_cpus=${MOLVEK_BENCH_SERVER_CPUS:-0-$((server_n - 1))}
client_cpus=${MOLVEK_BENCH_CLIENT_CPUS:-$server_n-$(( server_n + 3 < cores - 1 ? server_n + 3 : cores - 1 ))}
# The cores of a taskset list, which is how many event-loop threads molvek starts there.
workers=$(taskset -c "$server_cpus" nproc)

need=()
command -v wrk >/dev/null 2>&1 || need+=(wrk)
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || need+=(nginx)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing ${need[*]}" >&2
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

build="$top/build/release"
bin=${MOLVEK_BIN:-}
if [ -z "$bin" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOLVEK_BUILD_TESTS=OFF \
      -DMOLVEK_BUILD_BENCH=ON >/dev/null
  fi
  ninja -C "$build" -j4 molvek >/dev/null
  bin="$build/cmd/molvek/molvek"
fi

ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
server_pid=""
nginx_pid=""
held_pid=""
cleanup() {
  for p in $held_pid $server_pid $nginx_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

token=bench-$RANDOM$RANDOM
mkfifo "$work/server.err"
MOLVEK_LOG_FILE=off MOLVEK_HTTP_TOKEN=$token taskset -c "$server_cpus" "$bin" --data-dir "$work/data" serve-http --addr 127.0.0.1:0 \
  --max-connections $(( (idle_conns > stream_conns ? idle_conns : stream_conns) + 2000)) 2>"$work/server.err" &
server_pid=$!
addr=""
exec 4<"$work/server.err"
while read -r -t 60 line <&4; do
  case "$line" in QUENLO_HTTP_LISTENING\ http://*) addr=${line#QUENLO_HTTP_LISTENING http://}; break ;; esac
done
[ -n "$addr" ] || { echo "serve-http did not start" >&2; exit 1; }
cat <&4 >/dev/null &  # keep its standard error drained

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 120s;
  keepalive_requests 100000000;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type application/json; return 200 '{"ok":true,"runtime":"quenlo"}\n'; }
  }
}
CONF
mkdir -p "$work/tmp"
taskset -c "$server_cpus" "$nginx_bin" -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
curl -fs --retry 30 --retry-connrefused --retry-max-time 15 "http://127.0.0.1:$nginx_port/" >/dev/null
curl -fs "http://$addr/health" >/dev/null

cat >"$work/ping.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"id":"1","method":"ping"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
LUA

# CPU time (user and system, in clock ticks) the given processes have used.
ticks() { for p in "$@"; do awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$p/stat"; done | awk '{t += $1} END {print t}'; }
hz=$(getconf CLK_TCK)
nginx_workers=$(pgrep -P "$nginx_pid" | tr '\n' ' ')

# Requests per second, the p99 latency in milliseconds and the server's CPU microseconds per
# request of one wrk run; the server's processes, then the Lua script (optional).
measure() {
  local conns=$1 url=$2 pids=$3 script=${4:-} threads out rps p99 t0 t1 n
  threads=$((conns < 4 ? conns : 4))
  # shellcheck disable=SC2086
  t0=$(ticks $pids)
  out=$(taskset -c "$client_cpus" wrk -t"$threads" -c"$conns" -d"${secs}s" --latency ${script:+-s "$script"} "$url")
  # shellcheck disable=SC2086
  t1=$(ticks $pids)
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' <<<"$out")
  n=$(awk '/ requests in / {print $1}' <<<"$out")
  echo "$rps $p99 $(awk -v a="$t0" -v b="$t1" -v n="$n" -v hz="$hz" 'BEGIN {printf "%.2f", (b - a) / hz * 1e6 / n}')"
}

echo "server cores $server_cpus ($workers nginx workers, $workers molvek event-loop threads), wrk on $client_cpus;" \
  "$rounds rounds of ${secs}s"
# CPU time per request is the figure a busy machine moves least: a server with more threads
# than the other also gets more of a contended core.
printf '%-6s %-10s %12s %10s %24s %22s %10s %8s\n' conns target "req/s" "p99 ms" "req/s ratio [range]" \
  "p99 ratio [range]" "cpu us/req" "cpu x"
for conns in 4 64 256; do
  rows=""
  for _ in $(seq "$rounds"); do
    read -r ng_rps ng_p99 ng_cpu < <(measure "$conns" "http://127.0.0.1:$nginx_port/" "$nginx_workers")
    read -r our_rps our_p99 our_cpu < <(measure "$conns" "http://$addr/health" "$server_pid")
    read -r rpc_rps rpc_p99 rpc_cpu < <(measure "$conns" "http://$addr/rpc" "$server_pid" "$work/ping.lua")
    rows+="nginx $ng_rps $ng_p99 $ng_rps $ng_p99 $ng_cpu $ng_cpu"$'\n'
    rows+="/health $our_rps $our_p99 $ng_rps $ng_p99 $our_cpu $ng_cpu"$'\n'
    rows+="rpc-ping $rpc_rps $rpc_p99 $ng_rps $ng_p99 $rpc_cpu $ng_cpu"$'\n'
  done
  # Per target: the medians of its rates and p99s, and of its per-round ratios to nginx.
  awk -v c="$conns" '
    function med(list, n,   i, j, t, a) {
      n = split(list, a, " ")
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      lo = a[1]; hi = a[n]
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    NF == 7 {
      if (!($1 in rps)) order[++targets] = $1
      rps[$1] = rps[$1] " " $2; p99[$1] = p99[$1] " " $3; cpu[$1] = cpu[$1] " " $6
      rr[$1] = rr[$1] " " $2 / $4; pr[$1] = pr[$1] " " $3 / $5; cr[$1] = cr[$1] " " $6 / $7
    }
    END {
      for (k = 1; k <= targets; k++) {
        t = order[k]
        printf "%-6s %-10s %12.0f %10.3f", c, t, med(rps[t]), med(p99[t])
        if (t == "nginx") { printf " %47s %10.2f\n", "", med(cpu[t]); continue }
        r = med(rr[t]); printf " %9.3f [%.2f-%.2f]", r, lo, hi
        r = med(pr[t]); printf " %8.2fx [%.2f-%.2f]", r, lo, hi
        printf " %10.2f %7.2fx\n", med(cpu[t]), med(cr[t])
      }
    }' <<<"$rows"
done

status() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$server_pid/status"; }
# hold <label> <count> <what> [args...]: runs the Python client on standard input (argv: the
# address, count, a file to create once its connections are open, args), which opens count
# connections and keeps them; prints the server's resident memory and threads before and with
# them, and the memory each.
hold() {
  local label=$1 count=$2 what=$3 rss0 threads0 rss threads health
  shift 3
  rss0=$(status VmRSS)
  threads0=$(status Threads)
  python3 - "$addr" "$count" "$work/$label.ready" "$@" <&0 &
  held_pid=$!
  for _ in $(seq 1200); do [ -e "$work/$label.ready" ] && break; kill -0 "$held_pid" 2>/dev/null || break; sleep 0.1; done
  sleep 1
  rss=$(status VmRSS)
  threads=$(status Threads)
  health=$(curl -s -o /dev/null -w '%{http_code}' "http://$addr/health")
  printf '%-8s RSS %s kB -> %s kB with %s %s (%s bytes each); threads %s -> %s; /health answers %s\n' "$label" \
    "$rss0" "$rss" "$count" "$what" "$(( (rss - rss0) * 1024 / count ))" "$threads0" "$threads" "$health"
  kill "$held_pid" 2>/dev/null || true
  wait "$held_pid" 2>/dev/null || true
  held_pid=""
  # The server sees the connections go before the next figures are taken.
  for _ in $(seq 100); do [ "$(ls "/proc/$server_pid/fd" | wc -l)" -lt 1000 ] && break; sleep 0.1; done
}

# Idle connections: opened, one half sent nothing, the other half a request head cut short.
hold idle "$idle_conns" "idle connections" <<'PY'
import socket, sys, time
host, port = sys.argv[1].rsplit(":", 1)
socks = []
for i in range(int(sys.argv[2])):
    s = socket.create_connection((host, int(port)))
    if i % 2:
        s.send(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    socks.append(s)
open(sys.argv[3], "w").close()
time.sleep(600)
PY

# Open event streams: GET /events with the token, each read up to its ready frame; they wait on
# the event loop, not on threads.
hold streams "$stream_conns" "open event streams" "$token" <<'PY'
import socket, sys, time
host, port = sys.argv[1].rsplit(":", 1)
req = ("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n" % sys.argv[4]).encode()
socks = []
for i in range(int(sys.argv[2])):
    s = socket.create_connection((host, int(port)))
    s.send(req)
    got = b""
    while b"event: ready" not in got:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("stream %d ended before its ready frame" % i)
        got += chunk
    socks.append(s)
open(sys.argv[3], "w").close()
time.sleep(600)
PY

# Out of address space (ulimit -v): requests that need a thread are refused, the process lives
# on and stops cleanly.
vlimit=${MOLVEK_BENCH_VLIMIT_KB:-300000}
mkdir -p "$work/data-v"
(ulimit -v "$vlimit"; MOLVEK_LOG_FILE=off exec "$bin" --data-dir "$work/data-v" serve-http --addr 127.0.0.1:0 \
  2>"$work/v.err") &
vpid=$!
vaddr=""
for _ in $(seq 100); do
  vaddr=$(sed -n 's/^QUENLO_HTTP_LISTENING http:\/\///p' "$work/v.err" 2>/dev/null)
  [ -n "$vaddr" ] && break
  kill -0 "$vpid" 2>/dev/null || break
  sleep 0.1
done
codes=""
if [ -n "$vaddr" ]; then
  for _ in 1 2 3; do codes="$codes $(curl -s -o /dev/null -w '%{http_code}' "http://$vaddr/health")"; done
fi
alive=no
kill -0 "$vpid" 2>/dev/null && alive=yes
kill "$vpid" 2>/dev/null || true
vrc=0
wait "$vpid" || vrc=$?
echo "ulimit   -v $vlimit kB: /health answered${codes:- nothing}; alive $alive; exit status after SIGTERM $vrc"
