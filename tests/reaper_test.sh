#!/bin/sh
# The tree's reaper (tools/reaper/reaper.c) as dev.sh runs its commands:
#   status         a command that ends at once: the reaper ends as it did,
#                  each of 20 times, never reaping its zombie before it has
#                  read how it ended
#   thread_left    a command that leaves a program whose first thread has
#                  ended while another runs on (the kernel shows it as a
#                  zombie): the reaper ends it, and ends as the command did
#   reaper_test.sh CASE ROOT SCRATCH
set -eu
case=$1 root=$2 scratch=$3
fail() { printf 'FAIL: %s\n' "$*"; exit 1; }
. "$root/tools/reaper/identity.sh"

rm -rf "$scratch"
mkdir -p "$scratch"
reaper=$scratch/reaper
gcc -O2 -Wall -Wextra -Werror -o "$reaper" "$root/tools/reaper/reaper.c" || fail "cannot build the reaper"

case $case in
  status)
    for run in $(seq 1 20); do
      code=0
      timeout 30 "$reaper" hold sh -c 'exit 5' || code=$?
      [ $code -eq 5 ] || fail "run $run: the reaper ended with $code, not the command's 5"
    done
    echo "20 runs: the reaper ended with the command's status each time" ;;
  thread_left)
    left=$scratch/thread_left
    gcc -O2 -Wall -Wextra -Werror -pthread -o "$left" "$root/tests/thread_left.c" || fail "cannot build the program"
    code=0
    start=$(date +%s)
    timeout 60 "$reaper" hold sh -c "\"$left\" & echo \$! \$(cut -d' ' -f22 /proc/\$!/stat) >\"$scratch/left\"; exit 3" ||
      code=$?
    took=$(($(date +%s) - start))
    read -r pid started <"$scratch/left"
    # Known by its number and start time, it is still there, zombie first
    # thread and all: ended here, and the case fails.
    if stat_of "$pid" && [ "$stat_start" = "$started" ]; then
      kill -KILL "$pid"
      fail "the program whose first thread ended is still there (the reaper ended with $code after $took s)"
    fi
    [ $code -eq 3 ] || fail "the reaper ended with $code after $took s, not the command's 3"
    echo "the program left with one thread was ended, and the reaper ended as the command did, in $took s" ;;
  *) fail "no case $case" ;;
esac
