#!/bin/sh
# The setup speaks the user's display language. The x64 setup runs in a
# window under one display language (Wine takes it from LC_ALL); its
# directory page must show the texts of the language it should choose, its
# header among them, the wizard's own buttons in that language, and the
# vendor's name in its bottom line; then it is cancelled as a user does,
# leaving a picture of the page. Its uninstaller, which chooses for itself,
# must show its first page in the same language.
#   setup_language_test.sh build MAKENSIS NSI CPG ICON NOTICES SETUP UNINSTALLER
#   setup_language_test.sh ROW SETUP UNINSTALLER TEXTS WINE_RUN_DISPLAY SETUPVIEW SCRATCH TEMPLATE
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

row=$1 setup=$2 uninstaller=$3 texts=$4 wine_run=$5 setupview=$6 scratch=$7 template=$8

# row|display language|the texts it shows|its folder label, as a reader of
# that language reads it|the wizard's Cancel button, in NSIS's own words.
# A region the setup lacks gets the first language inserted with the same
# main language (Singapore: Simplified Chinese, inserted before Traditional),
# but Hong Kong and Macao get Traditional; a language it lacks, English,
# inserted first.
table='English|en_US.UTF-8|ENGLISH|CorelDRAW program folder|Cancel
German|de_DE.UTF-8|GERMAN|CorelDRAW-Programmordner|Abbrechen
AustrianGerman|de_AT.UTF-8|GERMAN|CorelDRAW-Programmordner|Abbrechen
Japanese|ja_JP.UTF-8|JAPANESE|CorelDRAW のプログラム フォルダー|キャンセル
TraditionalChinese|zh_TW.UTF-8|TRADCHINESE|CorelDRAW 程式資料夾|取消
BrazilianPortuguese|pt_BR.UTF-8|PORTUGUESEBR|Pasta de programa do CorelDRAW|Cancelar
SwahiliIsNotIn|sw_KE.UTF-8|ENGLISH|CorelDRAW program folder|Cancel
EuropeanPortuguese|pt_PT.UTF-8|PORTUGUESEBR|Pasta de programa do CorelDRAW|Cancelar
HongKongChinese|zh_HK.UTF-8|TRADCHINESE|CorelDRAW 程式資料夾|取消
MacaoChinese|zh_MO.UTF-8|TRADCHINESE|CorelDRAW 程式資料夾|取消
SingaporeChinese|zh_SG.UTF-8|SIMPCHINESE|CorelDRAW 程序文件夹|取消(&C)'
line=$(printf '%s\n' "$table" | grep "^$row|") || fail "no row $row in the table"
locale=$(printf '%s' "$line" | cut -d'|' -f2)
language=$(printf '%s' "$line" | cut -d'|' -f3)
label=$(printf '%s' "$line" | cut -d'|' -f4)
cancel=$(printf '%s' "$line" | cut -d'|' -f5)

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
echo "$row: display language $locale"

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
