#!/usr/bin/env bash
# GET /health of the HTTP server under wrk, against nginx answering a static 200 on the same
# machine in the same run, and POST /rpc with `ping` against that /health; prints requests per
# second, p99 latency and the ratios.
#
#   bench/http_health.sh [seconds=10] [connections=32] [threads=2]
# Installs wrk and nginx (Debian packages) when missing; builds build/bench in Release.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-10}
conns=${2:-32}
threads=${3:-2}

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

build="$top/build/bench"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMOLVEK_BUILD_TESTS=OFF \
    -DMOLVEK_BUILD_BENCH=ON >/dev/null
fi
ninja -C "$build" -j4 http_health_server >/dev/null

work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  exec 3>&- 4<&- 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The server stops when its standard input ends: keep a pipe open to it.
mkfifo "$work/stdin" "$work/server.out"
"$build/bench/http_health_server" "$work/data" stateless <"$work/stdin" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
exec 3>"$work/stdin"
exec 4<"$work/server.out"
read -r -t 30 _ addr <&4 || { echo "server did not start: $(cat "$work/server.err")" >&2; exit 1; }

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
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
"$nginx_bin" -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
curl -fs --retry 30 --retry-connrefused --retry-max-time 15 "http://127.0.0.1:$nginx_port/" >/dev/null

cat >"$work/ping.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"id":"1","method":"ping"}'
wrk.headers["Content-Type"] = "application/json"
LUA

# Requests per second and the p99 latency in milliseconds of one wrk run (a Lua script as the
# optional second argument).
measure() {
  local out rps p99
  out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency ${2:+-s "$2"} "$1")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

read -r our_rps our_p99 < <(measure "http://$addr/health")
read -r ng_rps ng_p99 < <(measure "http://127.0.0.1:$nginx_port/")
read -r rpc_rps rpc_p99 < <(measure "http://$addr/rpc" "$work/ping.lua")

printf '%-8s %12s %10s\n' "" "req/s" "p99 ms"
printf '%-8s %12.0f %10.3f\n' molvek "$our_rps" "$our_p99"
printf '%-8s %12.0f %10.3f\n' nginx "$ng_rps" "$ng_p99"
printf '%-8s %12.0f %10.3f\n' "rpc ping" "$rpc_rps" "$rpc_p99"
awk -v a="$our_rps" -v b="$ng_rps" -v c="$our_p99" -v d="$ng_p99" \
  'BEGIN { printf "ratio    req/s %.3f of nginx, p99 %.2fx nginx\n", a / b, c / d }'
awk -v a="$rpc_rps" -v b="$our_rps" -v c="$rpc_p99" -v d="$our_p99" \
  'BEGIN { printf "ratio    rpc ping req/s %.3f of /health, p99 %.2fx /health\n", a / b, c / d }'
