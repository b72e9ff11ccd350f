#!/bin/sh
# Builds this build's installer and an older kit's (another version, another
# plug-in file), and runs them silently under Wine into a scratch host folder:
# the older kit, this one over it, this one again, then the uninstaller. After
# each step: the files, and the one Apps & features entry in the setup's
# registry view. Each 32-bit process costs about a minute here, so the x86
# lane runs only its own kit's setup and uninstaller: 64-bit programs put the
# older kit in place as its setup leaves it, and the same-version reinstall is
# left out, since the upgrade already installs over a kit. The x86 lane's
# older kit is one from before the kits carried third-party notices. First of
# all, the setup refuses a Windows older than it supports.
# With TEMPLATE, in a copy of it of its own; else in the lane's prefix.
# With MOVE_TO (an address, 0x...), each setup is moved there as Windows'
# loader moves it under ASLR (move_image.py), and each uninstaller it writes
# is found moved there too: a missing or wrong relocation crashes them.
#   [MOVE_TO=0x...] installer_test.sh x86|x64 MAKENSIS NSI CPG ICON SCRATCH WINE_RUN WINE64_RUN NOTICES [TEMPLATE]
set -eu
arch=$1 makensis=$2 nsi=$3 cpg=$4 icon=$5 scratch=$6 wine_run=$7 wine64_run=$8 notices=$9 template=${10:-}
. "$(dirname "$0")/installer_lib.sh"
move_to=${MOVE_TO:-}

# move IMAGE: moved to MOVE_TO, if it is set.
move() {
  [ -z "$move_to" ] || /usr/bin/python3 "$(dirname "$0")/move_image.py" "$1" "$move_to" ||
    fail "cannot move $1 to $move_to"
}

rm -rf "$scratch"
mkdir -p "$scratch"
[ -z "$template" ] || own_prefix "$template" "$scratch/prefix"
host="$scratch/HostDraw"
plugins="$host/Plugins"
mkdir -p "$plugins"
echo "another plug-in" >"$scratch/Other.cpg"
cp "$scratch/Other.cpg" "$plugins/Other.cpg"
forget_entries

# The older kit's plug-in and notices differ from this one's, so an upgrade
# that keeps an old file shows.
cp "$cpg" "$scratch/current.cpg"
cp "$notices" "$scratch/current-notices.txt"
cat "$cpg" >"$scratch/older.cpg"
printf 'older kit' >>"$scratch/older.cpg"
printf 'older kit\r\n' >"$scratch/older-notices.txt"
build_setup "$scratch/setup.exe" "$scratch/current.cpg" "$icon" "$scratch/current-notices.txt" 1.2.2
move "$scratch/setup.exe"

# On a Windows older than 7 SP1 (Wine's version setting for that program
# alone) the silent setup changes nothing and exits with 4.
echo "refused on Windows Vista"
cp "$scratch/setup.exe" "$scratch/old-windows-setup.exe"
"$wine64_run" reg add 'HKCU\Software\Wine\AppDefaults\old-windows-setup.exe' /v Version /d vista /f >/dev/null 2>&1 ||
  fail "cannot set the Windows version of the setup"
code=0
run_setup "$scratch/old-windows-setup.exe" "$host" || code=$?
[ "$code" -eq 4 ] || fail "on Windows Vista the setup exited with $code, not 4"
[ "$(cd "$plugins" && ls)" = Other.cpg ] || fail "on Windows Vista the setup wrote into $plugins: $(ls "$plugins")"
if entry_values >/dev/null; then fail "on Windows Vista the setup wrote its entry"; fi

# setup|plug-in it installs|version
if [ "$arch" = x86 ]; then
  echo "older kit (1.2.1) put in place"
  printf 'older kit uninstaller' >"$scratch/older-uninstall.exe"
  place_kit "$plugins" "$scratch/older.cpg" "$icon" "$scratch/older-uninstall.exe" 1.2.1
  steps="setup|current|1.2.2"
else
  build_setup "$scratch/older-setup.exe" "$scratch/older.cpg" "$icon" "$scratch/older-notices.txt" 1.2.1
  move "$scratch/older-setup.exe"
  steps="older-setup|older|1.2.1 setup|current|1.2.2 setup|current|1.2.2"
fi
for step in $steps; do
  setup=${step%%|*} rest=${step#*|}
  want_cpg=${rest%|*} version=${rest#*|}
  echo "install $setup.exe ($version)"
  run_setup "$scratch/$setup.exe" "$host" || fail "$setup.exe exited with $?"
  check_installed "$plugins" "$scratch/$want_cpg.cpg" "$icon" "$scratch/$want_cpg-notices.txt"
  if [ -f "$scratch/older-uninstall.exe" ] &&
    cmp -s "$scratch/older-uninstall.exe" "$plugins/DropwellSend-uninstall.exe"; then
    fail "the older kit's uninstaller is still there"
  fi
  check_entry "$plugins" "$version"
  if [ -n "$move_to" ]; then
    base=$(/usr/bin/python3 "$(dirname "$0")/move_image.py" --base "$plugins/DropwellSend-uninstall.exe") ||
      fail "cannot read the uninstaller's base"
    [ "$base" = "$move_to" ] || fail "the uninstaller $setup.exe wrote is at $base, not at $move_to"
  fi
done

echo "uninstall"
run_uninstaller "$plugins" || fail "the uninstaller exited with $?"
[ ! -e "$plugins/DropwellSend.cpg" ] || fail "the plug-in is still there"
[ ! -e "$plugins/DwlApp.ico" ] || fail "the icon is still there"
[ ! -e "$plugins/THIRD-PARTY-NOTICES.txt" ] || fail "the notices are still there"
if entry_values >/dev/null; then fail "the Apps & features entry is still there"; fi
[ "$(entry_count)" -eq 0 ] || fail "an entry named Dropwell Send is still there"
cmp -s "$scratch/Other.cpg" "$plugins/Other.cpg" || fail "another plug-in's file was changed or removed"
echo "installed, upgraded and removed with one Apps & features entry in the $view view${move_to:+, moved to $move_to}"
