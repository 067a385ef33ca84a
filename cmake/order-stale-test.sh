#!/usr/bin/env bash
# The order lists (cmake/*-order.txt) held to a program of a test tree, which lacks some of a
# Release build's names by how its compiler made it: the copies the optimiser made of a function
# (`.constprop.0`, `.isra.0`, `.part.0`, `.cold`), what it inlined or folded otherwise (the
# library's templates, a constructor's or destructor's variants), and the initialisers of batches
# of files. A name of the tree's own functions, none of them, that the program has under no
# form (the same function by any of its symbols) is a function the sources no longer have, and
# fails. Then the check is shown to fail: a removed function and a copy of one, planted among the
# lists' names, are both named.
#
#   cmake/order-stale-test.sh <binary>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(readlink -f "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
tree=$(dirname "$bin")
while [ "$tree" != / ] && [ ! -f "$tree/CMakeCache.txt" ]; do tree=$(dirname "$tree"); done

# Every function the program and the tree's libraries it loads define, by its qualified name.
{
  nm --defined-only "$bin"
  [ "$tree" = / ] || ldd "$bin" 2>/dev/null | awk -v tree="$tree/" 'index($3, tree) == 1 { print $3 }' |
    while read -r lib; do nm --defined-only "$lib"; done
} | awk '$2 ~ /^[tTwW]$/ { print $3 }' | c++filt | sed -E 's/\(.*$//' | sort -u >"$scratch/defined.txt"

# Prints the names of a list the program has under no form, and fails when there is one.
judge() {
  "$here/order-stale.sh" "$bin" "$1" 2>"$scratch/missing.txt" >/dev/null && return 0
  grep -v '^warning: ' "$scratch/missing.txt" >"$scratch/names.txt" || true
  sed -E 's/\.(constprop|isra|part|cold|lto_priv|localalias)(\.[0-9]+)?//g' "$scratch/names.txt" | c++filt |
    paste "$scratch/names.txt" - | awk -F '\t' -v defined="$scratch/defined.txt" '
      BEGIN { while ((getline d < defined) > 0) have[d] = 1 }
      {
        q = $2; sub(/\(.*$/, "", q)
        if (q !~ /^molvek::/ || index(q, "<") || q in have) next
        n = split(q, part, "::")
        if (part[n] ~ /^~/ || part[n] == part[n - 1]) next  # a constructor or destructor
        print $1
      }' >"$scratch/stale.txt"
  [ -s "$scratch/stale.txt" ] || return 0
  echo "warning: $(wc -l <"$scratch/stale.txt") functions of the lists are no longer in $bin:"
  cat "$scratch/stale.txt"
  return 1
}

cat "$here"/startup-order.txt "$here"/serving-order.txt "$here"/request-order.txt >"$scratch/all.txt"
judge "$scratch/all.txt" || exit 1
echo "every function of the lists is in $bin, or is one a Release build alone makes"
cp "$scratch/all.txt" "$scratch/planted.txt"
printf '%s\n' _ZN6molvek7planted15staleOrderEntryEv _ZN6molvek7planted16staleOrderClonedEv.constprop.0 >>"$scratch/planted.txt"
if judge "$scratch/planted.txt"; then
  echo "the planted stale names passed" >&2
  exit 1
fi
