#!/bin/sh
# ./dev.sh lint's analysers with this lane's command lines: the product as it
# is has no finding. A scratch copy with one slip planted per case fails the
# run, and the check meant for it names it (GCC's compile for the warnings
# clang lacks among them). A kept clang-tidy result is given
# only for what it was made from, and gives what a fresh run gives. Last, the
# compiler refuses a planted warning in a product file.
#   lint_tool_test.sh SOURCE_DIR BUILD_DIR SCRATCH
set -eu
root=$1 built=$2 scratch=$3
fail() { printf 'FAIL: %s\n' "$*"; exit 1; }
lint() { python3 "$root/tools/lint/lint.py" --build "$built" "$@"; }

rm -rf "$scratch"
mkdir -p "$scratch"
lint >"$scratch/tree.log" 2>&1 || { cat "$scratch/tree.log"; fail "lint finds something in the product"; }
cat "$scratch/tree.log"
grep -q '^lint: 0 findings' "$scratch/tree.log" || fail "lint passed without saying it found nothing"

# case|file|check that must name it|code appended to the file
while IFS='|' read -r name file check code; do
  copy=$scratch/$name
  mkdir -p "$copy"
  cp -R "$root/host" "$root/send" "$root/plugin" "$root/.clang-tidy" "$copy/"
  printf '\n%s\n' "$code" >>"$copy/$file"
  if lint --root "$copy" "$file" >"$copy.log" 2>&1; then
    cat "$copy.log"
    fail "$name: lint passed over a planted slip"
  fi
  cat "$copy.log"
  grep -q "^$file:[0-9]*:[0-9]*: .*\[$check\]" "$copy.log" || fail "$name: not reported by $check"
done <<'CASES'
clang-tidy|send/messages.cpp|clang-analyzer-core.NullDereference|namespace dropwell { int Planted(const int* p) { return p ? 0 : *p; } }
cppcheck|plugin/entry.cpp|arrayIndexOutOfBounds|namespace dropwell { int Planted() { const int values[2] = {1, 2}; return values[2]; } }
gcc|send/launcher.cpp|-Wlogical-op|namespace dropwell { bool Planted(int value) { return value > 1 && value > 1; } }
CASES

# Kept results, in a cache of their own: a copy whose source includes a header
# of the copy's. Each change below is read afresh (no result reused) and its
# check names it; run again, the kept result gives the same findings.
kept=$scratch/kept
mkdir -p "$kept"
cp -R "$root/host" "$root/send" "$root/plugin" "$root/.clang-tidy" "$kept/"
printf '\n#include "host/planted.h"\n' >>"$kept/plugin/terminate.cpp"
cat >"$kept/host/planted.h" <<'HEADER'
#if __has_include("host/planted_more.h")
inline double PlantedThird(int n) { return n / 3 * 1.0; }
#endif
HEADER
keep() {
  lint --root "$kept" --cache "$scratch/kept-cache" plugin/terminate.cpp >"$1" 2>&1 || true
  cat "$1"
}
keep "$scratch/kept.log"
grep -q '^lint: 0 findings .*(0 of 1 clang-tidy results reused)' "$scratch/kept.log" ||
  fail "the copy as made has findings, or no fresh run"
keep "$scratch/kept-again.log"
grep -q '^lint: 0 findings .*(1 of 1 clang-tidy results reused)' "$scratch/kept-again.log" ||
  fail "the copy's result was not given again"

# case|file the code is appended to|file the finding is in|check that must name it|code
while IFS='|' read -r name file where check code; do
  mkdir -p "$(dirname "$kept/$file")"
  printf '%s\n' "$code" >>"$kept/$file"
  keep "$scratch/kept-$name.log"
  grep -q "^$where:[0-9]*:[0-9]*: .*\[$check\]" "$scratch/kept-$name.log" || fail "$name: not reported by $check"
  grep -q '(0 of 1 clang-tidy results reused)' "$scratch/kept-$name.log" ||
    fail "$name: a result kept from before the change was given"
  keep "$scratch/kept-$name-again.log"
  grep -q '(1 of 1 clang-tidy results reused)' "$scratch/kept-$name-again.log" || fail "$name: the result was not kept"
  [ "$(grep -v '^lint: ' "$scratch/kept-$name.log" | grep -v '^== ')" = \
    "$(grep -v '^lint: ' "$scratch/kept-$name-again.log" | grep -v '^== ')" ] ||
    fail "$name: the kept result's findings differ from the fresh run's"
done <<'CASES'
source|plugin/terminate.cpp|plugin/terminate.cpp|clang-analyzer-core.DivideZero|int PlantedDivide(int n) { int zero = 0; return n / zero; }
header|host/planted.h|host/planted.h|bugprone-macro-parentheses|#define PLANTED_TWICE(x) x * 2
asked|host/planted_more.h|host/planted.h|bugprone-integer-division|// Its presence alone changes what host/planted.h declares.
shadowed|plugin/host/planted.h|plugin/host/planted.h|bugprone-integer-division|inline double PlantedHalf(int n) { return n / 2 * 1.0; }
CASES

# The same file's own compiler command line, on a copy with an implicit
# conversion from unsigned: a warning of the product's strict set only.
planted=$scratch/entry.cpp
cp "$root/plugin/entry.cpp" "$planted"
printf '\nint Planted(unsigned count) { return count; }\n' >>"$planted"
if python3 - "$built" "$root/plugin/entry.cpp" "$planted" >"$scratch/compiler.log" 2>&1 <<'PY'
import json, shlex, subprocess, sys
build, original, planted = sys.argv[1:]
with open(build + "/compile_commands.json") as f:
    entry = next(e for e in json.load(f) if e["file"] == original)
args = [planted if a == original else a for a in shlex.split(entry["command"])]
args[args.index("-o") + 1] = planted + ".obj"
sys.exit(subprocess.run(args, cwd=entry["directory"]).returncode)
PY
then
  cat "$scratch/compiler.log"
  fail "the compiler built a product file with a warning"
fi
cat "$scratch/compiler.log"
grep -q 'error: .*\[-Werror,-Wsign-conversion\]' "$scratch/compiler.log" ||
  fail "the product file failed without the strict set's warning as an error"
echo "lint: nothing in the product; a planted slip found by each analyser; kept results only for what made them;" \
  "a warning fails the build"
