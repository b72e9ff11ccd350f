# Helpers for the installer tests, sourced by them. Callers set:
#   arch        x86 or x64
#   wine_run    runs a program of the setup's architecture under Wine
#   wine64_run  runs a 64-bit program (reg.exe): cheap even in the x86 lane
#   makensis, nsi, scratch

fail() { printf 'FAIL: %s\n' "$*"; exit 1; }
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
case $arch in
  x64) view=/reg:64 other_view=/reg:32 ;;
  x86) view=/reg:32 other_view=/reg:64 ;;
  *) fail "unknown architecture $arch" ;;
esac

# build_setup OUT CPG ICON NOTICES VERSION [makensis defines...]
build_setup() {
  _out=$1 _cpg=$2 _icon=$3 _notices=$4 _version=$5
  shift 5
  "$makensis" -V1 -NOCD "-DCPG=$_cpg" "-DICON=$_icon" "-DNOTICES=$_notices" "-DOUTFILE=$_out" \
    "-DARCH=$arch" "-DVERSION=$_version" "$@" "$nsi" || fail "makensis ($_out)"
}

# run_setup SETUP HOST: silent install; prints nothing, returns the exit code.
# No blank in HOST: Wine would quote the argument, and NSIS takes /D= only bare.
run_setup() {
  "$wine_run" "$1" /S "/D=$(winpath "$2")"
}

# run_uninstaller PLUGINS: _? runs it in place, so the call returns when it is done.
run_uninstaller() {
  "$wine_run" "$1/DropwellSend-uninstall.exe" /S "_?=$(winpath "$1")"
}

# entry_values [VIEW]: the entry's values as NAME|TYPE|DATA lines; fails if absent.
entry_values() {
  "$wine64_run" reg query "$uninstall_key\\DropwellSend" "${1:-$view}" 2>/dev/null | tr -d '\r' |
    sed -n 's/^    \([^ ]*\)    \(REG_[A-Z_]*\)    \(.*\)$/\1|\2|\3/p'
  # reg's status, not sed's: a missing key must not look like an empty one.
  "$wine64_run" reg query "$uninstall_key\\DropwellSend" "${1:-$view}" >/dev/null 2>&1
}

# entry_count: how many entries in the setup's view carry the plug-in's name.
entry_count() {
  "$wine64_run" reg query "$uninstall_key" /s "$view" 2>/dev/null | tr -d '\r' |
    grep -c '^    DisplayName    REG_SZ    Dropwell Send' || true
}

# kit_bytes PLUGINS: the size of the kit's files there (an older kit may have
# no notices), as the entry's EstimatedSize counts them.
kit_bytes() {
  for _f in DropwellSend.cpg DwlApp.ico THIRD-PARTY-NOTICES.txt DropwellSend-uninstall.exe; do
    [ ! -f "$1/$_f" ] || cat "$1/$_f"
  done | wc -c
}

# forget_entries: a crashed earlier run must not be counted as a second entry.
forget_entries() {
  "$wine64_run" reg delete "$uninstall_key\\DropwellSend" /f /reg:64 >/dev/null 2>&1 || true
  "$wine64_run" reg delete "$uninstall_key\\DropwellSend" /f /reg:32 >/dev/null 2>&1 || true
}

# place_kit PLUGINS CPG ICON UNINSTALLER VERSION: what a setup of the given
# version leaves behind, put there by 64-bit programs: the kit's files and its
# entry in the setup's view, with the values check_entry expects.
place_kit() {
  cp "$2" "$1/DropwellSend.cpg"
  cp "$3" "$1/DwlApp.ico"
  cp "$4" "$1/DropwellSend-uninstall.exe"
  _plugins=$(winpath "$1")
  _bytes=$(kit_bytes "$1")
  while IFS='|' read -r _name _type _data; do
    "$wine64_run" reg add "$uninstall_key\\DropwellSend" /v "$_name" /t "$_type" /d "$_data" /f "$view" \
      >/dev/null 2>&1 || fail "could not write $_name into the entry"
  done <<EOF
DisplayName|REG_SZ|Dropwell Send ($arch)
DisplayVersion|REG_SZ|$5
Publisher|REG_SZ|Dropwell
DisplayIcon|REG_SZ|$_plugins\\DwlApp.ico
InstallLocation|REG_SZ|$_plugins
UninstallString|REG_SZ|"$_plugins\\DropwellSend-uninstall.exe"
QuietUninstallString|REG_SZ|"$_plugins\\DropwellSend-uninstall.exe" /S
NoModify|REG_DWORD|1
NoRepair|REG_DWORD|1
EstimatedSize|REG_DWORD|$(((_bytes + 1023) / 1024))
EOF
}

# check_entry PLUGINS VERSION: exactly one entry, in the setup's view only,
# with every value Apps & features shows or uses.
check_entry() {
  _plugins=$(winpath "$1")
  _values=$(entry_values) || fail "no Apps & features entry in the $view view"
  _bytes=$(kit_bytes "$1")
  _want=$(cat <<EOF
DisplayName|REG_SZ|Dropwell Send ($arch)
DisplayVersion|REG_SZ|$2
Publisher|REG_SZ|Dropwell
DisplayIcon|REG_SZ|$_plugins\\DwlApp.ico
InstallLocation|REG_SZ|$_plugins
UninstallString|REG_SZ|"$_plugins\\DropwellSend-uninstall.exe"
QuietUninstallString|REG_SZ|"$_plugins\\DropwellSend-uninstall.exe" /S
NoModify|REG_DWORD|0x1
NoRepair|REG_DWORD|0x1
EstimatedSize|REG_DWORD|$(printf '0x%x' $(((_bytes + 1023) / 1024)))
EOF
)
  printf '%s\n' "$_want" | sort >"$scratch/entry.want"
  printf '%s\n' "$_values" | sort >"$scratch/entry.found"
  diff "$scratch/entry.want" "$scratch/entry.found" >"$scratch/entry.diff" ||
    fail "the entry's values differ (< expected, > found):
$(cat "$scratch/entry.diff")"
  _count=$(entry_count)
  [ "$_count" -eq 1 ] || fail "$_count entries named Dropwell Send in the $view view, not one"
  if entry_values "$other_view" >/dev/null; then
    fail "an entry in the $other_view view too: the $arch setup must use only $view"
  fi
}

# check_installed PLUGINS CPG ICON NOTICES: the kit's files, intact, and
# nothing left over from the swap.
check_installed() {
  cmp -s "$2" "$1/DropwellSend.cpg" || fail "the plug-in in $1 is not the one expected"
  cmp -s "$3" "$1/DwlApp.ico" || fail "the icon in $1 is not the one expected"
  cmp -s "$4" "$1/THIRD-PARTY-NOTICES.txt" || fail "the notices in $1 are not the ones expected"
  [ -f "$1/DropwellSend-uninstall.exe" ] || fail "no uninstaller in $1"
  for _left in "$1"/*.new "$1"/*.old; do
    [ ! -e "$_left" ] || fail "left over after installing: $_left"
  done
}
