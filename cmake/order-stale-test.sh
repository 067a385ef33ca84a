#!/usr/bin/env bash
# The test of cmake/order-stale.sh against a built program: a scratch copy of the lists, holding
# only the names this program has (a test tree's program lacks the Release build's own clones and
# initialisers), passes; with one stale name planted it fails, naming that name alone.
#
#   cmake/order-stale-test.sh <binary>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cat "$here"/startup-order.txt "$here"/serving-order.txt "$here"/request-order.txt >"$scratch/all.txt"
"$here/order-stale.sh" "$bin" "$scratch/all.txt" 2>"$scratch/stale.txt" >/dev/null || true
grep -vxF -f <(tail -n +2 "$scratch/stale.txt") "$scratch/all.txt" >"$scratch/list.txt"
[ -s "$scratch/list.txt" ] || { echo "no name of the lists is in $bin" >&2; exit 1; }
"$here/order-stale.sh" "$bin" "$scratch/list.txt"
echo "_ZN6molvek7planted15staleOrderEntryEv" >>"$scratch/list.txt"
if "$here/order-stale.sh" "$bin" "$scratch/list.txt" 2>"$scratch/planted.txt"; then
  echo "the planted stale name passed" >&2
  exit 1
fi
cat "$scratch/planted.txt"
