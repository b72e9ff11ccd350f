#!/usr/bin/env bash
# Line and branch coverage of the plug-in's own code (host/, send/, plugin/),
# measured by the 64-bit GoogleTest suite under Wine.
#   coverage.sh BUILD_DIR WINEPREFIX                 the whole suite, in a build of its own
#   coverage.sh BUILD_DIR WINEPREFIX --tests-from DIR [--filter F]
#                     only the plug-in is built here; the test program comes from
#                     the built tree DIR (quick: what it links in is not counted)
# The tests run in a copy of WINEPREFIX of this run's own, prefixes/NAME beside
# BUILD_DIR (NAME its last part): they write the per-user registration, which
# the tree's other tests read. Not inside BUILD_DIR, where gcovr looks for the
# counts: the prefix's Z: drive is the whole file system. Prints the summary per file and writes an HTML report to BUILD_DIR/html.
#
# The counts are taken the way a reader can act on them: gcovr's
# --exclude-throw-branches drops the branches GCC adds to every call for the
# exception that may unwind through it (each call site would otherwise carry
# a "not taken" branch no test can reach without throwing there), and
# --exclude-unreachable-branches drops those on lines without code of their
# own (closing braces, compiler-made cleanups). What is left out on purpose
# in the code carries a GCOVR_EXCL marker with its reason.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$1 prefix=$2
shift 2
tests_from='' filter=''
while [ $# -gt 0 ]; do
  case $1 in
    --tests-from) tests_from=$2; shift 2 ;;
    --filter) filter=$2; shift 2 ;;
    *) echo "coverage.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

say() { printf '== %s\n' "$*"; }

for tool in gcovr x86_64-w64-mingw32-gcov; do
  command -v "$tool" >/dev/null || { echo "coverage.sh: $tool is not installed" >&2; exit 1; }
done

mkdir -p "$build"
build=$(cd "$build" && pwd)
own_prefix=$(dirname "$build")/prefixes/$(basename "$build")
sh "$root/tools/prefix/copy_prefix.sh" "$prefix" "$own_prefix"
say "configuring the instrumented build in $build"
cmake -S "$root" -B "$build" --toolchain "$root/cmake/toolchain-x86_64-w64-mingw32.cmake" \
  -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DDROPWELL_COVERAGE=ON \
  -DDROPWELL_APP_KEY=0000000000000000000000000000000000000000 -DDROPWELL_WINEPREFIX="$own_prefix" >/dev/null
if [ -n "$tests_from" ]; then
  cmake --build "$build" --target DropwellSend -j 2 >/dev/null
  # The test program loads the plug-in from beside itself.
  cp "$tests_from/dropwell-tests.exe" "$tests_from/dwl-stub.exe" "$build/"
else
  say "building the plug-in and the tests (instrumented: host/, send/, plugin/)"
  cmake --build "$build" --target dropwell-tests dwl-stub -j 2 >/dev/null
fi

find "$build" -name '*.gcda' -delete
# Its server and Wine's services start apart from the tests' output, which
# they would otherwise hold open; they stop when this run ends.
sh "$(dirname "$0")/../prefix/start_server.sh" "$own_prefix" 60
trap 'WINEPREFIX=$own_prefix /usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
"$build/wine-run" wineboot </dev/null >/dev/null 2>&1
say "running the tests"
args=()
[ -z "$filter" ] || args+=("--gtest_filter=$filter")
log=$build/tests.log
# The counts are written when the plug-in is unloaded at the end of the run;
# GCC put the object folders' paths in them, which Wine finds on its Z: drive.
if ! "$build/wine-run" "$build/dropwell-tests.exe" "${args[@]}" >"$log" 2>&1 ||
   ! grep -q '^\[  PASSED  \]' "$log" || grep -q '^\[  FAILED  \]' "$log"; then
  tail -n 40 "$log"
  echo "coverage.sh: the tests failed; no report" >&2
  exit 1
fi
grep -E '^\[==========\]' "$log" | tail -n 1
[ -n "$(find "$build" -name '*.gcda' -print -quit)" ] || {
  echo "coverage.sh: the run wrote no counts (.gcda)" >&2
  exit 1
}

common=(--root "$root" --object-directory "$build" --gcov-executable x86_64-w64-mingw32-gcov
        --filter "$root/plugin/" --filter "$root/send/" --filter "$root/host/"
        --exclude-throw-branches --exclude-unreachable-branches
        "$build")  # only this build's counts, not other trees' under the root
mkdir -p "$build/html"
say "lines per file"
gcovr "${common[@]}" --txt - --html-details "$build/html/index.html" --print-summary
say "branches per file"
gcovr "${common[@]}" --branches --txt -
say "report: $build/html/index.html"
