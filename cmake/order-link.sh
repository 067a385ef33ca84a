#!/usr/bin/env bash
# Writes the symbol order the Release link of molvek reads: the names of the lists
# (cmake/*-order.txt, joined when the tree is configured), each followed by the numbered clones
# and cold parts the compiler made of that function in this build (`F.isra.0`, `F.constprop.2`,
# `F.cold`, ...), as the objects about to be linked define them. The lists name a clone by its
# function (cmake/order-names.sh), since its number changes with the unity batch it falls in; so
# the clones of the functions a list holds lie beside them, not wherever their batch put them.
#
#   cmake/order-link.sh <joined lists> <out> <folder of the archives linked>
set -euo pipefail
order=$1
out=$2
dir=$3
find "$dir" -name '*.a' -print0 | xargs -0 -r nm --defined-only 2>/dev/null |
  awk '$2 ~ /^[tTwW]$/ && $3 ~ /\.(constprop|isra|part|lto_priv)\.[0-9]+$|\.cold$/ && !($3 in seen) { seen[$3] = 1; print $3 }' |
  awk 'NR == FNR {
         base = $0
         while (sub(/\.(constprop|isra|part|lto_priv)\.[0-9]+$|\.cold$/, "", base)) {}
         clones[base] = clones[base] "\n" $0
         next
       }
       { print; if ($0 in clones) print substr(clones[$0], 2) }' - "$order" >"$out.new"
mv "$out.new" "$out"
