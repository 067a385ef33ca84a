#!/usr/bin/env bash
# The test of the link-order lists (cmake/*-order.txt) against a test tree's program, which lacks
# the Release build's own inline copies and clones: a name of the lists that the program lacks
# is stale for real when it is one of molvek's functions and a name it is made of (a namespace,
# a class, the function) stands in no source of the tree any more, as after a rename or a
# removal. The lists pass; with one stale name planted they fail, naming that name alone.
#
#   cmake/order-stale-test.sh <binary>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
bin=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Every identifier of the tree's C++ sources.
{ git -C "$top" ls-files -- '*.cc' '*.h' 2>/dev/null || (cd "$top" && find cmd internal molvek-ocr-worker -name '*.cc' -o -name '*.h'); } |
  (cd "$top" && xargs grep -ohE '[A-Za-z_][A-Za-z0-9_]*') | LC_ALL=C sort -u >"$scratch/words"

# The names of the lists given that the program lacks and whose source names are gone.
gone() {
  "$here/order-stale.sh" "$bin" "$@" 2>"$scratch/stale.txt" >/dev/null || true
  grep -v '^warning: ' "$scratch/stale.txt" | LC_ALL=C sort -u |
    perl -e '
      open(my $w, "<", $ARGV[0]) or die; my %word; while (<$w>) { chomp; $word{$_} = 1 }
      while (my $name = <STDIN>) {
        chomp $name;
        # The nested name of one of molvek'"'"'s functions: <length><identifier> after N (and its
        # qualifiers), up to the first part that is no identifier.
        next unless $name =~ /^_ZZ?N[KVr]*(6molvek.*)$/;
        my $rest = $1; my @ids;
        while ($rest =~ /^(\d+)/ && length($rest) >= length($1) + $1) {
          push @ids, substr($rest, length($1), $1); $rest = substr($rest, length($1) + $1);
        }
        # An anonymous namespace is named by the compiler, not the sources.
        print "$name\n" if grep { !$word{$_} && !/^_GLOBAL__N/ } @ids;
      }' "$scratch/words"
}

cat "$here"/startup-order.txt "$here"/serving-order.txt "$here"/request-order.txt >"$scratch/all.txt"
stale=$(gone "$scratch/all.txt")
if [ -n "$stale" ]; then
  echo "warning: $(printf '%s\n' "$stale" | wc -l) functions of the lists name what the sources no longer have:" >&2
  printf '%s\n' "$stale" >&2
  exit 1
fi
echo "every function of the lists is in $bin or named in its sources"
echo "_ZN6molvek7planted15staleOrderEntryEv" >>"$scratch/all.txt"
stale=$(gone "$scratch/all.txt")
if [ "$stale" != "_ZN6molvek7planted15staleOrderEntryEv" ]; then
  echo "the planted stale name was not named alone: ${stale:-none}" >&2
  exit 1
fi
echo "warning: 1 functions of the lists name what the sources no longer have:"
echo "$stale"
