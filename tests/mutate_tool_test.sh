#!/bin/sh
# The mutation tool on one small file, three times: met by no test, every
# mutant survives and the tool fails saying so; met by the tests of
# AttachPlugin and the plug-in object, every mutant is caught, each by a
# named test; run again, it resumes and rebuilds nothing.
#   mutate_tool_test.sh SOURCE_DIR BUILD_DIR SCRATCH WINEPREFIX
set -eu
root=$1 built=$2 scratch=$3 prefix=$4
fail() { printf 'FAIL: %s\n' "$*"; exit 1; }

mutate() {
  python3 "$root/tools/mutate/mutate.py" --file plugin/entry.cpp --tests-from "$built" \
    --scratch "$scratch" --prefix "$prefix" "$@"
}
mkdir -p "$scratch"
rm -f "$scratch/results.json"

made=$(mutate --list | tail -n 1 | cut -d' ' -f1)
[ "$made" -ge 5 ] || fail "only $made mutants of plugin/entry.cpp"

if mutate --filter 'NoSuchTest.*' >"$scratch/blind.log" 2>&1; then
  cat "$scratch/blind.log"
  fail "a run whose mutants all survived passed"
fi
cat "$scratch/blind.log"
grep -q "^mutate: $made mutants made, 0 caught, $made survived" "$scratch/blind.log" ||
  fail "not every mutant survived a run without tests"

mutate --filter 'AttachPlugin.*:PluginObject.*' >"$scratch/seeing.log" 2>&1 || {
  cat "$scratch/seeing.log"
  fail "mutants survived the tests of AttachPlugin and the plug-in object"
}
cat "$scratch/seeing.log"
grep -q "^mutate: $made mutants made, $made caught, 0 survived" "$scratch/seeing.log" ||
  fail "the survivors of the first run were not all run again and caught"
[ "$(grep -Ec ' caught +(crash in )?(AttachPlugin|PluginObject)\.' "$scratch/seeing.log")" -eq "$made" ] ||
  fail "a caught mutant does not name the test that caught it"

mutate --filter 'AttachPlugin.*:PluginObject.*' >"$scratch/resumed.log" 2>&1 || fail "the resumed run failed"
if grep -q '^\[1/' "$scratch/resumed.log"; then fail "the resumed run ran mutants again"; fi
grep -q "^mutate: $made mutants made, $made caught, 0 survived" "$scratch/resumed.log" ||
  fail "the resumed run lost results"
echo "mutation tool: survivors reported, mutants caught by name, results resumed"
