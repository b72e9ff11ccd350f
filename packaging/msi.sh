#!/bin/sh
# Builds the Windows Installer package of one build with wixl, from
# DropwellSend.wxs, and makes it the same bytes on every build of the same
# inputs: wixl writes a random package code and the build's time.
#   msi.sh x86|x64 CPG ICON NOTICES VERSION OUT.msi
# The package's times are SOURCE_DATE_EPOCH (seconds since 1970).
set -eu

fail() {
  echo "msi.sh: $*" >&2
  exit 1
}

[ $# -eq 6 ] || fail "usage: msi.sh x86|x64 CPG ICON NOTICES VERSION OUT.msi"
arch=$1 cpg=$2 icon=$3 notices=$4 version=$5 out=$6
case $arch in x86 | x64) ;; *) fail "the architecture must be x86 or x64, not $arch" ;; esac
case $version in
  [0-9]*.[0-9]*.[0-9]*) ;;
  *) fail "the version must be MAJOR.MINOR.PATCH, not $version" ;;
esac
case ${SOURCE_DATE_EPOCH:-} in
  '' | *[!0-9]*) fail "set SOURCE_DATE_EPOCH to the release's time (seconds since 1970)" ;;
esac
for tool in wixl msibuild perl sha256sum; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed"
done
[ -f "$cpg" ] || fail "$cpg not found"
[ -f "$icon" ] || fail "$icon not found"
[ -f "$notices" ] || fail "$notices not found"

here=$(cd "$(dirname "$0")" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# A GUID made from a text: the same text gives the same GUID, in the form of
# a name-based one (version 5).
guid_of() {
  _hex=$(printf '%s' "$1" | sha256sum | cut -c1-32)
  _variant=$(printf '%x' $((0x$(printf '%s' "$_hex" | cut -c17) & 3 | 8)))
  printf '%s-%s-5%s-%s%s-%s' "$(printf '%s' "$_hex" | cut -c1-8)" "$(printf '%s' "$_hex" | cut -c9-12)" \
    "$(printf '%s' "$_hex" | cut -c14-16)" "$_variant" "$(printf '%s' "$_hex" | cut -c18-20)" \
    "$(printf '%s' "$_hex" | cut -c21-32)" | tr a-f A-F
}

# One product code per architecture and version: deployment tools remove a
# release by it, so every build of that release must carry the same one.
product_code=$(guid_of "Dropwell Send $arch $version")

# wixl finds sources only by paths relative to where it runs.
cp "$cpg" "$stage/DropwellSend.cpg"
cp "$icon" "$stage/DwlApp.ico"
cp "$notices" "$stage/THIRD-PARTY-NOTICES.txt"
chmod 644 "$stage/DropwellSend.cpg" "$stage/DwlApp.ico" "$stage/THIRD-PARTY-NOTICES.txt"
touch -d "@$SOURCE_DATE_EPOCH" "$stage/DropwellSend.cpg" "$stage/DwlApp.ico" "$stage/THIRD-PARTY-NOTICES.txt"
(cd "$stage" && wixl -a "$arch" -D "Arch=$arch" -D "Version=$version" -D "ProductCode=$product_code" \
  -D Cpg=DropwellSend.cpg -D Icon=DwlApp.ico -D Notices=THIRD-PARTY-NOTICES.txt -o kit.msi \
  "$here/DropwellSend.wxs") ||
  fail "wixl failed"

# Actions wixl cannot sequence, added to the tables it wrote. The remembered
# folder stands in when none is given, before anything asks for one. A refusal
# is an error action (type 19): it ends the install with 1603 before anything
# is written. Its text is also its action's description, which Wine's Windows
# Installer writes to the log (it logs neither this text nor a launch
# condition's).
#   action|type|source|target|condition|sequence
name="Dropwell Send ($arch)"
example="msiexec /i DropwellSend-$version-$arch.msi /qn INSTALLDIR=\"C:\\Program Files\\Corel\\CorelDRAW Graphics Suite\\Draw\""
actions="UseRememberedInstallDir|51|INSTALLDIR|[REMEMBERED_INSTALLDIR]|NOT INSTALLDIR AND REMEMBERED_INSTALLDIR|51
RefuseWithoutInstallDir|19||$name was not installed: INSTALLDIR must name the CorelDRAW program folder, the one that holds its Plugins folder, for example: $example|NOT Installed AND NOT INSTALLDIR|52
RefuseBesideSetupKit|19||$name was not installed: its setup program installed it in [SETUP_KIT_PLUGINS]. Uninstall that first (Settings > Apps > Installed apps or Apps & features, or Control Panel > Programs and Features, or DropwellSend-uninstall.exe /S there).|NOT Installed AND SETUP_KIT_PLUGINS|53
RefuseDowngrade|19||$name was not installed: a newer version of it is already installed. Uninstall that first to install version $version.|WIX_DOWNGRADE_DETECTED|54"
# Quoted for SQL, which takes no single quote inside: there is none.
case $actions in *"'"*) fail "a single quote in the package's actions" ;; esac
sql() { printf "'%s'" "$1"; }
set -- -q "CREATE TABLE \`ActionText\` (\`Action\` CHAR(72) NOT NULL, \`Description\` LONGCHAR LOCALIZABLE, \`Template\` LONGCHAR LOCALIZABLE PRIMARY KEY \`Action\`)"
while IFS='|' read -r action type source target condition sequence; do
  # The CustomAction table's Target column holds 255 characters.
  [ ${#target} -le 255 ] || fail "the text of $action is ${#target} characters, more than its column holds"
  set -- "$@" -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ($(sql "$action"), $type, $(sql "$source"), $(sql "$target"))"
  set -- "$@" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ($(sql "$action"), $(sql "$condition"), $sequence)"
  if [ "$type" = 19 ]; then
    set -- "$@" -q "INSERT INTO \`ActionText\` (\`Action\`, \`Description\`) VALUES ($(sql "$action"), $(sql "$target"))"
  else
    set -- "$@" -q "INSERT INTO \`InstallUISequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ($(sql "$action"), $(sql "$condition"), $sequence)"
  fi
done <<EOF
$actions
EOF
msibuild "$stage/kit.msi" "$@" || fail "msibuild could not add the actions"

# The package code names these exact bytes: made from the package with a
# fixed one in its place.
case $arch in x64) platform=x64 ;; x86) platform=Intel ;; esac
summary() {
  msibuild "$stage/kit.msi" -s "Dropwell Send plug-in for CorelDRAW ($arch)" Dropwell "$platform;1033" "{$1}" ||
    fail "msibuild could not write the summary information"
  perl "$here/msi_time.pl" "$stage/kit.msi" "$SOURCE_DATE_EPOCH" || fail "could not set the package's time"
}
summary 00000000-0000-0000-0000-000000000000
summary "$(guid_of "$(sha256sum <"$stage/kit.msi")")"

chmod 644 "$stage/kit.msi"
mv "$stage/kit.msi" "$out"
