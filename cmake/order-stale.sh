#!/usr/bin/env bash
# Names the functions of the link-order lists (cmake/*-order.txt) that a binary no longer has, as
# the Release link warns of each ("symbol ordering file: no such symbol"); exits 1 when any list
# holds one. Make the named list again (its script beside this one) after a change that renamed,
# removed or inlined what it names.
#
#   cmake/order-stale.sh [--quiet] [binary] [list...]   the binary defaults to build/release/cmd/molvek/molvek,
#                                                       the lists to all three; --quiet says nothing of lists
#                                                       that hold no stale name and exits 0 (the link's form)
set -euo pipefail
quiet=0
if [ "${1:-}" = "--quiet" ]; then
  quiet=1
  shift
fi
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$(readlink -f "${1:-$top/build/release/cmd/molvek/molvek}")
shift || true
[ $# -gt 0 ] || set -- "$top"/cmake/startup-order.txt "$top"/cmake/serving-order.txt "$top"/cmake/request-order.txt
defined=$(mktemp)
trap 'rm -f "$defined"' EXIT
# A program of a tree that links its packages as shared libraries (the test trees) holds its
# functions in those libraries too: each one the program loads from its own tree is read with it.
tree=$(dirname "$bin")
while [ "$tree" != / ] && [ ! -f "$tree/CMakeCache.txt" ]; do tree=$(dirname "$tree"); done
{
  nm --defined-only "$bin"
  [ "$tree" = / ] || ldd "$bin" 2>/dev/null | awk -v tree="$tree/" 'index($3, tree) == 1 { print $3 }' |
    while read -r lib; do nm --defined-only "$lib"; done
} | awk '$2 ~ /^[tTwW]$/ { print $3 }' >"$defined"
stale_any=0
for list in "$@"; do
  stale=$(awk 'NR == FNR { defined[$0] = 1; next } !($0 in defined)' "$defined" "$list")
  if [ -n "$stale" ]; then
    stale_any=1
    echo "warning: $(printf '%s\n' "$stale" | wc -l) functions of $list are no longer in $bin:" >&2
    printf '%s\n' "$stale" >&2
  fi
done
[ "$stale_any" = 0 ] && [ "$quiet" = 0 ] && echo "every function of the lists is in $bin"
# Quiet, from the link: a warning, never a failed build.
[ "$quiet" = 1 ] && exit 0
exit "$stale_any"
