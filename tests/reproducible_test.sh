#!/bin/sh
# Two release kits of the last commit, built one after the other in two
# clones in different folders, with different file times in the checkout,
# time zones and umasks, must be the same bytes file by file, the symbols
# beside them too; and SHA256SUMS must list and match every file of the kit.
#   reproducible_test.sh SOURCE_DIR SCRATCH first   the first kit, from a new clone
#   reproducible_test.sh SOURCE_DIR SCRATCH again   the second, compared with it
# The first clone stays, built, for the signing test to package again.
# The first kit compiles through the development trees' ccache (from the
# environment, as CMake reads it: dev.sh package never uses one), the second
# always from nothing: the kits then also show that a cached compile is the
# same bytes as a fresh one, and the first, of a commit the cache has seen,
# takes seconds rather than a full build.
set -eu
root=$1 scratch=$2 step=$3

fail() { printf 'FAIL: %s\n' "$*"; exit 1; }

clone_commit() {
  git clone -q --no-checkout "$root" "$1"
  git -C "$1" checkout -q --detach "$commit"
}

# package DIR LOG [VAR=VALUE...]: the release kit of the clone in DIR, as a
# release is made, in that environment.
package() {
  dir=$1 log=$2
  shift 2
  env -u SOURCE_DATE_EPOCH -u DROPWELL_SIGN_PFX -u DROPWELL_SIGN_PASSWORD_FILE \
    -u CMAKE_C_COMPILER_LAUNCHER -u CMAKE_CXX_COMPILER_LAUNCHER \
    DROPWELL_APP_KEY=0123456789abcdef0123456789abcdef01234567 "$@" \
    bash "$dir/dev.sh" package >"$log" 2>&1 || fail "dev.sh package in $dir failed:
$(tail -n 30 "$log")"
  [ "$(grep -c 'the kits are unsigned' "$log")" -eq 1 ] ||
    fail "dev.sh package did not say exactly once that the kits are unsigned:
$(cat "$log")"
}

first="$scratch/first/DropwellSend"
kit1="$scratch/first-kit"
case $step in
first)
  rm -rf "$scratch"
  mkdir -p "$scratch"
  commit=$(git -C "$root" rev-parse HEAD)
  if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
    echo "note: the kits are built from commit $commit; uncommitted changes are not in them"
  fi
  clone_commit "$first"
  # Without the base folder dev.sh gives ccache: with it, ccache hands the
  # compiler relative paths, which reach the debug files.
  launcher="env;CCACHE_BASEDIR=;ccache"
  package "$first" "$scratch/first.log" CMAKE_C_COMPILER_LAUNCHER="$launcher" CMAKE_CXX_COMPILER_LAUNCHER="$launcher"
  # A copy: packaging the clone again replaces its kit.
  cp -a "$first/build/package" "$kit1"
  echo "$commit" >"$scratch/first.commit"
  echo "the first kit, from $first:"
  ls "$kit1"
  exit 0
  ;;
again) ;;
*) fail "unknown step $step" ;;
esac

[ -f "$scratch/first.commit" ] || fail "no first kit in $scratch: run the first step before"
commit=$(cat "$scratch/first.commit")
second="$scratch/second-folder/a/longer/path/dw"
rm -rf "$scratch/second-folder"
# Nothing of the second checkout's own times, umask or zone may reach the kit.
(
  umask 027
  export TZ=Pacific/Chatham
  clone_commit "$second"
  find "$second" -path "$second/.git" -prune -o -exec touch -d '2001-02-03 04:05:06' {} +
  package "$second" "$scratch/second.log"
)

kit2="$second/build/package"
files1=$(cd "$kit1" && ls) files2=$(cd "$kit2" && ls)
# A kind of file missing from both kits would compare equal.
for arch in x64 x86; do
  for suffix in .zip -setup.exe .msi .cdx.json .pdb .debug; do
    [ -n "$(cd "$kit1" && ls DropwellSend-*-"$arch$suffix" 2>/dev/null)" ] ||
      fail "the kit has no DropwellSend-*-$arch$suffix:
$files1"
  done
done
[ "$files1" = "$files2" ] || fail "the kits hold different files:
$files1
--
$files2"
differ=
for f in $files1; do
  if ! cmp -s "$kit1/$f" "$kit2/$f"; then
    differ="$differ
$f ($(wc -c <"$kit1/$f") and $(wc -c <"$kit2/$f") bytes; first differences: $(cmp -l "$kit1/$f" "$kit2/$f" 2>/dev/null | head -n 3 | tr '\n' ' '))"
  fi
done
[ -z "$differ" ] || fail "not the same bytes:$differ"

listed=$(cut -c67- "$kit1/SHA256SUMS" | sort)
kit=$(cd "$kit1" && ls | grep -vx SHA256SUMS | sort)
[ "$listed" = "$kit" ] || fail "SHA256SUMS lists
$listed
but the kit is
$kit"
(cd "$kit1" && sha256sum --quiet -c SHA256SUMS) || fail "the kit does not match its SHA256SUMS"
echo "the same bytes from two folders:"
printf '%s\n' $files1
