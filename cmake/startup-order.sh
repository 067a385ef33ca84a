#!/usr/bin/env bash
# Writes cmake/startup-order.txt: the functions of the main program that `serve-http` runs from
# exec to idling after its first /health answer on a fresh data folder, as a callgrind
# profile lists them and the linker names them, sorted so that a new list differs from the old one
# only where the start-up changed. A Release link lays them out together (cmd/molvek/CMakeLists.txt);
# a function the list lacks lies wherever its file put it and costs the start pages of its own,
# so make the list again after a change to what serve-http runs while it starts.
#
#   cmake/startup-order.sh [binary]           profile and write the list anew
#   cmake/startup-order.sh --check [binary]   only name the list's functions the binary no longer has
# The binary defaults to build/release/cmd/molvek/molvek; valgrind must be on the PATH.
# cmake/order-stale.sh checks all three lists; the Release link warns of each stale name too.
set -euo pipefail

if [ "${1:-}" = "--check" ]; then
  shift
  exec "$(dirname "$0")/order-stale.sh" "${1:-}" "$(cd "$(dirname "$0")" && pwd)/startup-order.txt"
fi
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$(readlink -f "${1:-$top/build/release/cmd/molvek/molvek}")
out="$top/cmake/startup-order.txt"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The profile is dumped once the server idles, a while after its answer (under callgrind it
# closes the connection slowly): what runs only when it stops (destructors, draining) stays out
# of the list, since an idle server never touches it.
printf '#!/bin/sh\nsleep 3\nexec callgrind_control --dump "$1"\n' >"$scratch/dump"
chmod +x "$scratch/dump"
MOLVEK_BIN="$bin" MOLVEK_BASELINE_BIN=none MOLVEK_RUN_UNDER="valgrind --tool=callgrind --demangle=no --callgrind-out-file=$scratch/profile" \
  MOLVEK_AT_IDLE="$scratch/dump" "$top/bench/serve_http_startup.sh" 1 >/dev/null

# Only names that stand in every build of these sources (cmake/order-names.sh).
"$top/cmake/order-names.sh" "$bin" "$scratch/profile.1" | LC_ALL=C sort -u >"$out"
echo "$(wc -l <"$out") functions in $out"
