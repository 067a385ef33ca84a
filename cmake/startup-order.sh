#!/usr/bin/env bash
# Writes cmake/startup-order.txt: the functions of the main program that `serve-http` runs from
# exec to accepting on a fresh data folder, in the order they first run, as the linker names
# them. A Release link lays them out together (cmd/molvek/CMakeLists.txt).
#
#   cmake/startup-order.sh [binary]
# The binary defaults to build/release/cmd/molvek/molvek; it needs valgrind (callgrind).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$top/build/release/cmd/molvek/molvek}
out="$top/cmake/startup-order.txt"
scratch=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

mkfifo "$scratch/err"
MOLVEK_LOG_FILE=off valgrind --tool=callgrind --demangle=no --callgrind-out-file="$scratch/profile" \
  "$bin" --data-dir "$scratch/data" serve-http 2>"$scratch/err" &
pid=$!
exec 3<"$scratch/err"
addr=""
while IFS= read -r line <&3; do
  case "$line" in QUENLO_HTTP_LISTENING\ http://*) addr=${line#QUENLO_HTTP_LISTENING http://}; break ;; esac
done
[ -n "$addr" ] || { echo "serve-http did not start" >&2; exit 1; }
curl -fsS "http://$addr/health" >/dev/null
kill -TERM "$pid"
cat <&3 >/dev/null || true
wait "$pid" || true
pid=""

# Function names as callgrind first meets them, kept when the binary defines them.
nm --defined-only "$bin" | awk '$2 ~ /^[tTwW]$/ { print $3 }' | LC_ALL=C sort -u >"$scratch/defined"
perl -ne 'print "$1\n" if /^c?fn=\(\d+\) (\S+)/' "$scratch/profile" |
  awk 'NR == FNR { defined[$0] = 1; next } ($0 in defined) && !seen[$0]++' "$scratch/defined" - >"$out"
echo "$(wc -l <"$out") functions in $out"
