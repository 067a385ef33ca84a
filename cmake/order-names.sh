#!/usr/bin/env bash
# Prints the functions of a binary that the link-order lists (cmake/*-order.txt) may name: those
# whose names do not depend on how the unity batches fall. Left out: a batch's static
# initialiser (`_GLOBAL__sub_I_<its first symbol>`, which changes with the batch's files) and the
# numbered clones the compiler makes of a function for the callers one batch holds
# (`.constprop.N`, `.isra.N`, `.part.N`, `.lto_priv.N`), which another batch makes otherwise or
# not at all.
#
#   cmake/order-names.sh <binary>
set -euo pipefail
nm --defined-only "$1" |
  awk '$2 ~ /^[tTwW]$/ && $3 !~ /^_GLOBAL__sub_I_/ && $3 !~ /\.(constprop|isra|part|lto_priv)\.[0-9]+$/ { print $3 }'
