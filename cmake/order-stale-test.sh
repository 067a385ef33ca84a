#!/usr/bin/env bash
# The test of cmake/order-stale.sh against a built program (a test tree's lacks the Release
# build's own inline copies and clones, which pass as inlined away): the lists pass, and with a
# stale name planted among them (a function the sources do not hold) they fail, naming those
# names alone.
#
#   cmake/order-stale-test.sh <binary>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cat "$here"/startup-order.txt "$here"/serving-order.txt "$here"/request-order.txt >"$scratch/all.txt"
"$here/order-stale.sh" "$bin" "$scratch/all.txt"
# A name no source holds, and one of a real class's method named by a word other code uses
# (HttpClient::Impl::StartHooks), as a rename to such a word leaves it.
printf '%s\n' _ZN6molvek7planted15staleOrderEntryEv _ZN6molvek4base10HttpClient4Impl10StartHooksEv >>"$scratch/all.txt"
if "$here/order-stale.sh" "$bin" "$scratch/all.txt" 2>"$scratch/planted.txt"; then
  echo "the planted stale name passed" >&2
  exit 1
fi
cat "$scratch/planted.txt"
