#!/bin/sh
# Builds the x64 installer from this build, installs it silently into a scratch
# host folder under Wine, then uninstalls it, checking what lands and goes.
#   installer_test.sh MAKENSIS NSI CPG ICON SCRATCH WINE_RUN
set -eu
makensis=$1 nsi=$2 cpg=$3 icon=$4 scratch=$5 wine_run=$6

fail() { echo "FAIL: $*"; exit 1; }
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

rm -rf "$scratch"
# No blank in it: Wine would quote the argument, and NSIS takes /D= only bare.
host="$scratch/HostDraw"
mkdir -p "$host/Plugins"
echo "another plug-in" > "$host/Plugins/Other.cpg"

"$makensis" -V1 -NOCD "-DCPG=$cpg" "-DICON=$icon" "-DOUTFILE=$scratch/setup.exe" -DARCH=x64 "$nsi" \
  || fail "makensis"

"$wine_run" "$scratch/setup.exe" /S "/D=$(winpath "$host")" || fail "the installer exited with $?"
cmp "$cpg" "$host/Plugins/DropwellSend.cpg" || fail "the plug-in did not land intact"
cmp "$icon" "$host/Plugins/DwlApp.ico" || fail "the icon did not land intact"
[ -f "$host/Plugins/DropwellSend-uninstall.exe" ] || fail "no uninstaller"

# _? runs the uninstaller in place, so the call returns when it is done.
"$wine_run" "$host/Plugins/DropwellSend-uninstall.exe" /S "_?=$(winpath "$host/Plugins")" \
  || fail "the uninstaller exited with $?"
[ ! -e "$host/Plugins/DropwellSend.cpg" ] || fail "the plug-in is still there"
[ ! -e "$host/Plugins/DwlApp.ico" ] || fail "the icon is still there"
[ -f "$host/Plugins/Other.cpg" ] || fail "another plug-in's file was removed"
echo "installed and removed: DropwellSend.cpg, DwlApp.ico"
