# Helpers for the installer tests, sourced by them. Callers set:
#   arch        x86 or x64
#   wine_run    runs a program of the setup's architecture under Wine
#   wine64_run  runs a 64-bit program (reg.exe): cheap even in the x86 lane
#   makensis, nsi, scratch

fail() { printf 'FAIL: %s\n' "$*"; exit 1; }
# stat_of and still_running: a background program watched by its start time.
. "$(dirname "$0")/../tools/reaper/identity.sh"

# own_prefix TEMPLATE DIR: the test's programs run in DIR, a copy of TEMPLATE
# of its own, with a server of its own: what the test installs and removes is
# then no other test's, and it runs beside them. The server starts apart from
# the test's output; it ends with the test (leave_own_prefix, in the test's
# EXIT trap), or a minute after its last program if the test was stopped.
own_prefix() {
  sh "$(dirname "$0")/../tools/prefix/copy_prefix.sh" "$1" "$2" >/dev/null || fail "cannot copy $1 to $2"
  own_prefix=$2
  DROPWELL_TEST_PREFIX=$2
  export DROPWELL_TEST_PREFIX
  sh "$(dirname "$0")/../tools/prefix/start_server.sh" "$2" 60
  "$wine64_run" wineboot </dev/null >/dev/null 2>&1
}
own_prefix=
leave_own_prefix() {
  [ -z "$own_prefix" ] || WINEPREFIX=$own_prefix /usr/lib/wine/wineserver -k 2>/dev/null || true
}
trap leave_own_prefix EXIT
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

# packed CODE: the form of a GUID in Windows Installer's own keys; of that
# form, the GUID's digits again.
packed() {
  printf '%s' "$1" | tr -d '{}-' | awk '{
    out = ""
    for (i = 8; i >= 1; i--) out = out substr($0, i, 1)
    for (i = 12; i >= 9; i--) out = out substr($0, i, 1)
    for (i = 16; i >= 13; i--) out = out substr($0, i, 1)
    for (i = 17; i < 33; i += 2) out = out substr($0, i + 1, 1) substr($0, i, 1)
    print out
  }'
}

# braced PACKED: the GUID of a packed code, as {8-4-4-4-12}.
braced() {
  packed "$1" | sed 's/^\(.\{8\}\)\(.\{4\}\)\(.\{4\}\)\(.\{4\}\)\(.\{12\}\)$/{\1-\2-\3-\4-\5}/'
}

# forget_entries: what an earlier run left of the kits, so that it is never
# counted as a second entry: the setup program's entry, the remembered folder,
# and every Windows Installer package of either architecture with all that
# Windows Installer keeps of it. A package whose msiexec was killed is left
# half registered, which msiexec /x cannot remove (1605, or 1603 for each later
# install): its keys are deleted instead, found by the package's name, upgrade
# codes and components, and its cached package and icon.
forget_entries() {
  _wxs=$(cd "$(dirname "$0")/../packaging" && pwd)/DropwellSend.wxs
  _upgrades=$(sed -n 's/.*<?define UpgradeCode = "\([0-9A-F-]*\)".*/\1/p' "$_wxs")
  _components=$(sed -n 's/.*<?define [A-Za-z]*Guid = "\([0-9A-F-]*\)".*/\1/p' "$_wxs")
  _installer='HKLM\Software\Microsoft\Windows\CurrentVersion\Installer'
  # The keys of the package's upgrade codes and components: read first, for
  # the products they name, then deleted.
  code_keys() {
    for _u in $_upgrades; do
      printf '%s\n' "HKLM\\Software\\Classes\\Installer\\UpgradeCodes\\$(packed "$_u")"
      printf '%s\n' "$_installer\\UpgradeCodes\\$(packed "$_u")"
    done
    for _c in $_components; do
      printf '%s\n' "$_installer\\UserData\\S-1-5-18\\Components\\$(packed "$_c")"
    done
  }
  # One Windows process finds them all: the keys that name the package, then
  # the keys of its upgrade codes and components, whose values are the
  # products that use them; and where the cached packages are.
  {
    printf '%s\n' '@echo off'
    printf '%s\n' 'echo ==names'
    printf '%s\n' "reg query \"$uninstall_key\" /s /reg:64"
    printf '%s\n' "reg query \"$uninstall_key\" /s /reg:32"
    printf '%s\n' 'reg query "HKLM\Software\Classes\Installer\Products" /s /reg:64'
    printf '%s\n' "reg query \"$_installer\\UserData\\S-1-5-18\\Products\" /s /reg:64"
    printf '%s\n' 'echo ==users'
    code_keys | sed 's|.*|reg query "&" /reg:64|'
    printf '%s\n' 'echo ==cache'
    printf '%s\n' 'winepath -u C:\windows\Installer'
  } | sed 's/$/\r/' >"$scratch/forget.bat"
  "$wine64_run" cmd /c "$(winpath "$scratch/forget.bat")" >"$scratch/forget.out" 2>/dev/null || true
  # Each product as its packed code.
  _products=$(tr -d '\r' <"$scratch/forget.out" | awk '
    /^==/ { section = $0; next }
    /^HKEY_/ { key = $0; next }
    section == "==names" && /^    (DisplayName|ProductName)    REG_SZ    Dropwell Send/ {
      n = split(key, part, "\\")
      for (i = 1; i < n; i++) if (part[i] == "Uninstall" || part[i] == "Products") { print part[i + 1]; break }
    }
    section == "==users" && /^    [0-9A-F]+    REG_/ && length($1) == 32 { print $1 }' |
    while read -r _p; do
      case $_p in {*}) packed "$_p" ;; DropwellSend) ;; *) printf '%s\n' "$_p" ;; esac
    done | sort -u)
  _cache=$(tr -d '\r' <"$scratch/forget.out" | sed -n '/^==cache$/{n;p;}')
  # The folder is there once a package was installed in the prefix.
  [ -n "$_cache" ] || fail "no Windows Installer folder: $(cat "$scratch/forget.out")"
  {
    printf '%s\n' 'Windows Registry Editor Version 5.00'
    for _key in "$uninstall_key\\DropwellSend" 'HKLM\Software\Dropwell\Dropwell Send'; do
      printf '%s\n' "[-$_key]"
      printf '%s\n' "[-$_key]" | sed 's/\\Software\\/\\Software\\Wow6432Node\\/'
    done
    for _p in $_products; do
      _code=$(braced "$_p")
      printf '%s\n' "[-HKLM\\Software\\Classes\\Installer\\Products\\$_p]"
      printf '%s\n' "[-HKLM\\Software\\Classes\\Installer\\Features\\$_p]"
      printf '%s\n' "[-$_installer\\UserData\\S-1-5-18\\Products\\$_p]"
      printf '%s\n' "[-$uninstall_key\\$_code]"
      printf '%s\n' "[-$uninstall_key\\$_code]" | sed 's/\\Software\\/\\Software\\Wow6432Node\\/'
    done
    code_keys | sed 's|.*|[-&]|'
  } | sed 's/\[-HKLM/[-HKEY_LOCAL_MACHINE/; s/$/\r/' >"$scratch/forget.reg"
  "$wine64_run" regedit /s "$(winpath "$scratch/forget.reg")" >/dev/null 2>&1 ||
    fail "regedit could not delete what an earlier run left"
  # The products' icons, and the cached packages of either architecture, also
  # of a package whose install was killed before it registered anything but
  # its components.
  for _p in $_products; do rm -rf "$_cache/$(braced "$_p")"; done
  for _msi in "$_cache"/*.msi; do
    [ -f "$_msi" ] || continue
    case $(msiinfo export "$_msi" Property 2>/dev/null | tr -d '\r' | sed -n 's/^ProductName\t//p') in
      'Dropwell Send ('*) rm -f "$_msi" ;;
    esac
  done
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
