#!/bin/sh
# Starts the Wine server of PREFIX, apart from the caller's output (which it
# would otherwise hold open), and returns once it is up.
#   start_server.sh PREFIX [SECONDS]   SECONDS: how long it outlives its last
#                                      program (without: until wineserver -k)
# It stays in the caller's session. A server in a session of its own, as
# wineserver puts itself by default, is scheduled apart from the programs it
# serves: whatever it serves then keeps the processor against the tests that
# run for a budget of seconds, however little priority it was started with.
# If PREFIX has a server already, that one stays and this one ends.
set -eu
. "$(dirname "$0")/../reaper/identity.sh"
prefix=$1 seconds=${2:-}
WINEPREFIX=$prefix /usr/lib/wine/wineserver -f "-p$seconds" </dev/null >/dev/null 2>&1 &
server=$!
stat_of "$server"
started=$stat_start
# A program finding no socket yet would start a server of its own. The
# sockets seen are the server's if it is still the same process after.
tries=0
until ls -l "/proc/$server/fd" 2>/dev/null | grep -q 'socket:' && still_running "$server" "$started"; do
  tries=$((tries + 1))
  [ $tries -le 200 ] && still_running "$server" "$started" || exit 0
  sleep 0.05
done
