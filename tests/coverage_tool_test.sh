#!/bin/sh
# The coverage tool on a quick run: only the plug-in is built instrumented, and
# only the tests of AttachPlugin and the plug-in object meet it. They reach all
# of AttachPlugin's file and, with no host call failing, nothing of the code
# that raises host errors: the report must say so per file, with branches, and
# leave its HTML.
#   coverage_tool_test.sh SOURCE_DIR BUILD_DIR SCRATCH WINEPREFIX
set -eu
root=$1 built=$2 scratch=$3 prefix=$4
fail() { printf 'FAIL: %s\n' "$*"; exit 1; }

log=$scratch.log
rm -rf "$scratch/html"
bash "$root/tools/coverage/coverage.sh" "$scratch" "$prefix" --tests-from "$built" \
  --filter 'AttachPlugin.*:PluginObject.*' >"$log" 2>&1 || { cat "$log"; fail "coverage.sh failed"; }
cat "$log"
grep -Eq '^plugin/entry\.cpp +[0-9]+ +[0-9]+ +100%' "$log" ||
  fail "AttachPlugin's file is not wholly covered by the tests that call it"
grep -Eq '^host/host_error\.cpp +[0-9]+ +0 +0%' "$log" ||
  fail "the host-error code shows lines run by tests in which no host call fails"
grep -Eq '^plugin/entry\.cpp +[1-9][0-9]* +[0-9]+ +[0-9]+%' "$log" ||
  fail "no branch line for AttachPlugin's file"
[ -s "$scratch/html/index.html" ] || fail "no HTML report"
echo "coverage tool: lines and branches per file, as far as the tests reached"
