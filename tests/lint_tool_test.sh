#!/bin/sh
# ./dev.sh lint's analysers with this lane's command lines: the product as it
# is has no finding. A scratch copy with one slip planted per case fails the
# run, and the check meant for it names it. Last, the compiler refuses a
# planted warning in a product file.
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
grep -q 'error: .*\[-Werror=sign-conversion\]' "$scratch/compiler.log" ||
  fail "the product file failed without the strict set's warning as an error"
echo "lint: nothing in the product; a planted slip found by each analyser; a warning fails the build"
