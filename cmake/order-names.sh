#!/usr/bin/env bash
# Prints the functions of a binary that the link-order lists (cmake/*-order.txt) may name: those
# whose names do not depend on how the unity batches fall. A numbered clone the compiler makes of
# a function for the callers one batch holds (`.constprop.N`, `.isra.N`, `.part.N`, `.lto_priv.N`,
# and a function's cold part, `.cold`) is named by the function it was made from: the link lays
# each clone out beside it (cmake/order-link.sh), whatever its number in this build. Left out: a
# batch's static initialiser (`_GLOBAL__sub_I_<its first symbol>`, which changes with the batch's
# files); the link keeps all of them together in `.text.startup`.
# Given a callgrind profile of the binary (dumped with --demangle=no), prints the functions the
# profile ran by those names instead, sorted: what a list maker writes.
#
#   cmake/order-names.sh <binary> [profile]
set -euo pipefail
names() {
  nm --defined-only "$1" |
    awk '$2 ~ /^[tTwW]$/ && $3 !~ /^_GLOBAL__sub_I_/ { print $3 }'
}
# The name a clone is listed by: its function's, every clone suffix taken off.
base() { awk '{ while (sub(/\.(constprop|isra|part|lto_priv)\.[0-9]+$|\.cold$/, "")) {} print }'; }
if [ $# -lt 2 ]; then
  names "$1" | base | awk '!($0 in seen) { seen[$0] = 1; print }'
  exit 0
fi
perl -ne 'print "$1\n" if /^c?fn=\(\d+\) (\S+)/' "$2" |
  awk 'NR == FNR { defined[$0] = 1; next } ($0 in defined)' <(names "$1") - | base | LC_ALL=C sort -u
