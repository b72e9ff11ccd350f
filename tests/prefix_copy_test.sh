#!/bin/sh
# tools/prefix/copy_prefix.sh, which gives each tree and test a Wine prefix of
# its own: on a small made-up prefix, which files become links to the
# source's and which copies of their own, when a copy is kept, made again or
# refused; then on a copy of the lane's template, that a registry write there
# never reaches the source.
#   prefix_copy_test.sh SCRATCH WINE_RUN TEMPLATE
set -u
scratch=$1 wine_run=$2 template=$3
copy_prefix=$(cd "$(dirname "$0")/../tools/prefix" && pwd)/copy_prefix.sh
rm -rf "$scratch"
mkdir -p "$scratch"
problems=0
problem() { printf 'FAIL: %s\n' "$*"; problems=$((problems + 1)); }

# The made-up prefix, set up by a made-up Wine: its wine.inf's time is what
# wineboot writes into .update-timestamp, with Windows' line end.
wine_inf=$scratch/wine.inf
: >"$wine_inf"
touch -d @1676758571 "$wine_inf"
DROPWELL_WINE_INF=$wine_inf
export DROPWELL_WINE_INF
source=$scratch/source
# file|link or copy in the copy
files='system.reg|copy
user.reg|copy
userdef.reg|copy
drive_c/windows/win.ini|copy
drive_c/windows/system32/kernel32.dll|link
drive_c/windows/system32/notepad.exe|link
drive_c/windows/system32/l_intl.nls|link
drive_c/windows/system32/drivers/mountmgr.sys|link
drive_c/windows/syswow64/kernel32.dll|link
drive_c/windows/Installer/3a1f.msi|copy
drive_c/Program Files/Common Files/System/wab32.dll|link
drive_c/users/root/Temp/nsa1.tmp/System.dll|copy
drive_c/users/root/Temp/Poster.cdr|copy'
printf '%s\n' "$files" | while IFS='|' read -r f kind; do
  mkdir -p "$source/$(dirname "$f")"
  printf '%s\n' "$f" >"$source/$f"
done
mkdir -p "$source/dosdevices"
ln -s ../drive_c "$source/dosdevices/c:"
printf '1676758571\r\n' >"$source/.update-timestamp"
touch "$source/.dropwell-ready"

copy=$scratch/copy
sh "$copy_prefix" "$source" "$copy" >/dev/null || problem "no copy of a ready prefix of this Wine"
printf '%s\n' "$files" | while IFS='|' read -r f kind; do
  if [ ! -f "$copy/$f" ]; then
    echo "FAIL: $f is not in the copy"
    continue
  fi
  cmp -s "$source/$f" "$copy/$f" || echo "FAIL: $f differs in the copy"
  if [ "$copy/$f" -ef "$source/$f" ]; then found=link; else found=copy; fi
  [ "$found" = "$kind" ] || echo "FAIL: $f is a $found in the copy, not a $kind (link: the source's own file)"
done >"$scratch/kinds"
cat "$scratch/kinds"
[ ! -s "$scratch/kinds" ] || problems=$((problems + 1))
[ "$(readlink "$copy/dosdevices/c:")" = ../drive_c ] || problem "the copy's C: is not its own drive_c"
# wineboot would otherwise update the copy for another Wine in place, through
# the links into the source.
[ "$(cat "$copy/.update-timestamp")" = disable ] || problem "the copy's updates are not disabled"
[ "$(cat "$copy/.dropwell-wine")" = 1676758571 ] || problem "the copy does not say which Wine it is for"
sh "$copy_prefix" --current "$copy" || problem "--current: the copy is not taken as this Wine's"
sh "$copy_prefix" --current "$source" || problem "--current: the source is not taken as this Wine's"
sh "$copy_prefix" --current "$scratch/nowhere" && problem "--current: a missing prefix is taken as ready"

# made_again: whether the call remade the copy (a file planted in it is gone).
made_again() {
  touch "$copy/planted"
  sh "$copy_prefix" "$@" >/dev/null || { echo error; return; }
  if [ -e "$copy/planted" ]; then echo kept; else echo made; fi
}
[ "$(made_again "$source" "$copy")" = kept ] || problem "an up-to-date copy was made again"
sleep 0.01
touch "$source/.dropwell-ready"
[ "$(made_again "$source" "$copy")" = made ] || problem "a copy of a source made again since was kept"
cp -a "$source" "$scratch/other"
[ "$(made_again "$scratch/other" "$copy")" = made ] || problem "a copy of another source was kept"
[ "$(cat "$copy/.dropwell-source" | cut -d'|' -f1)" = "$scratch/other" ] || problem "the copy does not name its source"

# Another Wine's prefix is not copied; nor is anything but a ready prefix.
touch -d @1700000000 "$wine_inf"
sh "$copy_prefix" --current "$source" && problem "--current: another Wine's prefix is taken as this one's"
sh "$copy_prefix" "$source" "$scratch/refused" >"$scratch/refused.out" 2>&1 &&
  problem "another Wine's prefix was copied"
grep -q 'another Wine' "$scratch/refused.out" || problem "the refusal does not say why: $(cat "$scratch/refused.out")"
[ ! -e "$scratch/refused" ] || problem "a refused copy was left"
sh "$copy_prefix" "$scratch/nowhere" "$scratch/refused" >/dev/null 2>&1 && problem "a missing prefix was copied"
unset DROPWELL_WINE_INF

# A copy of the template under Wine: the registry it writes is its own.
real=$scratch/real
sh "$copy_prefix" "$template" "$real" >/dev/null || problem "no copy of the template $template"
key='HKCU\Software\Dropwell\PrefixCopyTest'
DROPWELL_TEST_PREFIX=$real "$wine_run" reg add "$key" /v Written /d yes /f >/dev/null 2>&1 ||
  problem "reg add failed in the copy"
WINEPREFIX=$real /usr/lib/wine/wineserver -k 2>/dev/null
WINEPREFIX=$real /usr/lib/wine/wineserver -w 2>/dev/null
grep -q 'PrefixCopyTest' "$real/user.reg" || problem "the copy's server did not write the key into its user.reg"
! grep -q 'PrefixCopyTest' "$template/user.reg" || problem "the key written in the copy is in the source's user.reg"
[ "$real/user.reg" -ef "$template/user.reg" ] && problem "the copy's user.reg is the source's"
[ "$real/drive_c/windows/system32/kernel32.dll" -ef "$template/drive_c/windows/system32/kernel32.dll" ] ||
  problem "the copy's kernel32.dll is not a link to the source's"

[ $problems -eq 0 ] || exit 1
echo "copies link only the installed binaries, are kept while their source is the same, and write their own registry"
