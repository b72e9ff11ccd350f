#!/bin/sh
# Runs the GoogleTest cases of one shard in as few processes as it can, and
# writes a verdict per case for gtest_case.sh to report under the case's own
# name. Wine can end a crashed program with status 0, so the verdicts come
# from GoogleTest's own lines: a case whose "[ RUN ]" line has no end line
# crashed (or hung, when the time limit stopped the program), and the cases
# after it run in a new process.
#   gtest_shard.sh RESULTS WINE_RUN EXE FILTER [SOURCE_PREFIX OWN_PREFIX]
# RESULTS gets:
#   cases     the shard's cases, in GoogleTest's order
#   verdicts  "passed|failed|skipped|crashed|hung|not-run MS CASE" per case
#   out/      each case's own lines (its name with / as %2F)
#   program   what went wrong outside the cases, if anything (else empty)
#   run-N.log each process's whole output, run-N.filter its filter
# With SOURCE_PREFIX and OWN_PREFIX, the shard runs in a Wine prefix of its
# own, a copy of SOURCE_PREFIX: the cases write the per-user registration of
# the delivery application, which another process in the same prefix would
# see change under it. DROPWELL_GTEST_TIMEOUT bounds each process (seconds).
set -u
results=$1 wine_run=$2 exe=$3 filter=$4
source_prefix=${5:-} own_prefix=${6:-}
limit=${DROPWELL_GTEST_TIMEOUT:-1200}

fail() { printf 'gtest_shard.sh: %s\n' "$*"; exit 1; }

rm -rf "$results"
mkdir -p "$results/out" || fail "cannot make $results"
: >"$results/verdicts"
: >"$results/program"

if [ -n "$own_prefix" ]; then
  # A copy made once and kept: a new one only when the source prefix is
  # another or was made again.
  sh "$(dirname "$0")/../tools/prefix/copy_prefix.sh" "$source_prefix" "$own_prefix" ||
    fail "cannot copy $source_prefix to $own_prefix"
  DROPWELL_TEST_PREFIX=$own_prefix
  export DROPWELL_TEST_PREFIX
  # Its server and Wine's services start apart from the cases' output, which
  # they would otherwise hold open; they stop when the shard ends, or a
  # minute after its last process if the shard itself was stopped.
  sh "$(dirname "$0")/../tools/prefix/start_server.sh" "$own_prefix" 60
  trap 'WINEPREFIX=$own_prefix /usr/lib/wine/wineserver -k 2>/dev/null' EXIT
  trap 'exit 1' INT TERM
  "$wine_run" wineboot </dev/null >/dev/null 2>&1
fi

# The shard's cases as GoogleTest names them (Suite.Case, or for a
# parameterised one Instance/Suite.Case/Param), in its order.
"$wine_run" "$exe" --gtest_list_tests "--gtest_filter=$filter" </dev/null >"$results/list.txt" 2>&1 ||
  fail "the test program could not list its cases:
$(cat "$results/list.txt")"
awk '{ sub(/\r$/, "") }
     /^[^ ].*\.( +#.*)?$/ { suite = $1; next }
     /^  [^ ]/ && suite != "" { print suite $1 }' "$results/list.txt" >"$results/cases"
[ -s "$results/cases" ] || fail "no case matches $filter:
$(cat "$results/list.txt")"

# remaining: the cases without a verdict yet, in order.
remaining() {
  awk 'FILENAME == ARGV[1] { done[$3] = 1; next } !($0 in done)' "$results/verdicts" "$results/cases"
}

# next_filter: the shard's filter less the cases that have a verdict; a suite
# whose cases all have one is left out whole.
case $filter in
  *-*) positive=${filter%%-*} negative=${filter#*-} ;;
  *) positive=$filter negative= ;;
esac
next_filter() {
  awk -v positive="${positive:-*}" -v negative="$negative" '
    function suite_of(name) { return substr(name, 1, index(name, ".")) }
    FILENAME == ARGV[1] { done[$3] = 1; next }
    {
      s = suite_of($0)
      if (!(s in total)) order[++n] = s
      total[s]++
      if ($0 in done) { finished[s]++; names[s] = names[s] ":" $0 }
    }
    END {
      out = negative
      for (i = 1; i <= n; i++) {
        s = order[i]
        if (finished[s] == total[s]) out = out ":" s "*"
        else if (finished[s] > 0) out = out names[s]
      }
      sub(/^:/, "", out)
      print positive (out == "" ? "" : "-" out)
    }' "$results/verdicts" "$results/cases"
}

run=0
while [ -n "$(remaining)" ]; do
  run=$((run + 1))
  log=$results/run-$run.log
  before=$(remaining)
  next_filter >"$results/run-$run.filter"
  status=0
  timeout --kill-after=10 "$limit" "$wine_run" "$exe" "--gtest_filter=$(cat "$results/run-$run.filter")" \
    </dev/null >"$log" 2>&1 || status=$?
  stopped=no
  case $status in 124 | 137) stopped=yes ;; esac
  # Each case's lines go to its own file, its verdict from its end line. The
  # one still open when the output ends is the one the program died in.
  awk -v out="$results/out" -v verdicts="$results/verdicts" -v state="$results/run-$run.state" '
    function file_of(name) { gsub("/", "%2F", name); return out "/" name }
    function ends(tag, line) {
      if (index(line, tag current) != 1) return 0
      return substr(line, length(tag current) + 1) ~ /^( \(|, where )/
    }
    function close_case(verdict, line) {
      ms = "-"
      if (match(line, /\([0-9]+ ms\)$/)) ms = substr(line, RSTART + 1, RLENGTH - 5)
      print verdict, ms, current >>verdicts
      if (verdict == "failed") failed++
      close(file)
      current = ""
    }
    { sub(/\r$/, "") }
    /^\[ RUN      \] / { current = substr($0, 14); file = file_of(current); print >file; next }
    /^\[==========\] .* ran\./ { summary = 1 }
    current == "" { next }
    { print >>file }
    ends("[       OK ] ", $0) { close_case("passed", $0); next }
    ends("[  FAILED  ] ", $0) { close_case("failed", $0); next }
    ends("[  SKIPPED ] ", $0) { close_case("skipped", $0); next }
    END { printf "open=\"%s\"\nfailed=%d\nsummary=%d\n", current, failed, summary >state }' "$log"
  . "$results/run-$run.state"
  if [ -n "$open" ]; then
    file=$results/out/$(printf '%s' "$open" | sed 's|/|%2F|g')
    if [ $stopped = yes ]; then
      echo "gtest_shard.sh: still running after $limit s, and stopped (a hang?)" >>"$file"
      echo "hung - $open" >>"$results/verdicts"
    else
      echo "gtest_shard.sh: the test program ended during this case, with status $status (a crash?)" >>"$file"
      echo "crashed - $open" >>"$results/verdicts"
    fi
    continue
  fi
  if [ $stopped = yes ]; then
    echo "run $run: still running after $limit s between cases, and stopped (see $log)" >>"$results/program"
  elif [ "$summary" -eq 0 ]; then
    echo "run $run: the test program ended between cases with status $status, before GoogleTest's summary (see $log)" \
      >>"$results/program"
  elif [ $status -ne 0 ] && [ "$failed" -eq 0 ]; then
    echo "run $run: every case passed, but the test program exited with status $status: a failure outside the cases (see $log)" \
      >>"$results/program"
  fi
  # A run that settled nothing would only repeat itself.
  if [ "$(remaining)" = "$before" ] || [ "$summary" -eq 1 ]; then
    remaining | sed 's/^/not-run - /' >>"$results/verdicts"
  fi
done

awk '{ n[$1]++ } END { for (v in n) printf "%s %d, ", v, n[v] }' "$results/verdicts" |
  sed "s/, \$/ ($run run$([ $run -eq 1 ] || echo s) of the test program)/;s/^/cases: /"
echo
awk '$1 != "passed" && $1 != "skipped" { print "  " $1 ": " $3 }' "$results/verdicts"
[ ! -s "$results/program" ] || sed 's/^/  /' "$results/program"
exit 0
