#!/bin/sh
# Gives COPY a Wine prefix of its own, made from SOURCE in a second or two and
# a few megabytes: the Windows binaries Wine installed (1.3 GB of DLLs and
# programs) are hard links to SOURCE's, everything else is a copy.
#   copy_prefix.sh SOURCE COPY
# What may be a link: wineserver writes a registry file that has more than
# one link in place (a single one it replaces), and Windows programs rewrite
# their .ini files in place, so those are copies. The binaries are written in
# place only when wineboot updates a prefix made by another Wine; the copy
# never does (its .update-timestamp says "disable"), and a prefix made by
# another Wine than this machine's is not copied: ./dev.sh makes it again.
# A copy is kept, and made again when SOURCE is another prefix, was made
# again, or is another Wine's. Its server is this script's caller's to end.
#   copy_prefix.sh --current PREFIX   exits 0 if PREFIX is ready and this Wine's
set -eu

fail() { printf 'copy_prefix.sh: %s\n' "$*" >&2; exit 1; }

# The Wine a prefix is for: the time of the wine.inf it was set up from, as
# wineboot writes it (with Windows' line end); a copy keeps its source's.
wine_of() {
  if [ -f "$1/.dropwell-wine" ]; then cat "$1/.dropwell-wine"; else tr -dc 0-9 <"$1/.update-timestamp"; fi 2>/dev/null
}
machine_wine=$(stat -c %Y "${DROPWELL_WINE_INF:-/usr/share/wine/wine.inf}" 2>/dev/null) || machine_wine=none

if [ "$1" = --current ]; then
  [ -f "$2/.dropwell-ready" ] && [ "$(wine_of "$2")" = "$machine_wine" ]
  exit
fi
source=$1 copy=$2
case $source in /*) ;; *) source=$PWD/$source ;; esac
case $copy in /*) ;; *) copy=$PWD/$copy ;; esac

# A template is made again only under its lock (./dev.sh): copied under it.
if [ -f "$source.lock" ]; then
  exec 9<"$source.lock"
  flock -s 9
fi
[ -f "$source/.dropwell-ready" ] || fail "no Wine prefix at $source"
wine=$(wine_of "$source")
[ "$wine" = "$machine_wine" ] ||
  fail "$source was set up by another Wine than this machine's (./dev.sh test makes it again)"
made_from="$source|$(stat -c %y "$source/.dropwell-ready")|$wine"
if [ -f "$copy/.dropwell-ready" ] && [ "$(cat "$copy/.dropwell-source" 2>/dev/null)" = "$made_from" ]; then
  exit 0
fi

# Only the installed binaries, where Wine installs them.
binaries='( -path ./drive_c/windows/* -o -path ./drive_c/Program?Files* ) -a
  ( -name *.dll -o -name *.exe -o -name *.drv -o -name *.sys -o -name *.nls -o -name *.ocx -o -name *.cpl
    -o -name *.acm -o -name *.ax -o -name *.tlb -o -name *.ds -o -name *.vxd -o -name *.com -o -name *.msstyles )'

[ ! -d "$copy" ] || WINEPREFIX=$copy /usr/lib/wine/wineserver -k 2>/dev/null || true
rm -rf "$copy" "$copy.new"
mkdir -p "$(dirname "$copy")"
set -f
# Everything linked, then what is not a binary copied over its link.
cp -al "$source" "$copy.new" || fail "cannot link $source into $copy.new"
(cd "$source" && find . -type f ! \( $binaries \) -print0) |
  (cd "$source" && xargs -0 -r cp -a --remove-destination --parents -t "$copy.new") ||
  fail "cannot copy $source's files into $copy.new"
rm -f "$copy.new/.update-timestamp"
printf 'disable\n' >"$copy.new/.update-timestamp"
printf '%s\n' "$wine" >"$copy.new/.dropwell-wine"
printf '%s\n' "$made_from" >"$copy.new/.dropwell-source"
mv "$copy.new" "$copy"
echo "copy_prefix.sh: made $copy from $source, its binaries linked"
