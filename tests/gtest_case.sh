#!/bin/sh
# The verdict of one GoogleTest case from the shards gtest_shard.sh ran: its
# lines, and the exit status of the case, under the case's own test name.
#   gtest_case.sh CASE RESULTS...
#   gtest_case.sh --outside-cases RESULTS   what failed outside the cases
#   gtest_case.sh --run CASE RESULTS WINE_RUN EXE SOURCE_PREFIX OWN_PREFIX
#                 the case alone, in a shard of its own (gtest_shard.sh), and
#                 its verdict, outside the case too
set -u
fail() { printf '%s\n' "$*"; exit 1; }

if [ "$1" = --run ]; then
  sh "$(dirname "$0")/gtest_shard.sh" "$3" "$4" "$5" "$2" "$6" "$7" || exit 1
  status=0
  sh "$0" "$2" "$3" || status=$?
  [ ! -s "$3/program" ] || fail "$(cat "$3/program")"
  exit $status
fi

if [ "$1" = --outside-cases ]; then
  [ -f "$2/program" ] || fail "no results in $2: its shard did not run"
  [ ! -s "$2/program" ] || fail "$(cat "$2/program")"
  echo "nothing failed outside the cases"
  exit 0
fi

name=$1
shift
found=
for results; do
  [ -f "$results/verdicts" ] || fail "no results in $results: its shard did not run"
  line=$(awk -v name="$name" '$3 == name' "$results/verdicts")
  if [ -z "$line" ]; then
    ! grep -qxF -- "$name" "$results/cases" || fail "$name: no verdict, its shard stopped before it"
    continue
  fi
  [ -z "$found" ] || fail "$name ran in two shards"
  found=$line where=$results
done
[ -n "$found" ] || fail "$name: no shard ran it (their filters leave it out)"

verdict=${found%% *}
out=$where/out/$(printf '%s' "$name" | sed 's|/|%2F|g')
[ ! -f "$out" ] || cat "$out"
case $verdict in
  passed | skipped) exit 0 ;;
  not-run) fail "$name: not run, the test program ended before it: $(cat "$where/program")" ;;
  *) fail "$name: $verdict" ;;
esac
