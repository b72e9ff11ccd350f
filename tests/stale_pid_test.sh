#!/bin/sh
# Nothing the tree runs may signal a process by a number that has been free
# since: a stand-in takes a number the moment it is free and must live.
#   finished        the number of a Wine program that has ended, which its
#                   Wine server probes and then sends SIGKILL, half a second
#                   after the end; the stand-in must live 3 s
#   stopped_server  the same with the server stopped for 2.5 s as the program
#                   ends, which moves that SIGKILL 2.5 s later; 3 s after that
#   lane_number     ./dev.sh test, once its x86 lane has ended: a process group
#                   leader at the lane's number must outlive dev.sh
# Run as the lanes run it, with the Wine programs through WINE_RUN and the
# tree's tools; the lane_number case runs a copy of ROOT's dev.sh with
# stand-ins for cmake, ctest and Wine. Taking a number (clone3 with set_tid)
# needs root: without it, the test is skipped.
#   stale_pid_test.sh CASE ROOT SCRATCH WINE_RUN TEMPLATE
set -eu
case=$1 root=$2 scratch=$3 wine_run=$4 template=$5
# Under dev.sh, the Wine cases run under a reaper of their own: the number is
# then held for the test's own server alone, not also for whichever server of
# the lane runs late, which would hold it longer.
if [ "$case" != lane_number ] && [ -n "${DROPWELL_REAPER:-}" ] && [ -z "${DROPWELL_STALE_NUMBER_HELD:-}" ]; then
  DROPWELL_STALE_NUMBER_HELD=1 exec "$DROPWELL_REAPER" hold sh "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
identity=$here/../tools/reaper/identity.sh
. "$identity"

fail() { printf 'FAIL: %s\n' "$*"; exit 1; }

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: taking a given process number needs root"
  exit 77
fi
rm -rf "$scratch"
mkdir -p "$scratch"
standin=$scratch/pid_standin
gcc -O2 -Wall -Wextra -Werror -o "$standin" "$here/pid_standin.c" || fail "cannot build the stand-in"

# within SECONDS COMMAND...: COMMAND every 10 ms until it succeeds; false if
# it has not within SECONDS.
within() {
  _limit=$(($1 * 100)) _tries=0
  shift
  until "$@"; do
    _tries=$((_tries + 1))
    [ $_tries -le $_limit ] || return 1
    sleep 0.01
  done
}

# A Wine program that ends when its input does, in a prefix of the test's
# own: the stand-in waits for its number, and takes it once it is free.
wine_program() {
  stop_for=$1 life=$2
  sh "$root/tools/prefix/copy_prefix.sh" "$template" "$scratch/prefix" >/dev/null ||
    fail "cannot copy $template"
  DROPWELL_TEST_PREFIX=$scratch/prefix
  export DROPWELL_TEST_PREFIX
  sh "$root/tools/prefix/start_server.sh" "$scratch/prefix"
  trap 'WINEPREFIX=$scratch/prefix /usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
  server=$("$standin" server "$scratch/prefix") || fail "no Wine server runs for $scratch/prefix"

  mkfifo "$scratch/input"
  "$wine_run" 'C:\windows\system32\cmd.exe' /c "set /p line=" <"$scratch/input" >"$scratch/program.out" 2>&1 &
  program=$!
  exec 3>"$scratch/input"
  # Its Wine process: wine-run's own, or the child it hands the number to.
  found() { wine=$("$standin" named "$program" cmd.exe) || { sleep 0.1; return 1; }; }
  within 120 found || fail "the Wine program did not start: $(cat "$scratch/program.out")"
  set -- $wine
  number=$1 started=$2
  "$standin" take "$number" "$life" 3>&- >"$scratch/standin.out" 2>&1 &
  taker=$!
  exec 3>&-
  if [ "$stop_for" != 0 ]; then
    ended() { ! still_running "$number" "$started"; }
    within 120 ended || fail "the Wine program did not end"
    set -- $server
    "$standin" stop "$1" "$2" || fail "cannot stop the Wine server"
    sleep "$stop_for"
    "$standin" continue "$1" "$2" || fail "cannot let the Wine server go on"
  fi
  wait "$taker" || fail "the stand-in at the program's number $number: $(cat "$scratch/standin.out")"
  echo "the stand-in that took the number $number of the finished Wine program lived: $(cat "$scratch/standin.out")"
}

# ./dev.sh test in a copy of ROOT's dev.sh and tools, its prefixes copies of
# an empty template: cmake and Wine do nothing, the x86 lane's ctest says
# which process runs the lane, and the x64 lane's waits for the x86 lane to
# end and for the leader to be planted at its number.
lane_number() {
  mkdir -p "$scratch/root" "$scratch/bin" "$scratch/signals"
  cp "$root/dev.sh" "$scratch/root/"
  cp -R "$root/tools" "$scratch/root/"
  wine=$(stat -c %Y /usr/share/wine/wine.inf)
  for name in wineprefix wineprefix-x86; do
    mkdir -p "$scratch/cache/$name/drive_c/windows/Fonts" "$scratch/cache/$name/drive_c/windows/syswow64"
    : >"$scratch/cache/$name/drive_c/windows/Fonts/marlett.ttf"
    printf '%s\n' "$wine" >"$scratch/cache/$name/.dropwell-wine"
    : >"$scratch/cache/$name/.dropwell-ready"
  done
  printf '#!/bin/sh\nexit 0\n' >"$scratch/bin/cmake"
  cp "$scratch/bin/cmake" "$scratch/bin/setarch"
  cat >"$scratch/bin/ctest" <<EOF
#!/bin/sh
. "$identity"
signals=$scratch/signals
case " \$* " in
  *" x86 "*)
    stat_of "\$PPID"
    echo "\$PPID \$stat_start" >"\$signals/x86-lane" ;;
  *" x64 "*)
    while [ ! -s "\$signals/x86-lane" ]; do sleep 0.01; done
    set -- \$(cat "\$signals/x86-lane")
    while still_running "\$1" "\$2"; do sleep 0.01; done
    echo "\$1" >"\$signals/plant"
    while [ ! -e "\$signals/planted" ]; do sleep 0.01; done ;;
esac
echo "100% tests passed, 0 tests failed out of 1"
EOF
  chmod +x "$scratch/bin/cmake" "$scratch/bin/setarch" "$scratch/bin/ctest"
  # The NSIS that dev.sh builds once per machine, there already.
  mkdir -p "$scratch/root/packaging"
  cp -R "$root/packaging/nsis" "$scratch/root/packaging/"
  nsis=$(sh "$scratch/root/packaging/nsis/build.sh" --where "$scratch/cache/nsis") || fail "no NSIS folder"
  mkdir -p "$nsis/Bin"
  cp "$scratch/bin/cmake" "$nsis/Bin/makensis"

  env -u DROPWELL_REAPER PATH="$scratch/bin:$PATH" DROPWELL_CACHE="$scratch/cache" \
    bash "$scratch/root/dev.sh" test >"$scratch/dev.log" 2>&1 &
  dev=$!
  planting() { [ -s "$scratch/signals/plant" ]; }
  within 300 planting || fail "dev.sh test did not get to the end of its x86 lane: $(tail -n 20 "$scratch/dev.log")"
  lane=$(cat "$scratch/signals/plant")
  "$standin" take "$lane" 600 --lead >"$scratch/standin.out" 2>&1 &
  taken() { grep -q '^took ' "$scratch/standin.out"; }
  within 30 taken || fail "the x86 lane's number $lane did not come free: $(cat "$scratch/standin.out")"
  set -- $(cat "$scratch/standin.out")
  leader_started=$3
  : >"$scratch/signals/planted"
  wait "$dev" || fail "dev.sh test failed: $(tail -n 20 "$scratch/dev.log")"
  still_running "$lane" "$leader_started" ||
    fail "dev.sh's end ended the process group led at its x86 lane's number $lane: $(tail -n 1 "$scratch/standin.out")"
  echo "the process group leader at the x86 lane's number $lane outlived dev.sh"
}

case $case in
  finished) wine_program 0 3 ;;
  stopped_server) wine_program 2.5 5.5 ;;
  lane_number) lane_number ;;
  *) fail "no case $case" ;;
esac
