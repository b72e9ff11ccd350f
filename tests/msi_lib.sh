# Helpers for the Windows Installer package tests, sourced by them. Callers set:
#   arch       x86 or x64: the package's architecture
#   wine_run   runs a 64-bit program under Wine: msiexec and reg.exe, for both
#              packages (a 32-bit process costs a minute here)
#   scratch, icon, notices, and makensis and nsi for the setup program
wine64_run=$wine_run
. "$(dirname "$0")/installer_lib.sh"

packaging=$(cd "$(dirname "$0")/../packaging" && pwd)
remember_key='HKLM\Software\Dropwell\Dropwell Send'

# build_msi OUT CPG VERSION [NOTICES]
build_msi() {
  SOURCE_DATE_EPOCH=1700000000 sh "$packaging/msi.sh" "$arch" "$2" "$icon" "${4:-$notices}" "$3" "$1" ||
    fail "msi.sh could not build $1"
}

# product_code MSI: its ProductCode, braces included.
product_code() {
  msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p'
}

# run_msiexec ARGS...: sets $code to msiexec's whole exit code. Wine hands a
# Linux parent only its low byte (3010 would read 194), so cmd reports it.
run_msiexec() {
  [ -f "$scratch/msiexec.bat" ] || printf '@msiexec %%*\r\n@echo exit=%%ERRORLEVEL%%\r\n' >"$scratch/msiexec.bat"
  # Into a file: ctest would wait for any Wine process left holding a pipe.
  "$wine_run" cmd /c "$(winpath "$scratch/msiexec.bat")" "$@" >"$scratch/msiexec.out" 2>&1 || true
  code=$(tr -d '\r' <"$scratch/msiexec.out" | sed -n 's/^exit=//p')
  [ -n "$code" ] || fail "msiexec $*: no exit code:
$(cat "$scratch/msiexec.out")"
}

# reg_values KEY [VIEW]: the key's values as NAME|TYPE|DATA lines; fails if absent.
reg_values() {
  "$wine_run" reg query "$1" "${2:-$view}" >"$scratch/reg.out" 2>/dev/null || return 1
  tr -d '\r' <"$scratch/reg.out" | sed -n 's/^    \(.*[^ ]\)    \(REG_[A-Z_]*\)    \(.*\)$/\1|\2|\3/p'
}

# remembered [VIEW]: the folder the package wrote for later runs.
remembered() {
  reg_values "$remember_key" "${1:-$view}" | sed -n 's/^InstallDir|REG_SZ|//p'
}

# check_msi_entry CODE VERSION: the one Apps & features entry of the package,
# in its architecture's view only, with what Apps & features shows, and the
# product's icon.
check_msi_entry() {
  _values=$(reg_values "$uninstall_key\\$1") || fail "no Apps & features entry $1 in the $view view"
  _want="DisplayName|REG_SZ|Dropwell Send ($arch)
DisplayVersion|REG_SZ|$2
Publisher|REG_SZ|Dropwell
NoModify|REG_DWORD|0x1
UninstallString|REG_EXPAND_SZ|MsiExec.exe /X$1
WindowsInstaller|REG_DWORD|0x1"
  printf '%s\n' "$_want" | while IFS= read -r _line; do
    printf '%s\n' "$_values" | grep -qxF "$_line" || fail "the entry $1 lacks $_line; it has:
$_values"
  done || exit 1
  if reg_values "$uninstall_key\\$1" "$other_view" >/dev/null; then
    fail "the entry $1 is in the $other_view view too: the $arch package must use only $view"
  fi
  _count=$(entry_count)
  [ "$_count" -eq 1 ] || fail "$_count entries named Dropwell Send in the $view view, not one"
  _icon=$(reg_values "HKLM\\Software\\Classes\\Installer\\Products\\$(packed "$1")" /reg:64 |
    sed -n 's/^ProductIcon|REG_SZ|//p')
  [ -n "$_icon" ] || fail "the product $1 has no icon"
  cmp -s "$icon" "$("$wine_run" winepath -u "$_icon" 2>/dev/null)" ||
    fail "the product's icon $_icon is not the kit's icon"
}

# check_remembered HOST: the folder, remembered in the package's view only.
check_remembered() {
  _found=$(remembered)
  [ "$_found" = "$(winpath "$1")\\" ] || fail "remembered folder: '$_found', not the host folder $1"
  [ -z "$(remembered "$other_view")" ] || fail "a remembered folder in the $other_view view too"
}

# check_msi_files HOST CPG [NOTICES]: the plug-in, icon and notices in
# HOST\Plugins, beside the other plug-in, and nothing else added.
check_msi_files() {
  cmp -s "$2" "$1/Plugins/DropwellSend.cpg" || fail "the plug-in in $1/Plugins is not ${2##*/}"
  cmp -s "$icon" "$1/Plugins/DwlApp.ico" || fail "the icon in $1/Plugins is not the kit's"
  cmp -s "${3:-$notices}" "$1/Plugins/THIRD-PARTY-NOTICES.txt" ||
    fail "the notices in $1/Plugins are not ${3:-$notices}"
  cmp -s "$scratch/Other.cpg" "$1/Plugins/Other.cpg" || fail "another plug-in's file was changed or removed"
  _listed=$(cd "$1" && find . | LC_ALL=C sort | tr '\n' ' ')
  [ "$_listed" = ". ./Plugins ./Plugins/DropwellSend.cpg ./Plugins/DwlApp.ico ./Plugins/Other.cpg ./Plugins/THIRD-PARTY-NOTICES.txt " ] ||
    fail "the host folder holds $_listed"
}

# host_folder DIR: an empty host folder whose Plugins holds another plug-in.
host_folder() {
  rm -rf "$1"
  mkdir -p "$1/Plugins"
  echo "another plug-in" >"$scratch/Other.cpg"
  cp "$scratch/Other.cpg" "$1/Plugins/Other.cpg"
}
