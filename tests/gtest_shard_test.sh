#!/bin/sh
# gtest_shard.sh against a stand-in for the test program that prints what
# GoogleTest prints (with Wine's line ends) and fails, crashes with status 0
# or hangs where a table says: each case's verdict must come out under its
# own name, and the cases after a crash or a hang must still run.
#   gtest_shard_test.sh SCRATCH
set -u
here=$(cd "$(dirname "$0")" && pwd)
scratch=$1
rm -rf "$scratch"
mkdir -p "$scratch"
problems=0
problem() { printf 'FAIL: %s\n' "$*"; problems=$((problems + 1)); }

# The stand-in: "program CASES --gtest_list_tests|--gtest_filter=F", CASES
# holding "Suite.Case behaviour" lines; behaviours: pass, fail, crash (the
# process ends inside the case, status 0), hang, die-after (ends after the
# case's last line, before the next), and exit1 (status 1 once all passed).
cat >"$scratch/program" <<'EOF'
#!/bin/sh
set -f
cases=$1 mode=$2 filter=*
case $2 in --gtest_filter=*) filter=${2#--gtest_filter=} ;; esac
case $3 in --gtest_filter=*) filter=${3#--gtest_filter=} ;; esac
case $filter in
  *-*) positive=${filter%%-*} negative=${filter#*-} ;;
  *) positive=$filter negative= ;;
esac
[ -n "$positive" ] || positive=*
matches() {
  _name=$1 _found=no
  for _p in $(echo "$positive" | tr ':' ' '); do case $_name in $_p) _found=yes ;; esac; done
  for _p in $(echo "$negative" | tr ':' ' '); do case $_name in $_p) _found=no ;; esac; done
  [ $_found = yes ]
}
say() { printf '%s\r\n' "$*"; }
say "Running main() from gtest_main.cc"
exit_status=0 suite=
while read -r name behaviour; do
  matches "$name" || continue
  if [ "$mode" = --gtest_list_tests ]; then
    s=${name%%.*}. c=${name#*.}
    [ "$s" = "$suite" ] || say "$s"
    suite=$s
    case $c in */*) say "  $c  # GetParam() = 42" ;; *) say "  $c" ;; esac
    continue
  fi
  say "[ RUN      ] $name"
  say "output of $name"
  case $behaviour in
    fail) say "sample.cpp(12): error: Expected equality"
          say "[  FAILED  ] $name, where GetParam() = 42 (5 ms)" ;;
    crash) exit 0 ;;
    hang) exec sleep 30 ;;
    *) say "[       OK ] $name (3 ms)" ;;
  esac
  [ "$behaviour" != die-after ] || exit 0
  [ "$behaviour" != exit1 ] || exit_status=1
done <"$cases"
[ "$mode" = --gtest_list_tests ] && exit 0
say "[==========] tests ran. (9 ms total)"
exit $exit_status
EOF
chmod +x "$scratch/program"

# check RESULTS CASE WANT TEXT: gtest_case.sh passes CASE exactly when WANT is
# pass, and its report holds TEXT.
check() {
  report=$(sh "$here/gtest_case.sh" "$2" "$1")
  status=$?
  case $3 in pass) [ $status -eq 0 ] || problem "$2 did not pass: $report" ;;
             *) [ $status -ne 0 ] || problem "$2 passed, not $3: $report" ;; esac
  printf '%s\n' "$report" | grep -qF -- "$4" || problem "the report of $2 lacks '$4':
$report"
}

# shard NAME FILTER CASES...: runs the stand-in with these cases.
shard() {
  name=$1 filter=$2
  shift 2
  printf '%s\n' "$@" >"$scratch/$name.cases"
  DROPWELL_GTEST_TIMEOUT=3 sh "$here/gtest_shard.sh" "$scratch/$name" "$scratch/program" "$scratch/$name.cases" \
    "$filter" >"$scratch/$name.out" 2>&1 || problem "the shard $name did not finish: $(cat "$scratch/$name.out")"
}

shard cases '-Other.*' 'First.Passes pass' 'First.Fails fail' 'Second.Crashes crash' \
  'Second.AfterTheCrash pass' 'Inst/Third.Param/7 pass' 'Fourth.Hangs hang' 'Fourth.AfterTheHang pass' \
  'Other.InAnotherShard pass'
# case|verdict wanted|text its report must hold
while IFS='|' read -r case want text; do
  check "$scratch/cases" "$case" "$want" "$text"
done <<'EOF'
First.Passes|pass|output of First.Passes
First.Fails|fail|sample.cpp(12): error: Expected equality
Second.Crashes|crashed|ended during this case, with status 0
Second.AfterTheCrash|pass|output of Second.AfterTheCrash
Inst/Third.Param/7|pass|[       OK ] Inst/Third.Param/7 (3 ms)
Fourth.Hangs|hung|still running after 3 s
Fourth.AfterTheHang|pass|output of Fourth.AfterTheHang
Other.InAnotherShard|fail|no shard ran it
EOF
check "$scratch/cases" --outside-cases pass "nothing failed outside the cases"
grep -q '(3 runs of the test program)' "$scratch/cases.out" || problem "not three runs: $(cat "$scratch/cases.out")"
if grep -q 'output of First' "$scratch/cases/run-2.log" "$scratch/cases/run-3.log"; then
  problem "a case ran again after a crash"
fi

# Outside the cases: an end between two cases, and a failure after the last.
shard between '*' 'Early.Ends die-after' 'Early.Next pass'
check "$scratch/between" Early.Ends pass "output of Early.Ends"
check "$scratch/between" Early.Next pass "output of Early.Next"
check "$scratch/between" --outside-cases fail "run 1: the test program ended between cases with status 0"
shard after '*' 'Late.Fails exit1'
check "$scratch/after" Late.Fails pass "output of Late.Fails"
check "$scratch/after" --outside-cases fail "every case passed, but the test program exited with status 1"

[ $problems -eq 0 ] || exit 1
echo "every verdict under its own case's name; the cases after a crash and a hang ran"
