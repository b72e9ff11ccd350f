#!/bin/sh
# The mutation tool in a scratch copy of the repository, on a change of a few
# lines to a small file that is committed nowhere: --since makes the mutants
# of the changed lines and no others. Met by no test, every one survives and
# the tool fails saying so; met by the tests of AttachPlugin and the plug-in
# object, every one is caught, each by a named test; run again, it resumes
# and rebuilds nothing. Its tests run in a copy of the given prefix of its
# own, made once and kept.
#   mutate_tool_test.sh SOURCE_DIR BUILD_DIR SCRATCH WINEPREFIX
set -eu
root=$1 built=$2 scratch=$3 prefix=$4
fail() { printf 'FAIL: %s\n' "$*"; exit 1; }

repo=$scratch/repo
rm -rf "$repo" "$scratch/results.json"
mkdir -p "$repo"
git -C "$root" ls-files -co --exclude-standard -z | (cd "$root" && xargs -0 cp --parents -t "$repo")
git -C "$repo" init -q
git -C "$repo" add -A
git -C "$repo" -c user.name=test -c user.email=test@example.invalid commit -q -m unchanged

mutate() {
  python3 "$repo/tools/mutate/mutate.py" --tests-from "$built" --scratch "$scratch" --prefix "$prefix" "$@"
}
count() { tail -n 1 | cut -d' ' -f1; }

[ "$(mutate --since HEAD --list | count)" -eq 0 ] || fail "mutants made for an unchanged tree"

# Each number moved by one as C++ reads it: octal, hexadecimal, decimal.
python3 - "$repo/tools/mutate" <<'EOF' || fail "numbers were not moved by one in their own base"
import sys
sys.path.insert(0, sys.argv[1])
import kinds
cases = [("010", "011", "07"), ("0x1F", "0x20", "0x1E"), ("9", "10", "8"), ("0", "1", None)]
for literal, up, down in cases:
    text = "int f() { return %s; }\n" % literal
    got = {mu.op: mu.edits[0][2] for mu in kinds.generate("plugin/numbers.cpp", text) if mu.op.startswith("constant")}
    want = {"constant +1": up}
    if down is not None:
        want["constant -1"] = down
    if got != want:
        sys.exit("%s: %s, not %s" % (literal, got, want))
EOF

# The null check on a line of its own: lines 8 and 9 change, the rest moves down.
entry=$repo/plugin/entry.cpp
grep -q '^  if (plugin) \*plugin = new' "$entry" || fail "plugin/entry.cpp no longer has the line this test changes"
sed -i 's/^  if (plugin) \*plugin = \(.*\)$/  if (!plugin) return 0x100;\n  *plugin = \1/' "$entry"
mutate --list >"$scratch/all.list"
mutate --since HEAD --list >"$scratch/since.list"
cat "$scratch/since.list"
made=$(count <"$scratch/since.list")
grep -E '^ *[0-9]+  plugin/entry\.cpp:(8|9)  ' "$scratch/all.list" | sed 's/^ *[0-9]*  //' >"$scratch/expected"
sed '$d; s/^ *[0-9]*  //' "$scratch/since.list" >"$scratch/got"
[ "$made" -gt 0 ] && [ "$made" -lt "$(mutate --file plugin/entry.cpp --list | count)" ] ||
  fail "--since made $made mutants, not those of the two changed lines"
cmp -s "$scratch/expected" "$scratch/got" || {
  diff "$scratch/expected" "$scratch/got"
  fail "--since did not make exactly the mutants of the changed lines"
}

if mutate --since HEAD --filter 'NoSuchTest.*' >"$scratch/blind.log" 2>&1; then
  cat "$scratch/blind.log"
  fail "a run whose mutants all survived passed"
fi
cat "$scratch/blind.log"
grep -q "^mutate: $made mutants made, 0 caught, $made survived" "$scratch/blind.log" ||
  fail "not every mutant survived a run without tests"
grep -q "^\[$made/$made\] plugin/entry.cpp:" "$scratch/blind.log" || fail "--since did not run the $made mutants of the change"
if grep -Eq '^\[[0-9]+/[0-9]+\] plugin/entry\.cpp:(1[0-9]|[0-7]) ' "$scratch/blind.log"; then
  fail "--since ran a mutant of an unchanged line"
fi
own=$scratch/wineprefix
[ "$(cut -d'|' -f1 "$own/.dropwell-source" 2>/dev/null)" = "$prefix" ] ||
  fail "no copy of $prefix of the tool's own in $own"
grep -qF "WINEPREFIX=\"\${DROPWELL_TEST_PREFIX:-$own}\"" "$scratch/src/build/x64/wine-run" ||
  fail "the scratch tree's tests do not run in the tool's copy of the prefix"

seeing='AttachPlugin.*:PluginObject.*'
mutate --since HEAD --filter "$seeing" >"$scratch/seeing.log" 2>&1 || {
  cat "$scratch/seeing.log"
  fail "mutants survived the tests of AttachPlugin and the plug-in object"
}
cat "$scratch/seeing.log"
grep -q "^mutate: $made mutants made, $made caught, 0 survived" "$scratch/seeing.log" ||
  fail "the survivors of the first run were not all run again and caught"
[ "$(grep -Ec ' caught +(crash in )?(AttachPlugin|PluginObject)\.' "$scratch/seeing.log")" -eq "$made" ] ||
  fail "a caught mutant does not name the test that caught it"

mutate --since HEAD --filter "$seeing" >"$scratch/resumed.log" 2>&1 || fail "the resumed run failed"
if grep -q 'copied the Wine prefix' "$scratch/seeing.log" "$scratch/resumed.log"; then
  fail "the copy of the prefix was made again for a later run"
fi
if grep -q '^\[1/' "$scratch/resumed.log"; then fail "the resumed run ran mutants again"; fi
grep -q "^mutate: $made mutants made, $made caught, 0 survived" "$scratch/resumed.log" ||
  fail "the resumed run lost results"
echo "mutation tool: a change's mutants only, survivors reported, mutants caught by name, results resumed, in a prefix of its own"
