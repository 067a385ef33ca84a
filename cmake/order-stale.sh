#!/usr/bin/env bash
# Names the functions of the link-order lists (cmake/*-order.txt) that are stale for good: not in
# the binary, and one of molvek's functions of which a name it is made of (a namespace, a class,
# the function) stands in no source of the tree any more, or whose names stand in no one source
# together, as after a rename or a removal. Exits 1
# when any list holds one; make that list again (its script beside this one). A name the binary
# lacks whose names the sources still hold was inlined or merged away by this build (which
# unity batch a function falls in decides what is inlined): lld skips it and its code lies in
# its callers, so it is counted, not warned of.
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
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A program of a tree that links its packages as shared libraries (the test trees) holds its
# functions in those libraries too: each one the program loads from its own tree is read with it.
tree=$(dirname "$bin")
while [ "$tree" != / ] && [ ! -f "$tree/CMakeCache.txt" ]; do tree=$(dirname "$tree"); done
{
  nm --defined-only "$bin"
  [ "$tree" = / ] || ldd "$bin" 2>/dev/null | awk -v tree="$tree/" 'index($3, tree) == 1 { print $3 }' |
    while read -r lib; do nm --defined-only "$lib"; done
} | awk '$2 ~ /^[tTwW]$/ { print $3 }' >"$scratch/defined"
# Every identifier of the tree's C++ sources, with the file it stands in.
{ git -C "$top" ls-files -- '*.cc' '*.h' 2>/dev/null || (cd "$top" && find cmd internal molvek-ocr-worker -name '*.cc' -o -name '*.h'); } |
  (cd "$top" && xargs grep -oHE '[A-Za-z_][A-Za-z0-9_]*') | LC_ALL=C sort -u >"$scratch/words"

stale_any=0
absent_all=0
for list in "$@"; do
  awk 'NR == FNR { defined[$0] = 1; next } !($0 in defined)' "$scratch/defined" "$list" >"$scratch/absent"
  absent_all=$((absent_all + $(wc -l <"$scratch/absent")))
  stale=$(perl -e '
    open(my $w, "<", $ARGV[0]) or die; my (%word, %files);
    while (<$w>) { chomp; my ($f, $id) = /^(.*):([^:]*)$/ or next; $word{$id} = 1; $files{$id}{$f} = 1 }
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
      @ids = grep { !/^_GLOBAL__N/ } @ids;
      if (grep { !$word{$_} } @ids) { print "$name\n"; next }
      # Each of its names still stands somewhere, yet in no one file together (a method renamed
      # to a word other code uses, Impl::Run to Impl::Loop): it is gone as well.
      my @parts = grep { $_ ne "molvek" } @ids;
      next unless @parts;
      my %together = %{$files{$parts[0]}};
      for my $id (@parts[1 .. $#parts]) { delete @together{grep { !$files{$id}{$_} } keys %together} }
      print "$name\n" unless %together;
    }' "$scratch/words" <"$scratch/absent")
  if [ -n "$stale" ]; then
    stale_any=1
    echo "warning: $(printf '%s\n' "$stale" | wc -l) functions of $list are gone from the sources:" >&2
    printf '%s\n' "$stale" >&2
  fi
done
[ "$stale_any" = 0 ] && [ "$quiet" = 0 ] &&
  echo "every function of the lists is in $bin or still in the sources ($absent_all inlined or merged away by this build)"
# Quiet, from the link: a warning, never a failed build.
[ "$quiet" = 1 ] && exit 0
exit "$stale_any"
