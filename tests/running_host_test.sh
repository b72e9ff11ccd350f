#!/bin/sh
# Setup and uninstaller while the drawing program holds the installed kit:
# a helper holds one file, in each way a host or a scanner can, while the
# next kit's setup and then the uninstaller run silently. Each must end with
# exit code 2 and leave every installed file and the entry exactly as they
# were. Once the helper lets go, the next kit installs.
# In a copy of TEMPLATE of its own.
#   running_host_test.sh MAKENSIS NSI CPG ICON SCRATCH WINE_RUN HOLD_FILE_EXE NOTICES TEMPLATE
set -eu
arch=x64 makensis=$1 nsi=$2 cpg=$3 icon=$4 scratch=$5 wine_run=$6 hold_file=$7 notices=$8 template=$9
wine64_run=$wine_run
. "$(dirname "$0")/installer_lib.sh"

rm -rf "$scratch"
mkdir -p "$scratch"
own_prefix "$template" "$scratch/prefix"
host="$scratch/HostDraw"
plugins="$host/Plugins"
mkdir -p "$plugins"
forget_entries

cp "$cpg" "$scratch/current.cpg"
cat "$cpg" >"$scratch/next.cpg"
printf 'next kit' >>"$scratch/next.cpg"
cat "$notices" >"$scratch/next-notices.txt"
printf 'next kit\r\n' >>"$scratch/next-notices.txt"
build_setup "$scratch/setup.exe" "$scratch/current.cpg" "$icon" "$notices" 1.2.2
build_setup "$scratch/next-setup.exe" "$scratch/next.cpg" "$icon" "$scratch/next-notices.txt" 1.2.3
run_setup "$scratch/setup.exe" "$host" || fail "the first install exited with $?"
mkdir "$scratch/before"
cp "$plugins"/* "$scratch/before/"
entry_values >"$scratch/entry.before" || fail "no entry after the first install"

holder_pid=
stop="$scratch/stop"
let_go() {
  [ -n "$holder_pid" ] || return 0
  touch "$stop"
  wait "$holder_pid" || true
  holder_pid=
}
trap 'let_go; leave_own_prefix' EXIT

# hold MODE FILE: returns once the helper holds FILE.
hold() {
  rm -f "$stop" "$scratch/holder.out"
  # Its output goes to a file: ctest would wait for a process holding its pipe.
  "$wine_run" "$hold_file" "$1" "$(winpath "$2")" "$(winpath "$stop")" >"$scratch/holder.out" 2>&1 &
  holder_pid=$!
  stat_of "$holder_pid"
  holder_started=$stat_start
  for _ in $(seq 200); do
    grep -q holding "$scratch/holder.out" 2>/dev/null && return 0
    still_running "$holder_pid" "$holder_started" || break
    sleep 0.1
  done
  fail "the helper could not hold $2: $(cat "$scratch/holder.out")"
}

unchanged() {
  for f in "$scratch/before"/*; do
    cmp -s "$f" "$plugins/${f##*/}" || fail "$1: ${f##*/} changed"
  done
  for f in "$plugins"/*; do
    [ -e "$scratch/before/${f##*/}" ] || fail "$1: ${f##*/} appeared"
  done
  entry_values >"$scratch/entry.now" || fail "$1: the entry is gone"
  cmp -s "$scratch/entry.before" "$scratch/entry.now" || fail "$1: the entry changed"
}

# mode|file held|whether the uninstaller must refuse too
# no-delete-share passes the setup's first check (the file can be opened for
# writing) and fails the swap: the files already swapped must go back.
cases="load|DropwellSend.cpg|yes
no-write-share|DropwellSend.cpg|yes
no-write-share|THIRD-PARTY-NOTICES.txt|yes
no-delete-share|DropwellSend-uninstall.exe|no"
for case in $cases; do
  mode=${case%%|*} rest=${case#*|}
  file=${rest%|*} uninstall_refuses=${rest#*|}
  echo "$file held ($mode)"
  hold "$mode" "$plugins/$file"
  code=0
  run_setup "$scratch/next-setup.exe" "$host" || code=$?
  [ $code -eq 2 ] || fail "$mode: the setup exited with $code, not 2"
  unchanged "$mode, setup"
  if [ "$uninstall_refuses" = yes ]; then
    code=0
    run_uninstaller "$plugins" || code=$?
    [ $code -eq 2 ] || fail "$mode: the uninstaller exited with $code, not 2"
    unchanged "$mode, uninstaller"
  fi
  let_go
done

echo "let go: the next kit installs"
run_setup "$scratch/next-setup.exe" "$host" || fail "the setup exited with $? once nothing held the kit"
check_installed "$plugins" "$scratch/next.cpg" "$icon" "$scratch/next-notices.txt"
check_entry "$plugins" 1.2.3
run_uninstaller "$plugins" || fail "the uninstaller exited with $?"
if entry_values >/dev/null; then fail "the entry is still there after uninstalling"; fi
echo "held in every way, the kit and its entry stayed as they were"
