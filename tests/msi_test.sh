#!/bin/sh
# The Windows Installer package of one architecture, installed silently by the
# 64-bit msiexec into a scratch host folder whose name has a blank and whose
# Plugins folder holds another plug-in. One case per run:
#   lifecycle   an older package, this one over it, the older one again
#               (refused), this one again, then uninstall by product code alone
#   no-folder   install without INSTALLDIR: refused, nothing written
#   old-windows on Windows Vista: refused by its launch condition, nothing
#               written; on Windows 7 SP1 it installs
#   held        the next package while a process holds the plug-in: the old one
#               stays until the restart, which puts the new one in
#   setup-kit   the package into a folder the setup program installed into,
#               and (x64) the setup program into the package's folder: each
#               refused, the other kit and its entry left as they were
#   killed      msiexec killed with its
#               server while it installs (x64) or uninstalls (x86) the package:
#               the half-registered package that msiexec /x cannot remove is
#               forgotten, and the package then installs and uninstalls
# Each case in a copy of TEMPLATE of its own.
#   msi_test.sh CASE x86|x64 CPG ICON SCRATCH WINE_RUN HOLD_FILE MAKENSIS NSI NOTICES TEMPLATE [PYTHON]
set -eu
case=$1 arch=$2 cpg=$3 icon=$4 scratch=$5 wine_run=$6 hold_file=$7 makensis=$8 nsi=$9 notices=${10}
template=${11} python=${12:-}
. "$(dirname "$0")/msi_lib.sh"
rm -rf "$scratch"
mkdir -p "$scratch"
own_prefix "$template" "$scratch/prefix"

host="$scratch/Host Draw"
host_folder "$host"
forget_entries
cp "$cpg" "$scratch/current.cpg"
build_msi "$scratch/current.msi" "$scratch/current.cpg" 1.2.2
current_code=$(product_code "$scratch/current.msi")
log="$scratch/msiexec.log"

# install MSI ARGS...: silent, with a verbose log.
install() {
  _msi=$1
  shift
  rm -f "$log"
  run_msiexec /i "$(winpath "$_msi")" /qn /l*v "$(winpath "$log")" "$@"
}

# refused_with TEXT: exit code 1603, and TEXT in the log.
refused_with() {
  [ "$code" -eq 1603 ] || fail "msiexec exited with $code, not 1603"
  tr -d '\r' <"$log" | grep -qF "$1" || fail "the log does not say '$1':
$(tr -d '\r' <"$log" | grep -i 'not installed' || true)"
}

# nothing_installed: no trace of this package anywhere.
nothing_installed() {
  if reg_values "$uninstall_key\\$current_code" >/dev/null; then fail "an entry for $current_code"; fi
  [ -z "$(remembered)" ] || fail "a remembered folder: $(remembered)"
  c_drive=$("$wine_run" winepath -u 'C:\' 2>/dev/null)
  [ ! -e "$c_drive/Plugins" ] || fail "files under C:\\Plugins, the package's default folder"
}

case $case in
lifecycle)
  # The older package's plug-in and notices differ from this one's, so an
  # upgrade that keeps an old file shows.
  cat "$cpg" >"$scratch/older.cpg"
  printf 'older kit' >>"$scratch/older.cpg"
  cp "$notices" "$scratch/current-notices.txt"
  printf 'older kit\r\n' >"$scratch/older-notices.txt"
  build_msi "$scratch/older.msi" "$scratch/older.cpg" 1.2.1 "$scratch/older-notices.txt"
  older_code=$(product_code "$scratch/older.msi")
  [ "$older_code" != "$current_code" ] || fail "1.2.1 and 1.2.2 have one product code, $current_code"
  # package|exit code|plug-in then installed|version then installed
  steps="older|0|older|1.2.1
current|0|current|1.2.2
older|1603|current|1.2.2
current|0|current|1.2.2"
  printf '%s\n' "$steps" | while IFS='|' read -r msi want plugin version; do
    echo "install $msi.msi: $version installed after it"
    install "$scratch/$msi.msi" "INSTALLDIR=$(winpath "$host")"
    if [ "$want" = 1603 ]; then
      refused_with "Dropwell Send ($arch) was not installed: a newer version of it is already installed"
    else
      [ "$code" -eq 0 ] || fail "installing $msi.msi exited with $code"
    fi
    check_msi_files "$host" "$scratch/$plugin.cpg" "$scratch/$plugin-notices.txt"
    [ "$version" = 1.2.2 ] && installed=$current_code || installed=$older_code
    check_msi_entry "$installed" "$version"
    check_remembered "$host"
    if [ "$version" = 1.2.2 ] && reg_values "$uninstall_key\\$older_code" >/dev/null; then
      fail "1.2.1's entry is still there"
    fi
  done || exit 1

  echo "uninstall by product code alone"
  run_msiexec /x "$current_code" /qn
  [ "$code" -eq 0 ] || fail "uninstalling exited with $code"
  for f in DropwellSend.cpg DwlApp.ico THIRD-PARTY-NOTICES.txt; do
    [ ! -e "$host/Plugins/$f" ] || fail "$f is still there"
  done
  cmp -s "$scratch/Other.cpg" "$host/Plugins/Other.cpg" || fail "another plug-in's file was changed or removed"
  if reg_values "$uninstall_key\\$current_code" >/dev/null; then fail "the entry is still there"; fi
  [ "$(entry_count)" -eq 0 ] || fail "an entry named Dropwell Send is still there"
  [ -z "$(remembered)$(remembered "$other_view")" ] || fail "the remembered folder is still there"
  echo "installed, upgraded, refused a downgrade, reinstalled and removed, with one entry"
  ;;

old-windows)
  # Wine's version setting for msiexec alone, in this case's own prefix:
  # Windows Vista (6.0 SP2) is refused by the launch condition, before any
  # action; Windows 7 SP1 (6.1.7601), the oldest supported, installs. Wine's
  # Windows Installer logs the launch condition's outcome, not its message.
  msiexec_on() {
    "$wine_run" reg add 'HKCU\Software\Wine\AppDefaults\msiexec.exe' /v Version /d "$1" /f >/dev/null 2>&1 ||
      fail "cannot set msiexec's Windows version"
  }
  msiexec_on vista
  install "$scratch/current.msi" "INSTALLDIR=$(winpath "$host")"
  [ "$code" -eq 1603 ] || fail "on Windows Vista msiexec exited with $code, not 1603"
  tr -d '\r' <"$log" | grep -q 'LaunchConditions\. Return value 0\.$' || fail "no launch condition refused it:
$(tr -d '\r' <"$log" | grep -i 'launch\|not installed' || true)"
  [ "$(cd "$host" && find . | LC_ALL=C sort | tr '\n' ' ')" = ". ./Plugins ./Plugins/Other.cpg " ] ||
    fail "the host folder changed"
  nothing_installed
  msiexec_on win7
  install "$scratch/current.msi" "INSTALLDIR=$(winpath "$host")"
  [ "$code" -eq 0 ] || fail "on Windows 7 SP1 msiexec exited with $code"
  [ -f "$host/Plugins/DropwellSend.cpg" ] || fail "on Windows 7 SP1 the plug-in was not installed"
  run_msiexec /x "$current_code" /qn
  [ "$code" -eq 0 ] || fail "uninstalling exited with $code"
  echo "refused on Windows Vista by its launch condition, nothing written; installed on Windows 7 SP1"
  ;;

no-folder)
  install "$scratch/current.msi"
  refused_with "Dropwell Send ($arch) was not installed: INSTALLDIR must name the CorelDRAW program folder"
  [ "$(cd "$host" && find . | LC_ALL=C sort | tr '\n' ' ')" = ". ./Plugins ./Plugins/Other.cpg " ] ||
    fail "the host folder changed"
  nothing_installed
  echo "refused without INSTALLDIR, nothing written"
  ;;

held)
  # A 64-bit process can load only the x64 plug-in; the x86 one it holds open,
  # read-only for others, as a scanner or a 32-bit host's loader would.
  case $arch in x64) mode=load ;; x86) mode=no-write-share ;; esac
  pending_key='HKLM\System\CurrentControlSet\Control\Session Manager'
  # Only tests run in this prefix: whatever is pending is theirs, and no restart
  # must ever replay it.
  forget_pending() { "$wine_run" reg delete "$pending_key" /v PendingFileRenameOperations /f >/dev/null 2>&1 || true; }
  forget_pending
  cat "$cpg" >"$scratch/next.cpg"
  printf 'next kit' >>"$scratch/next.cpg"
  build_msi "$scratch/next.msi" "$scratch/next.cpg" 1.2.3
  next_code=$(product_code "$scratch/next.msi")
  install "$scratch/current.msi" "INSTALLDIR=$(winpath "$host")"
  [ "$code" -eq 0 ] || fail "the first install exited with $code"

  stop="$scratch/stop"
  holder_pid=
  let_go() {
    [ -n "$holder_pid" ] || return 0
    touch "$stop"
    wait "$holder_pid" || true
    holder_pid=
  }
  trap 'let_go; forget_pending; leave_own_prefix' EXIT
  "$wine_run" "$hold_file" "$mode" "$(winpath "$host/Plugins/DropwellSend.cpg")" "$(winpath "$stop")" \
    >"$scratch/holder.out" 2>&1 &
  holder_pid=$!
  stat_of "$holder_pid"
  holder_started=$stat_start
  for _ in $(seq 200); do
    grep -q holding "$scratch/holder.out" 2>/dev/null && break
    still_running "$holder_pid" "$holder_started" ||
      fail "the helper could not hold the plug-in: $(cat "$scratch/holder.out")"
    sleep 0.1
  done
  grep -q holding "$scratch/holder.out" || fail "the helper did not hold the plug-in"

  echo "install 1.2.3 while the plug-in is held ($mode)"
  install "$scratch/next.msi"
  [ "$code" -eq 3010 ] || fail "msiexec exited with $code, not 3010 (restart needed)"
  cmp -s "$scratch/current.cpg" "$host/Plugins/DropwellSend.cpg" ||
    fail "the held plug-in changed before the restart"
  check_msi_entry "$next_code" 1.2.3

  # The restart, as Windows makes it: each pending pair in order, a move, or a
  # delete when the target is empty. Only this folder's pairs are replayed.
  let_go
  reg_values "$pending_key" /reg:64 | sed -n 's/^PendingFileRenameOperations|REG_MULTI_SZ|//p' |
    sed 's/\\0/\n/g' >"$scratch/pending"
  grep -qF "$(winpath "$host/Plugins/DropwellSend.cpg")" "$scratch/pending" ||
    fail "nothing pending for the plug-in:
$(cat "$scratch/pending")"
  unix() { [ -z "$1" ] || "$wine_run" winepath -u "${1#\\??\\}" 2>/dev/null; }
  while IFS= read -r from && IFS= read -r to; do
    from=$(unix "$from") to=$(unix "$to")
    case $from in "$host"/*) ;; *) continue ;; esac
    if [ -z "$to" ]; then rm -f "$from"; else mv -f "$from" "$to"; fi
  done <"$scratch/pending"
  check_msi_files "$host" "$scratch/next.cpg"
  forget_pending
  run_msiexec /x "$next_code" /qn
  [ "$code" -eq 0 ] || fail "uninstalling exited with $code"
  echo "held: the old plug-in stayed until the restart, which put 1.2.3 in"
  ;;

setup-kit)
  # The setup program's entry and files, then the package on the same folder.
  # No blank: NSIS takes /D= only bare.
  kit_host="$scratch/HostDraw"
  host_folder "$kit_host"
  if [ "$arch" = x64 ]; then
    build_setup "$scratch/setup.exe" "$scratch/current.cpg" "$icon" "$notices" 1.2.2
    run_setup "$scratch/setup.exe" "$kit_host" || fail "the setup program exited with $?"
  else
    # The x86 setup program is a 32-bit process: its entry is written as it
    # writes it, in the 32-bit view.
    cp "$scratch/current.cpg" "$kit_host/Plugins/DropwellSend.cpg"
    cp "$icon" "$kit_host/Plugins/DwlApp.ico"
    "$wine_run" reg add "$uninstall_key\\DropwellSend" /v DisplayName /d "Dropwell Send (x86)" /f "$view" >/dev/null
    "$wine_run" reg add "$uninstall_key\\DropwellSend" /v InstallLocation /d "$(winpath "$kit_host/Plugins")" \
      /f "$view" >/dev/null
  fi
  mkdir "$scratch/before"
  cp "$kit_host/Plugins"/* "$scratch/before/"
  entry_values >"$scratch/entry.before" || fail "no setup program's entry"

  install "$scratch/current.msi" "INSTALLDIR=$(winpath "$kit_host")"
  # Where each of Windows 11, 10 and 7 removes a program, by its own name.
  refused_with "Dropwell Send ($arch) was not installed: its setup program installed it in $(winpath "$kit_host/Plugins"). Uninstall that first (Settings > Apps > Installed apps or Apps & features, or Control Panel > Programs and Features, or DropwellSend-uninstall.exe /S there)."
  for f in "$scratch/before"/*; do
    cmp -s "$f" "$kit_host/Plugins/${f##*/}" || fail "${f##*/} changed"
  done
  [ "$(ls "$kit_host/Plugins")" = "$(ls "$scratch/before")" ] || fail "files came or went in Plugins"
  entry_values >"$scratch/entry.after" || fail "the setup program's entry is gone"
  cmp -s "$scratch/entry.before" "$scratch/entry.after" || fail "the setup program's entry changed"
  [ "$(entry_count)" -eq 1 ] || fail "$(entry_count) entries named Dropwell Send, not the setup program's one"
  nothing_installed
  if [ "$arch" = x86 ]; then
    forget_entries
    echo "refused beside the setup program's kit, which stayed as it was"
    exit 0
  fi

  # The other way round: the setup program into the package's folder.
  run_uninstaller "$kit_host/Plugins" || fail "the setup program's uninstaller exited with $?"
  install "$scratch/current.msi" "INSTALLDIR=$(winpath "$kit_host")"
  [ "$code" -eq 0 ] || fail "the package exited with $code once the setup program's kit was gone"
  rm -rf "$scratch/before"
  mkdir "$scratch/before"
  cp "$kit_host/Plugins"/* "$scratch/before/"
  reg_values "$uninstall_key\\$current_code" >"$scratch/entry.before"
  setup_code=0
  run_setup "$scratch/setup.exe" "$kit_host" || setup_code=$?
  [ $setup_code -eq 3 ] || fail "the setup program exited with $setup_code over the package, not 3"
  for f in "$scratch/before"/*; do
    cmp -s "$f" "$kit_host/Plugins/${f##*/}" || fail "the setup program changed ${f##*/}"
  done
  [ "$(ls "$kit_host/Plugins")" = "$(ls "$scratch/before")" ] || fail "the setup program added files"
  if entry_values >/dev/null; then fail "the setup program wrote its entry beside the package's"; fi
  reg_values "$uninstall_key\\$current_code" >"$scratch/entry.after" || fail "the package's entry is gone"
  cmp -s "$scratch/entry.before" "$scratch/entry.after" || fail "the package's entry changed"
  run_msiexec /x "$current_code" /qn
  [ "$code" -eq 0 ] || fail "uninstalling the package exited with $code"
  echo "each kit refused the other's folder, which stayed as it was"
  ;;

killed)
  # arch|what msiexec does when it is killed|the msi trace's line it is
  # killed at, and which time it comes (the first pass only plans)
  table='x64|install|Performing action (L"PublishFeatures")|2
x86|uninstall|Performing action (L"RegisterProduct")|2'
  row=$(printf '%s\n' "$table" | grep "^$arch|") || fail "no row for $arch"
  doing=$(printf '%s' "$row" | cut -d'|' -f2)
  at=$(printf '%s' "$row" | cut -d'|' -f3)
  nth=$(printf '%s' "$row" | cut -d'|' -f4)
  if [ "$doing" = uninstall ]; then
    install "$scratch/current.msi" "INSTALLDIR=$(winpath "$host")"
    [ "$code" -eq 0 ] || fail "installing before the killed uninstall exited with $code"
    set -- /x "$current_code" /qn
  else
    set -- /i "$(winpath "$scratch/current.msi")" /qn "INSTALLDIR=$(winpath "$host")"
  fi
  echo "msiexec killed while it ${doing}s, at the trace's \"$at\" ($nth)"
  "$python" "$(dirname "$0")/kill_when_traced.py" "$own_prefix" "$nth" "$at" "$wine_run" msiexec "$@" ||
    fail "msiexec was not killed while it ${doing}ed"
  WINEPREFIX=$own_prefix /usr/lib/wine/wineserver -w
  sh "$(dirname "$0")/../tools/prefix/start_server.sh" "$own_prefix" 60
  "$wine_run" wineboot </dev/null >/dev/null 2>&1
  # What the kill left is what an earlier run would leave: an entry that
  # msiexec /x no longer removes.
  [ "$(entry_count)" -ge 1 ] || fail "the killed msiexec left no entry: nothing half registered to forget"
  run_msiexec /x "$current_code" /qn
  [ "$(entry_count)" -ge 1 ] || fail "msiexec /x removed what the killed msiexec left (exit code $code)"
  echo "left half registered: msiexec /x exited with $code and the entry stayed"

  forget_entries
  [ "$(entry_count)" -eq 0 ] || fail "$(entry_count) entries named Dropwell Send after forgetting"
  packed_code=$(packed "$current_code")
  for key in "HKLM\\Software\\Classes\\Installer\\Products\\$packed_code" \
             "HKLM\\Software\\Classes\\Installer\\Features\\$packed_code" \
             "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products\\$packed_code" \
             "$uninstall_key\\$current_code"; do
    if reg_values "$key" /reg:64 >/dev/null || reg_values "$key" /reg:32 >/dev/null; then
      fail "still there after forgetting: $key"
    fi
  done
  [ -z "$(remembered /reg:64)$(remembered /reg:32)" ] || fail "a remembered folder after forgetting"
  cache=$("$wine_run" winepath -u 'C:\windows\Installer' 2>/dev/null)
  [ ! -e "$cache/$current_code" ] || fail "the product's icon folder is still in $cache"
  for cached in "$cache"/*.msi; do
    [ -f "$cached" ] || continue
    [ "$(product_code "$cached")" != "$current_code" ] || fail "the cached package ${cached##*/} is still there"
  done

  echo "forgotten; install and uninstall again"
  install "$scratch/current.msi" "INSTALLDIR=$(winpath "$host")"
  [ "$code" -eq 0 ] || fail "installing after forgetting exited with $code"
  check_msi_files "$host" "$scratch/current.cpg"
  check_msi_entry "$current_code" 1.2.2
  run_msiexec /x "$current_code" /qn
  [ "$code" -eq 0 ] || fail "uninstalling after forgetting exited with $code"
  [ "$(entry_count)" -eq 0 ] || fail "an entry named Dropwell Send is still there"
  echo "the package msiexec was killed in was forgotten, and installs and uninstalls again"
  ;;

*) fail "unknown case $case" ;;
esac
