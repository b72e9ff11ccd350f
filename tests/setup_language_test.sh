#!/bin/sh
# The setup speaks the user's display language. The x64 setup runs in a
# window under one display language (Wine takes it from LC_ALL); its
# directory page must show the texts of the language it should choose, its
# header among them, the wizard's own buttons in that language, and the
# vendor's name in its bottom line; then it is cancelled as a user does,
# leaving a picture of the page. Its uninstaller, which chooses for itself,
# must show its first page in the same language. Its row of REGIONS (the
# table the plug-in's tests read too) names the display language and the
# language expected. every-region: in each region of REGIONS, the setup on a
# Windows older than it supports (Wine's version setting for that program)
# refuses in the region's language before anything else, exits with 4 and
# installs nothing. late-desktop: the same refusal, in English, where the
# prefix's explorer.exe is LATE_EXPLORER, which starts the real one only
# after Wine has stopped waiting for a desktop's explorer.
#   setup_language_test.sh build MAKENSIS NSI CPG ICON NOTICES SETUP UNINSTALLER
#   setup_language_test.sh ROW|every-region SETUP UNINSTALLER TEXTS WINE_RUN_DISPLAY SETUPVIEW SCRATCH TEMPLATE REGIONS
#   setup_language_test.sh late-desktop SETUP - TEXTS WINE_RUN_DISPLAY SETUPVIEW SCRATCH TEMPLATE REGIONS LATE_EXPLORER
# The second form runs on a display (tools/hostsim/with_display.sh), in a
# copy of TEMPLATE of its own: Wine writes each process's display language
# into the user's registry, where the other tests' programs would read it.
set -eu
fail() { printf 'FAIL: %s\n' "$*"; exit 1; }

if [ "$1" = build ]; then
  makensis=$2 nsi=$3 cpg=$4 icon=$5 notices=$6 setup=$7 uninstaller=$8
  mkdir -p "$(dirname "$setup")"
  rm -f "$uninstaller"
  # The script's signing step sees the uninstaller before it is packed: here
  # it keeps a copy instead, and leaves the plug-in DLLs it also sees alone.
  keep=$(dirname "$setup")/keep-uninstaller.sh
  printf 'case $1 in *.dll) exit 0 ;; esac\ncp "$1" "%s"\n' "$uninstaller" >"$keep"
  "$makensis" -V1 -NOCD "-DCPG=$cpg" "-DICON=$icon" "-DNOTICES=$notices" "-DOUTFILE=$setup" -DARCH=x64 \
    -DVERSION=1.2.2 "-DSIGN_SCRIPT=$keep" "$nsi"
  [ -s "$uninstaller" ] || fail "no uninstaller kept"
  exit 0
fi

row=$1 setup=$2 uninstaller=$3 texts=$4 wine_run=$5 setupview=$6 scratch=$7 template=$8 regions=$9
late_explorer=${10:-}

# language|its folder label, as a reader of that language reads it|the
# wizard's Cancel button, in NSIS's own words.
readers='ENGLISH|CorelDRAW program folder|Cancel
GERMAN|CorelDRAW-Programmordner|Abbrechen
JAPANESE|CorelDRAW のプログラム フォルダー|キャンセル
TRADCHINESE|CorelDRAW 程式資料夾|取消
PORTUGUESEBR|Pasta de programa do CorelDRAW|Cancelar
SIMPCHINESE|CorelDRAW 程序文件夹|取消(&C)'
regions=$(grep -v '^#' "$regions") || fail "no regions in $regions"
locale=
if [ "$row" != every-region ]; then
  lookup=$row
  [ "$row" != late-desktop ] || lookup=English
  line=$(printf '%s\n' "$regions" | grep "^$lookup|") || fail "no row $lookup in the regions"
  locale=$(printf '%s' "$line" | cut -d'|' -f2)
  language=$(printf '%s' "$line" | cut -d'|' -f4)
  reader=$(printf '%s\n' "$readers" | grep "^$language|") || fail "no reader of $language"
  label=$(printf '%s' "$reader" | cut -d'|' -f2)
  cancel=$(printf '%s' "$reader" | cut -d'|' -f3)
fi

# text NAME: that text in the language expected, as the window shows it.
text() {
  sed -n "s/^LangString $1 \${LANG_$language} \"\(.*\)\"\$/\1/p" "$texts" | sed 's/\$\\r\$\\n/\\n/g'
}

[ -n "$scratch" ] || fail "no scratch folder"
[ ! -d "$scratch/prefix" ] || WINEPREFIX=$scratch/prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
rm -rf "$scratch"
mkdir -p "$scratch"
sh "$(dirname "$0")/../tools/prefix/copy_prefix.sh" "$template" "$scratch/prefix" >/dev/null ||
  fail "no copy of the template $template"
DROPWELL_TEST_PREFIX=$scratch/prefix
export DROPWELL_TEST_PREFIX
# Its server starts apart from this test's output; it ends with the test.
sh "$(dirname "$0")/../tools/prefix/start_server.sh" "$DROPWELL_TEST_PREFIX" 60
trap 'WINEPREFIX=$DROPWELL_TEST_PREFIX /usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
echo "$row${locale:+: display language $locale}"

# view PAGE PROGRAM [ARGUMENTS]: PROGRAM's first page as setupview reads it,
# into $scratch/PAGE, and its picture, $scratch/PAGE.png.
view() {
  _picture=$(printf 'Z:%s' "$scratch/$1.png" | tr / '\\')
  _code=0
  LC_ALL=$locale "$wine_run" "$setupview" "$(printf 'Z:%s' "$2" | tr / '\\')" --picture "$_picture" \
    ${3:+--arguments "$3"} >"$scratch/$1.txt" || _code=$?
  tr -d '\r' <"$scratch/$1.txt" >"$scratch/$1"
  cat "$scratch/$1"
  [ $_code -eq 0 ] || fail "setupview exited with $_code on the $1"
  [ -s "$scratch/$1.png" ] || fail "no picture of the $1"
}

# shows PAGE PART TEXT: that part of the page reads exactly so.
shows() {
  _found=$(sed -n "s/^$2: //p" "$scratch/$1")
  [ "$_found" = "$3" ] || fail "the $1's $2 reads \"$_found\", not \"$3\""
}

# A program of that name sees Wine report Windows Vista, the rest of the
# prefix what it did.
old_windows() {
  "$wine_run" reg add "HKCU\\Software\\Wine\\AppDefaults\\$1" /v Version /d vista /f >/dev/null 2>&1 ||
    fail "cannot set the Windows version of $1"
}

# refuses NAME LOCALE: the setup on the older Windows, in that display
# language, shows its refusal in the language expected and ends with 4, as
# setupview reads it into $scratch/NAME.
refuses() {
  _code=0
  LC_ALL=$2 "$wine_run" "$setupview" "$(printf 'Z:%s' "$scratch/old-windows-setup.exe" | tr / '\\')" \
    >"$scratch/$1.txt" || _code=$?
  tr -d '\r' <"$scratch/$1.txt" >"$scratch/$1"
  [ $_code -eq 0 ] || fail "$1: setupview exited with $_code: $(cat "$scratch/$1")"
  shows "$1" box "$(text WindowsRefusal)"
  shows "$1" 'setup ended' 4
}

if [ "$row" = late-desktop ]; then
  [ -f "$late_explorer" ] || fail "no late explorer"
  # The copy's binaries are links to the template's: moved aside, not written.
  system32=$DROPWELL_TEST_PREFIX/drive_c/windows/system32
  mv "$system32/explorer.exe" "$system32/explorer-real.exe"
  cp "$late_explorer" "$system32/explorer.exe"
  "$wine_run" reg add 'HKCU\Software\Wine\DllOverrides' /v explorer.exe /d native /f >/dev/null 2>&1 ||
    fail "cannot have the prefix run its own explorer.exe"
  cp "$setup" "$scratch/old-windows-setup.exe"
  old_windows old-windows-setup.exe
  _start=$(date +%s)
  refuses late "$locale"
  # Not before the late explorer: else the prefix ran Wine's own at once.
  [ $(($(date +%s) - _start)) -ge 12 ] || fail "the desktop was ready before the late explorer could be"
  echo "late-desktop: the setup's refusal is read on a desktop whose explorer came up after Wine's wait"
  exit 0
fi

if [ "$row" = every-region ]; then
  cp "$setup" "$scratch/old-windows-setup.exe"
  old_windows old-windows-setup.exe
  checked=0
  while IFS='|' read -r name locale _ language; do
    [ -n "$name" ] || continue
    refuses "$name" "$locale"
    echo "$name ($locale): $(sed -n 's/^box: //p' "$scratch/$name")"
    checked=$((checked + 1))
  done <<EOF
$regions
EOF
  [ "$checked" -gt 0 ] || fail "no region in the table"
  # Nothing written where the setup would have installed.
  [ ! -e "$DROPWELL_TEST_PREFIX/drive_c/Program Files/Corel" ] || fail "the refused setup made its folder"
  echo "every region's setup refuses an older Windows in its language, having installed nothing"
  exit 0
fi

view directory-page "$setup"
[ -n "$(text FolderPageText)" ] || fail "no $language texts in $texts"
shows directory-page title "$(text FolderPageTitle)"
shows directory-page subtitle "$(text FolderPageSubtitle)"
shows directory-page text "$(text FolderPageText)"
shows directory-page label "$(text FolderPageLabel)"
shows directory-page label "$label"
shows directory-page cancel "$cancel"
# NSIS pads the bottom line with a space.
shows directory-page branding 'Dropwell '
[ -n "$(sed -n 's/^quit question: //p' "$scratch/directory-page")" ] || fail "Cancel asked nothing"
# A user's Cancel: NSIS's exit code for it.
shows directory-page 'setup ended' 1

# Run in place (_?=), on a folder with nothing of ours in it.
view uninstall-page "$uninstaller" "_?=$(printf 'Z:%s' "$scratch" | tr / '\\')"
shows uninstall-page cancel "$cancel"
shows uninstall-page 'setup ended' 1
echo "$row: the setup and its uninstaller speak $language"
