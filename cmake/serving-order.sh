#!/usr/bin/env bash
# Writes cmake/serving-order.txt: the functions of the main program that `serve-http` runs once
# its start is done and it has given back its code's pages (a few seconds of idling, a /health
# answer and an /rpc `ping`), as a callgrind profile lists them and the linker names them, sorted. A Release link lays
# them out first, before the start-up's functions (cmd/molvek/CMakeLists.txt): the server gives
# back its code's pages once its start is done, and what it runs from then on is read again into
# a few pages of its own rather than into every page of the start's code. Make the list again
# after a change to what an idle server or those two requests run.
#
#   cmake/serving-order.sh [binary]
# The binary defaults to build/release/cmd/molvek/molvek; valgrind must be on the PATH.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
bin=$(readlink -f "${1:-$top/build/release/cmd/molvek/molvek}")
out="$top/cmake/serving-order.txt"
scratch=$(mktemp -d)
molvek_pid=""
cleanup() {
  [ -z "$molvek_pid" ] || { kill -TERM "$molvek_pid" 2>/dev/null || true; wait "$molvek_pid" 2>/dev/null || true; }
  exec 3<&- 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

mkdir -p "$scratch/data"
mkfifo "$scratch/err"
token=order-$RANDOM$RANDOM
# The counts begin again where the start gives back its pages.
MOLVEK_LOG_FILE=off MOLVEK_HTTP_TOKEN=$token valgrind --tool=callgrind --demangle=no \
  --zero-before='*ReleaseAllReadOnlyPages*' --callgrind-out-file="$scratch/profile" "$bin" --data-dir "$scratch/data" serve-http 2>"$scratch/err" &
molvek_pid=$!
exec 3<"$scratch/err"
addr=""
while IFS= read -r line <&3; do
  case "$line" in "QUENLO_HTTP_LISTENING http://"*) addr=${line#QUENLO_HTTP_LISTENING http://}; break ;; esac
done
[ -n "$addr" ] || { echo "serve-http did not start" >&2; exit 1; }
cat <&3 >/dev/null &
sleep 3
curl -fsS "http://$addr/health" >/dev/null
curl -fsS -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
  --data '{"id":"1","method":"ping"}' "http://$addr/rpc" >/dev/null
sleep 3
callgrind_control --dump "$molvek_pid" >/dev/null 2>&1

profile=$(ls "$scratch"/profile.* | LC_ALL=C sort | tail -1)
# Only names that stand in every build of these sources (cmake/order-names.sh).
"$top/cmake/order-names.sh" "$bin" "$profile" | LC_ALL=C sort -u >"$out"
echo "$(wc -l <"$out") functions in $out"
