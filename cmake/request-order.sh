#!/usr/bin/env bash
# Writes cmake/request-order.txt: the functions of the main program that `molvek stdio` runs
# from exec through a `ping` and a one-delta `agent.run` against the fake model endpoint
# (bench/fake_model_server), that cmake/startup-order.txt does not already name, as a callgrind
# profile lists them and the linker names them, sorted. A Release link lays them out right after
# the start-up's functions (cmd/molvek/CMakeLists.txt): a model request's code then takes a few
# pages of its own rather than a page of each file it comes from. Make the list again after a
# change to what a model request runs.
#
#   cmake/request-order.sh [binary] [fake_model_server]
# The programs default to those of build/release; valgrind must be on the PATH.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
bin=$(readlink -f "${1:-$top/build/release/cmd/molvek/molvek}")
server=$(readlink -f "${2:-$top/build/release/bench/fake_model_server}")
out="$top/cmake/request-order.txt"
scratch=$(mktemp -d)
server_pid=""
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  [ -z "$server_pid" ] || wait "$server_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

mkfifo "$scratch/srv.in" "$scratch/srv.out" "$scratch/stdio.in"
"$server" 1 <"$scratch/srv.in" >"$scratch/srv.out" &
server_pid=$!
exec 3>"$scratch/srv.in"
read -r word url <"$scratch/srv.out"
[ "$word" = listening ] || { echo "fake_model_server did not start" >&2; exit 1; }

# The profile is dumped once the run has answered, before standard input closes: what runs only
# when the process stops stays out of the list.
mkdir -p "$scratch/data"
MOLVEK_LOG_FILE=off valgrind --tool=callgrind --demangle=no --callgrind-out-file="$scratch/profile" \
  "$bin" --data-dir "$scratch/data" stdio <"$scratch/stdio.in" >"$scratch/stdio.out" 2>/dev/null &
molvek_pid=$!
exec 4>"$scratch/stdio.in"
printf '{"id":"p","method":"ping"}\n' >&4
printf '{"id":"r","method":"agent.run","params":{"session_id":"s","message":"go","provider":{"base_url":"%s","api_key":"k","model":"claude-test-1","api_protocol":"anthropic_messages"}}}\n' "$url" >&4
for _ in $(seq 600); do
  grep -q '^{"id":"r","result"' "$scratch/stdio.out" 2>/dev/null && break
  sleep 0.2
done
grep -q '^{"id":"r","result"' "$scratch/stdio.out" || { echo "agent.run did not answer" >&2; exit 1; }
callgrind_control --dump "$molvek_pid" >/dev/null
exec 4>&-
wait "$molvek_pid" || true

profile=$(ls "$scratch"/profile.* | head -1)
# Only names that stand in every build of these sources (cmake/order-names.sh).
"$top/cmake/order-names.sh" "$bin" "$profile" |
  awk 'NR == FNR { first[$0] = 1; next } !($0 in first)' "$top/cmake/startup-order.txt" - | LC_ALL=C sort -u >"$out"
echo "$(wc -l <"$out") functions in $out"
