#!/usr/bin/env bash
# Sets up a Debian machine, builds the plug-in for x86 and x64, and runs it.
#   ./dev.sh demo [--scripted] [--language TAG] [--scale N]
#                             build and play one user session in the host simulator:
#                             in a real window (on a virtual display without DISPLAY),
#                             or --scripted without one; --language de-DE: the user's
#                             display language; --scale 2: the window at 200%
#   ./dev.sh build            install what is missing, build both architectures
#   ./dev.sh test [--x64 | --quick] [--repeat N]
#                             build and run every test, the two lanes at once
#                             (--x64: the 64-bit lane alone; --quick: the
#                             plug-in's own tests, x64 only; --repeat N: N runs,
#                             every failure named with its run)
#   ./dev.sh package          zip, installers and symbols per architecture
#   ./dev.sh bench [--events] performance table (64-bit); --events: the event table alone
#   ./dev.sh fuzz [--seed N] [--sequences N | --minutes M]
#                             host-protocol fuzzer (64-bit); --seed alone replays one sequence
#   ./dev.sh coverage         line and branch coverage of host/, send/, plugin/ (64-bit)
#   ./dev.sh mutate [--file F] [--since REV] [--arch x86] [--list] [--jobs N]
#                             mutation testing of host/, send/, plugin/ (long); --since:
#                             the mutants of lines changed since REV; --arch x86: those
#                             only the 32-bit build tells apart
#   ./dev.sh lint [FILE...]   static analysis of host/, send/, plugin/ (cppcheck and
#                             clang-tidy, both architectures); exits 0 with no finding
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
CACHE=${DROPWELL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/dropwell-send}
# The machine's Wine prefixes are templates, made once and never run in; each
# tree runs in copies of its own, so that two checkouts' tests never share a
# registry, a TEMP folder or a server.
TEMPLATE=$CACHE/wineprefix
TEMPLATE_X86=$CACHE/wineprefix-x86
PREFIX=$ROOT/build/wine/x64
PREFIX_X86=$ROOT/build/wine/x86
export WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# qemu-i386 (7.2) gives a 32-bit program 4 GB and does not honour the mappings
# with which 32-bit Wine reserves the upper half of it: it puts them elsewhere,
# scanning the whole space for room at each of thousands of probes, a minute
# of CPU per 32-bit program. With 2 GB and 16 MB (the 2 GB of a 32-bit Windows
# program, and room above for qemu's stack) a 32-bit program starts in seconds.
export QEMU_RESERVED_VA=0x81000000
# Paths under the checkout count relative to it: clones share the cache.
export CCACHE_DIR=$CACHE/ccache CCACHE_BASEDIR=$ROOT
# The tests' precompiled headers are cached too (nothing here uses __DATE__).
export CCACHE_SLOPPINESS=pch_defines,time_macros
# A result is found by the source's own text, not by its preprocessed form:
# clang's debug information holds each source file's MD5, and a change of a
# comment alone would otherwise hand back an object with the old one.
export CCACHE_DEPEND=1
# The machine's own library folders are for its own programs, not for a
# Windows link (clang would search them).
unset LIBRARY_PATH
# Only the demo's window uses the user's display; everything else runs without one.
USER_DISPLAY=${DISPLAY:-}
unset DISPLAY WAYLAND_DISPLAY

# Commands run when dev.sh ends, in the order they were added.
EXIT_STEPS=()
at_exit() {
  EXIT_STEPS+=("$1")
  trap 'for step in "${EXIT_STEPS[@]}"; do eval "$step"; done' EXIT
}

say() { printf '== %s\n' "$*"; }

# timed TEXT COMMAND...: says what it starts, runs it, and says how long it took.
timed() {
  local text=$1 start=$SECONDS status=0
  shift
  say "$text"
  "$@" || status=$?
  if [ $status -eq 0 ]; then
    say "${text%% (*}: $((SECONDS - start)) s"
  else
    say "${text%% (*}: FAILED after $((SECONDS - start)) s"
  fi
  return $status
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Packages by what needs them: each command installs only the groups it uses,
# so the demo waits for none of the test lanes' or the kits' packages.
# clang 16 compiles and lld 16 links everything (cmake/clang-mingw.cmake),
# against MinGW-w64's headers and C runtime and GCC's C++ runtime: the
# programs link the -posix runtime, the plug-in the -win32 one. binutils'
# windres compiles the resources. The development trees compile through
# ccache, so a fresh clone builds from the cache; release trees never do.
# Each link of the plug-in ends with a Python script on Debian's pefile,
# which strips the DLL and gives it its CodeView GUID.
PKG_LLVM=(clang-16 lld-16 llvm-16)
PKG_BUILD_X64=(cmake make ccache "${PKG_LLVM[@]}" g++-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-win32
               binutils-mingw-w64-x86-64 python3-pefile)
PKG_BUILD_X86=("${PKG_LLVM[@]}" g++-mingw-w64-i686-posix g++-mingw-w64-i686-win32 binutils-mingw-w64-i686
               python3-pefile)
# 64-bit Wine alone runs the demo, the x64 lane, bench and fuzz.
PKG_WINE64=(wine64)
# The host simulator's window runs on a virtual display; Wine's own fonts draw
# its dialogs' text and title-bar buttons.
PKG_DISPLAY=(xvfb fonts-wine)
# A font with Chinese, Japanese and Korean glyphs, for a demo in one of them
# and for the pictures the setup language tests leave.
PKG_CJK=(fonts-wqy-microhei)
PKG_TESTS=(googletest)
# The symbols test reads the kits' PDB and debug file with LLVM's symbolizer
# and PDB reader: llvm-16's, which reads the DWARF 5 clang 16 writes.
PKG_TESTS+=(llvm-16)
# The x86 lane's 32-bit Wine, which runs only through qemu-i386 here.
PKG_WINE32=(wine32:i386 qemu-user)
# Release kits (setup programs, zips, Windows Installer packages); the x64
# lane's package tests build them too, in clones.
PKG_PACKAGING=(zip unzip osslsigncode openssl git msitools wixl)
# The kits' NSIS, built from Debian's source package (packaging/nsis): scons
# and zlib for makensis, the build machine's compiler and the MinGW-w64 ones
# (whichever compilers the plug-in uses), and what unpacks and patches the
# source.
PKG_NSIS=(scons zlib1g-dev g++ g++-mingw-w64-x86-64-win32 g++-mingw-w64-i686-win32 patch bzip2 xz-utils)
# The kits' third-party notices and bills of materials are made from the
# linker's map and dpkg's data by Python scripts.
PKG_PACKAGING+=(python3)
# Every PE file of a kit is checked for the hardening a security review scans
# for, with pefile; the uninstaller comes out of the setup with 7z, the
# package's plug-in with msiextract (msitools).
PKG_PACKAGING+=(python3-pefile p7zip-full)
# The proof of the tests, ./dev.sh coverage and mutate, and the analysers of
# ./dev.sh lint; quick runs of each are in the x64 lane.
PKG_PROOF=(gcovr python3 clang-tidy cppcheck)
# The tree's reaper (tools/reaper/reaper.c), which every command that starts
# Wine runs under, is built with the machine's C compiler.
PKG_REAPER=(gcc libc6-dev)

# The x64 lane checks the kits' bills of materials with the CycloneDX library
# from the npm registry: Debian's Node.js and npm, unless the machine has them
# already (this kind of machine comes with its own, which Debian's npm would
# conflict with).
need_npm() {
  command -v npm >/dev/null 2>&1 && command -v node >/dev/null 2>&1 && return 0
  timed "installing nodejs npm (once; downloading and unpacking can take minutes)" apt_install nodejs npm
}

apt_get() {
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -y -qq \
    --no-install-recommends "$@"
}

# need GROUP...: installs the missing packages of the groups PKG_GROUP, in one go.
need() {
  local group list p missing=()
  for group in "$@"; do
    list="PKG_$group[@]"
    for p in "${!list}"; do
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
    done
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  case " ${missing[*]}" in *:i386*) add_i386 ;; esac
  timed "installing ${missing[*]} (once; downloading and unpacking can take minutes)" \
    apt_install "${missing[@]}"
}

# Lists that already know the packages are used as they are; they are updated
# when apt cannot find or fetch a package with them.
apt_install() {
  if ! apt_get install "$@" >/dev/null 2>&1; then
    timed "updating apt's package lists" apt_get update
    apt_get install "$@" >/dev/null
  fi
}

add_i386() {
  dpkg --print-foreign-architectures | grep -qx i386 && return 0
  say "adding the i386 architecture (for 32-bit Wine)"
  as_root dpkg --add-architecture i386
  timed "updating apt's package lists" apt_get update
}

# 32-bit Linux programs (the 32-bit Wine loader) run only through qemu-i386 here.
register_qemu() {
  local misc=/proc/sys/fs/binfmt_misc
  [ -e "$misc/register" ] || as_root mount -t binfmt_misc binfmt_misc "$misc"
  if [ ! -e "$misc/qemu-i386" ]; then
    say "registering qemu-i386 for 32-bit programs"
    printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:F' \
      | as_root tee "$misc/register" >/dev/null
  fi
}

# Two prefixes per tree: the demo, the x64 lane, bench, fuzz, coverage and
# mutate use a 64-bit one; the x86 lane has its own, so both lanes can run at
# once without sharing a registry, a TEMP folder or a server.

# new_prefix DIR [VAR=VALUE...]: a template as wineboot makes it, in that
# environment; ready once the marker is there.
new_prefix() {
  local dir=$1
  shift
  rm -rf "$dir"
  mkdir -p "$CACHE"
  env WINEPREFIX="$dir" "$@" "$DROPWELL_REAPER" run setarch -R /usr/lib/wine/wine64 wineboot -i \
    >/dev/null 2>&1 &&
    WINEPREFIX=$dir /usr/lib/wine/wineserver -w &&
    touch "$dir/.dropwell-ready"
}

# copy_prefix SOURCE COPY: COPY a prefix of the tree's own, made from SOURCE
# unless it already is (tools/prefix/copy_prefix.sh); --current PREFIX: is it
# ready, and this Wine's?
copy_prefix() {
  sh "$ROOT/tools/prefix/copy_prefix.sh" "$@"
}

# locked TEMPLATE COMMAND...: COMMAND while holding the template's lock, to
# make it; copy_prefix.sh holds it shared while it copies the template, so
# that trees sharing a cache may start at once.
locked() {
  local template=$1
  shift
  mkdir -p "$CACHE"
  ( flock -x 9 && "$@" ) 9>"$template.lock"
}

# Wine also sets up its 32-bit side in a new prefix whenever it can start a
# 32-bit program, which is emulated by qemu-i386. The 64-bit template does
# without: a qemu told to emulate a processor it does not know cannot start
# one, here or on a machine that has not registered it yet. A template that
# another Wine set up (before an upgrade) is made again, and so are the
# trees' copies of it after it.
make_template() {
  if ! copy_prefix --current "$TEMPLATE"; then
    timed "creating the 64-bit Wine prefix $TEMPLATE, the template of each tree's (under a minute, once)" \
      new_prefix "$TEMPLATE" QEMU_CPU=none-64-bit-only
  fi
  wine_fonts "$TEMPLATE"
}

make_prefix() {
  locked "$TEMPLATE" make_template
  copy_prefix "$TEMPLATE" "$PREFIX"
}

# The x86 template, with Wine's 32-bit side, which wineboot sets up only when
# it makes a prefix. A 64-bit template made with that side (by an earlier
# dev.sh) is copied instead.
copy_x86_template() {
  ! copy_prefix --current "$TEMPLATE_X86" || return 0
  [ -e "$TEMPLATE/drive_c/windows/syswow64/kernel32.dll" ] || return 0
  timed "copying $TEMPLATE, which has Wine's 32-bit side, as the x86 template" \
    copy_prefix "$TEMPLATE" "$TEMPLATE_X86"
}

make_x86_template() {
  copy_x86_template
  ! copy_prefix --current "$TEMPLATE_X86" || return 0
  timed "creating the x86 lane's Wine prefix $TEMPLATE_X86, the template of each tree's (under a minute, once: Wine's 32-bit side runs under qemu-i386)" \
    new_prefix "$TEMPLATE_X86"
}

make_x86_prefix() {
  locked "$TEMPLATE_X86" make_x86_template
  copy_prefix "$TEMPLATE_X86" "$PREFIX_X86"
}

# Wine's dialogs and title bars name Tahoma and Marlett, which this Wine
# finds only in the prefix's own Fonts folder. The copies made before the
# fonts came are made again.
wine_fonts() {
  local fonts=$1/drive_c/windows/Fonts
  if [ ! -f "$fonts/marlett.ttf" ]; then
    mkdir -p "$fonts"
    cp /usr/share/wine/fonts/*.ttf "$fonts/"
    touch "$1/.dropwell-ready"
  fi
}

# The kits' NSIS (packaging/nsis/build.sh): built once per machine into the
# cache, beside the Wine templates and under a lock of its own, and again
# when its script or patches change. Sets MAKENSIS, which the trees' setup
# tests and package.sh use; the demo builds none.
NSIS_CACHE=$CACHE/nsis
MAKENSIS=
need_nsis() {
  local dir
  # Read once, and handed down to the dev.sh runs of the tests.
  if [ -z "${DROPWELL_NSIS_VERSION:-}" ]; then
    DROPWELL_NSIS_VERSION=$(sh "$ROOT/packaging/nsis/build.sh" --version) || return
    export DROPWELL_NSIS_VERSION
  fi
  dir=$(sh "$ROOT/packaging/nsis/build.sh" --where "$NSIS_CACHE")
  if [ ! -x "$dir/Bin/makensis" ]; then
    timed "building NSIS from Debian's source into $dir (about a minute, once)" \
      locked "$NSIS_CACHE" sh "$ROOT/packaging/nsis/build.sh" "$NSIS_CACHE"
  fi
  MAKENSIS=$dir/Bin/makensis
  export DROPWELL_MAKENSIS=$MAKENSIS
}

configure() {
  local preset=$1
  shift
  local nsis=()
  [ -z "$MAKENSIS" ] || nsis=(-DDROPWELL_MAKENSIS="$MAKENSIS")
  set -- --preset "$preset" -DDROPWELL_WINEPREFIX="$(prefix_of "$preset")" \
    -DDROPWELL_WINEPREFIX_TEMPLATE="$(template_of "$preset")" "${nsis[@]}" "$@"
  cmake "$@" >/dev/null || return
  # CMake reads a tree's toolchain file only when the tree is first
  # configured: one first configured with another, before the preset's
  # changed, keeps that one's compilers until it is made afresh.
  if toolchain_changed "$ROOT/build/$preset"; then
    say "the $preset tree was made with another toolchain file: configuring it afresh"
    cmake "$@" --fresh >/dev/null
  fi
}

toolchain_changed() {
  local tree=$1 used
  used=$(sed -n 's/^include("\(.*\)")$/\1/p' "$tree"/CMakeFiles/[0-9]*/CMakeSystem.cmake 2>/dev/null | head -n 1)
  [ -n "$used" ] && [ "$used" != "$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:FILEPATH=//p' "$tree/CMakeCache.txt")" ]
}

# first_time PRESET PROGRAM: the note for a build that compiles most of the
# tree, told by the program it makes last being absent.
first_time() {
  [ -f "$ROOT/build/$1/$2" ] || printf ' (minutes the first time: every source compiles)'
}

prefix_of() {
  case $1 in x86) printf '%s' "$PREFIX_X86" ;; *) printf '%s' "$PREFIX" ;; esac
}

template_of() {
  case $1 in x86) printf '%s' "$TEMPLATE_X86" ;; *) printf '%s' "$TEMPLATE" ;; esac
}

configure_build() {
  local preset=$1
  timed "configuring the $preset tree with its tests" configure "$preset" -DBUILD_TESTING=ON
  timed "building the $preset tree$(first_time "$preset" dropwell-tests.exe)" cmake --build --preset "$preset"
}

build_all() {
  configure_build x64
  configure_build x86
}

# Keep one server and Wine's own services up for the whole run, per prefix.
# The services inherit the output of the program that starts them, and a test
# runner reading that output would then wait for them forever: start them
# here, detached. start_wineserver [PREFIX [yield]]: with yield, the server
# and the services yield the processor as the tests do (tests/CMakeLists.txt).
start_wineserver() {
  local prefix=${1:-$PREFIX} policy=()
  [ "${2:-}" != yield ] || policy=(chrt --idle 0)
  "${policy[@]}" sh "$ROOT/tools/prefix/start_server.sh" "$prefix"  # may already run
  at_exit "WINEPREFIX='$prefix' /usr/lib/wine/wineserver -k 2>/dev/null || true"
  WINEPREFIX=$prefix "${policy[@]}" "$DROPWELL_REAPER" run setarch -R /usr/lib/wine/wine64 wineboot \
    </dev/null >/dev/null 2>&1
}

# Set by ./dev.sh test: QUICK=yes runs the tests labelled quick alone; ROUNDS
# runs of each lane.
QUICK=no
ROUNDS=1

# run_lane LANE [RUN]: the lane's tests in its own prefix, CTest's output also
# kept in the lane's log (and, of repeated runs, in one log per run); records
# the run's result, time and failed tests for the summary.
run_lane() {
  local lane=$1 run=${2:-1} start=$SECONDS status=0
  local log=$ROOT/build/$lane/lane.log of=
  [ "$ROUNDS" -eq 1 ] || of=", run $run of $ROUNDS"
  case $lane in
    x86) say "running the x86 lane$of (every 32-bit process runs under qemu-i386)" ;;
    *) say "running the $lane lane$of" ;;
  esac
  # The x64 lane's server and services serve every test but the fuzzer's
  # budgets, which run in prefixes of their own: they yield to them, as those
  # tests do (the x86 lane yields as a whole).
  local policy=
  [ "$lane" != x64 ] || policy=yield
  [ "$run" -gt 1 ] || start_wineserver "$(prefix_of "$lane")" $policy
  local only=()
  [ "$QUICK" = no ] || only=(-L quick)
  touch "$ROOT/build/$lane/lane.started"
  ctest --preset "$lane" "${only[@]}" 2>&1 | tee "$log" || status=$?
  [ "$ROUNDS" -eq 1 ] || cp "$log" "$ROOT/build/$lane/lane-run-$run.log"
  local tally
  tally=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1) || tally="no CTest summary"
  if [ $status -eq 0 ]; then
    printf '%s lane%s: passed in %d s (%s)\n' "$lane" "$of" $((SECONDS - start)) "$tally"
  else
    printf '%s lane%s: FAILED in %d s (%s)\n' "$lane" "$of" $((SECONDS - start)) "$tally"
  fi >>"$ROOT/build/$lane/lane.result"
  # CTest's own list of what failed, each under its name, with the run.
  awk -v run="$run" '/^The following tests FAILED:/ { on = 1; next }
       on && /^[ \t]+[0-9]+ - / { sub(/^[ \t]+[0-9]+ - /, ""); print "run " run ": " $0; next }
       on { on = 0 }' "$log" >>"$ROOT/build/$lane/lane.failures"
  if [ $status -ne 0 ] && ! grep -q "^run $run: " "$ROOT/build/$lane/lane.failures"; then
    echo "run $run: ctest exited with status $status, naming no failed test" >>"$ROOT/build/$lane/lane.failures"
  fi
  slowest "$lane" >"$ROOT/build/$lane/lane.slowest"
  return $status
}

# lane_runs LANE: the lane's ROUNDS runs, one after another, each to its end.
lane_runs() {
  local run failed=0
  for run in $(seq "$ROUNDS"); do
    run_lane "$1" "$run" || failed=1
  done
  return $failed
}

# slowest LANE: the lane's ten slowest tests by CTest's own times, and its ten
# slowest GoogleTest cases by GoogleTest's (the cases run a shard at a time),
# of the shards this run ran.
slowest() {
  local lane=$1
  printf 'the ten slowest tests of the %s lane (seconds):\n' "$lane"
  awk '$NF == "sec" && / Test +#[0-9]+: / {
         for (i = 1; i <= NF; i++) if ($i ~ /^#[0-9]+:$/) { print $(NF - 1), $(i + 1); break }
       }' "$ROOT/build/$lane/lane.log" | sort -rn | head -n 10 | awk '{ printf "  %8.2f  %s\n", $1, $2 }'
  local verdicts=()
  [ ! -d "$ROOT/build/$lane/gtest" ] ||
    mapfile -t verdicts < <(find "$ROOT/build/$lane/gtest" -name verdicts -newer "$ROOT/build/$lane/lane.started")
  [ ${#verdicts[@]} -gt 0 ] || return 0
  printf 'its ten slowest GoogleTest cases (seconds):\n'
  cat "${verdicts[@]}" | awk '$2 ~ /^[0-9]+$/ { print $2 / 1000, $3 }' | sort -rn | head -n 10 |
    awk '{ printf "  %8.2f  %s\n", $1, $2 }'
}

# left_out: the x64 tests --quick does not run, a group whose tests are all
# left out (x64.msi.*) as one line.
left_out() {
  local tree=$ROOT/build/x64
  awk 'FILENAME == ARGV[1] { all[$0] = 1; n = split($0, p, "."); if (n > 2) total[p[1] "." p[2]]++; next }
       { out[++k] = $0; n = split($0, p, "."); g = (n > 2) ? p[1] "." p[2] : ""; if (g != "") left[g]++; grp[k] = g }
       END {
         for (i = 1; i <= k; i++) {
           g = grp[i]
           if (g != "" && left[g] == total[g] && left[g] > 1) {
             if (!(g in said)) printf "  %s.* (%d tests)\n", g, left[g]
             said[g] = 1
           } else print "  " out[i]
         }
       }' <(ctest --test-dir "$tree" -N | sed -n 's/^ *Test *#[0-9]*: //p') \
          <(ctest --test-dir "$tree" -N -LE '^quick$' | sed -n 's/^ *Test *#[0-9]*: //p')
}

# The x86 lane, from its prefix to its tests, in the background while the x64
# lane builds and runs.
x86_lane() {
  # Only this job's own steps run when it ends, not dev.sh's.
  EXIT_STEPS=()
  trap - EXIT
  # Beside the x64 lane, whose fuzzer runs for a budget of seconds: the whole
  # lane yields to it, as that lane's other tests do.
  chrt --idle -p 0 "$BASHPID"
  # The template's emulated set-up and the build do not wait for each other.
  # The set-up takes the processor only when the x64 tree's build leaves it,
  # and the build starts once that one is done: the x64 lane, the longer
  # way, starts as early as it can, and this lane's tests run beside it.
  local prefix_job=
  if ! copy_prefix --current "$TEMPLATE_X86"; then
    (renice -n 10 -p "$BASHPID" >/dev/null && make_x86_prefix) &
    prefix_job=$!
  else
    make_x86_prefix
  fi
  local built=0
  # Only what the lane runs: the plug-in, its notices and the test program;
  # the host simulator, benchmark and fuzzer run 64-bit only.
  local note
  note=$(first_time x86 dropwell-tests.exe)
  timed "configuring the x86 tree with its tests" configure x86 -DBUILD_TESTING=ON || built=$?
  while [ ! -e "$ROOT/build/x86/x64-tree-built" ]; do sleep 1; done
  [ $built -ne 0 ] ||
    timed "building the x86 plug-in and tests$note" cmake --build --preset x86 --target dropwell-tests \
      third-party-notices || built=$?
  [ -z "$prefix_job" ] || wait "$prefix_job"
  [ $built -eq 0 ] || return $built
  lane_runs x86
}

# test_lanes LANE...: builds each tree once and runs the lanes, the x86 one in
# the background with its output in a log printed when it ends. The last
# lines give each lane's result and time, and of repeated runs every failure
# with its run.
test_lanes() {
  local x86=no lane failed=0 start=$SECONDS
  for lane in "$@"; do [ "$lane" = x86 ] && x86=yes; done
  mkdir -p "$ROOT/build/x64" "$ROOT/build/x86"
  for lane in x64 x86; do
    rm -f "$ROOT/build/$lane/lane.result" "$ROOT/build/$lane/lane.slowest" "$ROOT/build/$lane/lane.failures" \
      "$ROOT/build/$lane"/lane-run-*.log
  done
  rm -f "$ROOT/build/x86/x64-tree-built"
  local note
  note=$(first_time x64 dropwell-tests.exe)
  timed "configuring the x64 tree with its tests" configure x64 -DBUILD_TESTING=ON
  local x86_pid= x86_log=$ROOT/build/x86-lane.log
  if [ $x86 = yes ]; then
    locked "$TEMPLATE_X86" copy_x86_template
    # The x86 lane starts the 64-bit stub delivery application.
    timed "building the x64 stub delivery application" cmake --build --preset x64 --target dwl-stub
    say "x86 lane: prefix, build and tests in the background; its log, $x86_log, follows when it ends"
    # If dev.sh ends first, the reaper ends the lane.
    x86_lane >"$x86_log" 2>&1 &
    x86_pid=$!
    at_exit "WINEPREFIX='$PREFIX_X86' /usr/lib/wine/wineserver -k 2>/dev/null || true"
  fi
  local built=0
  timed "building the x64 tree$note" cmake --build --preset x64 || built=$?
  # The x86 lane's build waits for this one.
  touch "$ROOT/build/x86/x64-tree-built"
  if [ $built -eq 0 ]; then
    lane_runs x64 || failed=1
  else
    failed=1
  fi
  if [ -n "$x86_pid" ]; then
    say "waiting for the x86 lane"
    wait "$x86_pid" || failed=1
    say "x86 lane's log:"
    cat "$x86_log"
  fi
  say "test: $((SECONDS - start)) s"
  for lane in "$@"; do
    [ ! -f "$ROOT/build/$lane/lane.slowest" ] || cat "$ROOT/build/$lane/lane.slowest"
  done
  if [ "$QUICK" = yes ] && [ $built -eq 0 ]; then
    say "--quick left out these tests, which ./dev.sh test runs:"
    left_out
    say "and the x86 lane (./dev.sh test; each 32-bit process there runs under qemu-i386)"
  fi
  local result
  for lane in "$@"; do
    if [ -f "$ROOT/build/$lane/lane.result" ]; then
      while IFS= read -r result; do say "$result"; done <"$ROOT/build/$lane/lane.result"
    else
      say "$lane lane: FAILED before its tests ran (see above)"
      failed=1
    fi
    [ "$ROUNDS" -gt 1 ] || continue
    local failures=0
    [ ! -s "$ROOT/build/$lane/lane.failures" ] || failures=$(wc -l <"$ROOT/build/$lane/lane.failures")
    say "$lane lane: $(wc -l <"$ROOT/build/$lane/lane.result" 2>/dev/null || echo 0) of $ROUNDS runs made, $failures failures$([ "$failures" -eq 0 ] || echo :)"
    [ "$failures" -eq 0 ] || sed 's/^/     /' "$ROOT/build/$lane/lane.failures"
  done
  return $failed
}

# Release kits are built in trees of their own, with the real application key
# from the environment; the development trees keep the placeholder. The kit is
# the same bytes wherever and whenever it is built from one commit: its time
# is the commit's, SOURCE_DATE_EPOCH.
package_all() {
  if [ -z "${DROPWELL_APP_KEY:-}" ]; then
    echo "package: set DROPWELL_APP_KEY to the application key (40 lowercase hex digits)" >&2
    exit 1
  fi
  if [ -z "${DROPWELL_SIGN_PFX:-}${DROPWELL_SIGN_PASSWORD_FILE:-}" ]; then
    say "no signing certificate (DROPWELL_SIGN_PFX, DROPWELL_SIGN_PASSWORD_FILE): the kits are unsigned"
  elif [ -z "${DROPWELL_SIGN_PFX:-}" ] || [ -z "${DROPWELL_SIGN_PASSWORD_FILE:-}" ]; then
    echo "package: signing needs both DROPWELL_SIGN_PFX and DROPWELL_SIGN_PASSWORD_FILE" >&2
    exit 1
  else
    # Refused here too, before minutes of building: see sign.sh.
    local stamps
    stamps=$(sh "$ROOT/packaging/sign.sh" --check) || exit 1
    say "signing with the certificate in $DROPWELL_SIGN_PFX, $stamps"
  fi
  if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$ROOT" log -1 --format=%ct) || {
      echo "package: not a git checkout; set SOURCE_DATE_EPOCH to the release's time" >&2
      exit 1
    }
  fi
  export SOURCE_DATE_EPOCH
  local out=$ROOT/build/package arch failed=0
  # Only this run's files, so SHA256SUMS lists exactly the kit.
  rm -rf "$out"
  # Both release trees at once: configuring one is mostly a single process.
  for arch in x64 x86; do
    mkdir -p "$ROOT/build/release-$arch"
    release_build "$arch" >"$ROOT/build/release-$arch.log" 2>&1 &
  done
  for arch in x64 x86; do
    wait -n || failed=1
  done
  cat "$ROOT/build/release-x64.log" "$ROOT/build/release-x86.log"
  [ $failed -eq 0 ] || exit 1
  # A kit is whole or absent: a signature refused on the second architecture
  # must not leave the first's kit to be published.
  for arch in x64 x86; do
    sh "$ROOT/packaging/package.sh" "$arch" "$ROOT/build/release-$arch" "$out" || { rm -rf "$out"; exit 1; }
  done
  (cd "$out" && export LC_ALL=C && sha256sum -- DropwellSend-* >SHA256SUMS)
  ls -l "$out"
}

release_build() {
  local arch=$1 triple
  case $arch in x64) triple=x86_64-w64-mingw32 ;; x86) triple=i686-w64-mingw32 ;; esac
  cmake -S "$ROOT" -B "$ROOT/build/release-$arch" --toolchain "$ROOT/cmake/toolchain-$triple.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF -DDROPWELL_APP_KEY="$DROPWELL_APP_KEY" >/dev/null &&
    cmake --build "$ROOT/build/release-$arch" --target DropwellSend DropwellSend-symbols -j 2
}

# A Windows path to a file of this machine, through Wine's Z: drive.
win_path() {
  local path=$1
  printf 'Z:%s' "${path//\//\\}"
}

# The 64-bit build only: a 32-bit process is emulated here. The window
# shows on the user's display, or on a virtual one made for the demo.
run_demo() {
  local build=$ROOT/build/x64
  local scratch=$build/demo
  # The user's display language is Wine's locale (de-DE: de_DE.UTF-8); Wine
  # draws Chinese, Japanese and Korean only with a font that has them.
  local scripted=0 scale=1 locale=()
  while [ $# -gt 0 ]; do
    case $1 in
      --scripted) scripted=1 ;;
      --language) [ $# -ge 2 ] || { echo "demo: --language needs a tag, e.g. de-DE" >&2; return 2; }
                  locale=(LC_ALL="${2/-/_}.UTF-8"); shift ;;
      --scale) [ $# -ge 2 ] || { echo "demo: --scale needs a number, e.g. 2" >&2; return 2; }
               scale=$2; shift ;;
      *) echo "demo: unknown option $1" >&2; return 2 ;;
    esac
    shift
  done
  case ${locale[0]:-} in
    LC_ALL=ja*|LC_ALL=zh*|LC_ALL=ko*) need CJK ;;
  esac
  start_wineserver
  # The session saves into the drawing: it works on a copy of the sample.
  rm -rf "$scratch"
  mkdir -p "$scratch"
  cp "$ROOT/tools/hostsim/sample/Harbour poster.cdr" "$scratch/"
  local session=(--delivery "$(win_path "$build/dwl-stub.exe")"
                 --drawing "$(win_path "$scratch/Harbour poster.cdr")" --changed --answer ok)
  local code=0
  if [ $scripted = 1 ]; then
    say "host simulator: a changed drawing, saved and sent through the stub delivery application"
    env "${locale[@]}" "$build/wine-run" "$build/hostsim.exe" "${session[@]}" || code=$?
    return $code
  fi
  session+=(--window --pictures "$(win_path "$scratch")" --scale "$scale")
  if [ -n "$USER_DISPLAY" ]; then
    say "host simulator in a window on $USER_DISPLAY: a changed drawing, saved and sent"
    DISPLAY=$USER_DISPLAY env "${locale[@]}" "$build/wine-run-display" "$build/hostsim.exe" "${session[@]}" ||
      code=$?
  else
    say "host simulator in a window on a virtual display: a changed drawing, saved and sent"
    HOSTSIM_SCREEN=$((1280 * scale))x$((800 * scale)) \
      sh "$ROOT/tools/hostsim/with_display.sh" env "${locale[@]}" "$build/wine-run-display" "$build/hostsim.exe" \
      "${session[@]}" || code=$?
  fi
  say "pictures of the session, in order:"
  ls -1 "$scratch"/*.png 2>/dev/null || echo "(none)"
  return $code
}

# The performance table from the 64-bit build; the x86 plug-in is only built,
# for its size (a 32-bit program would be emulated by qemu here).
run_bench() {
  timed "configuring the x64 tree" configure x64 -DBUILD_TESTING=ON
  timed "building the x64 benchmark" cmake --build --preset x64 --target bench
  timed "configuring the x86 tree" configure x86 -DBUILD_TESTING=ON
  timed "building the x86 plug-in" cmake --build --preset x86 --target DropwellSend
  local x86_cpg="$ROOT/build/x86/DropwellSend.cpg"
  start_wineserver
  say "bench (x64)"
  "$ROOT/build/x64/wine-run" "$ROOT/build/x64/bench.exe" --x86-cpg "$(win_path "$x86_cpg")" "$@"
}

# The host-protocol fuzzer, in the 64-bit build. Its last line is the summary;
# its exit code is 0 only when no sequence broke a rule.
run_fuzz() {
  timed "configuring the x64 tree" configure x64 -DBUILD_TESTING=ON
  timed "building the x64 fuzzer" cmake --build --preset x64 --target fuzz
  start_wineserver
  "$ROOT/build/x64/wine-run" "$ROOT/build/x64/fuzz.exe" "$@"
}

# Coverage of the plug-in's own code by the 64-bit suite, in a build and a
# copy of the tree's prefix of its own.
run_coverage() {
  bash "$ROOT/tools/coverage/coverage.sh" "$ROOT/build/coverage" "$PREFIX"
}

# Mutation testing: each mutant rebuilt in build/mutate and met by the 64-bit
# suite, each worker in a copy of the template of its own. Resumable: a second
# run goes on where the first stopped. --arch x86: the mutants the x64 build
# could not tell, met by the x86 build and suite, from the x86 template; its
# tests start the 64-bit stub.
run_mutate() {
  local arch=x64 prev= a
  for a in "$@"; do
    [ "$prev" != --arch ] || arch=$a
    case $a in --arch=*) arch=${a#--arch=} ;; esac
    prev=$a
  done
  # Each worker runs in a copy of the template of its own.
  if [ "$arch" != x86 ]; then
    python3 "$ROOT/tools/mutate/mutate.py" --prefix "$TEMPLATE" "$@"
    return
  fi
  need BUILD_X86 WINE32
  register_qemu
  make_x86_prefix
  timed "configuring the x64 tree" configure x64 -DBUILD_TESTING=ON
  timed "building the x64 stub delivery application" cmake --build --preset x64 --target dwl-stub
  python3 "$ROOT/tools/mutate/mutate.py" --prefix "$TEMPLATE_X86" --stub "$ROOT/build/x64/dwl-stub.exe" "$@"
}

# Static analysis of the plug-in's own code with each architecture's compiler
# command lines, which a configured tree has; nothing is built. The x86
# plug-in's are its own tree's, which the x86 tree configures.
run_lint() {
  timed "configuring the x64 tree" configure x64 -DBUILD_TESTING=ON
  timed "configuring the x86 tree" configure x86 -DBUILD_TESTING=ON
  python3 "$ROOT/tools/lint/lint.py" --build "$ROOT/build/x64" --build "$ROOT/build/x86/plugin-tree" "$@"
}

# Only what the demo plays: the 64-bit plug-in, the host simulator and the stub
# delivery application. A new tree leaves out the tests (and GoogleTest); one
# that has them keeps them.
build_demo() {
  local tests=()
  [ -f "$ROOT/build/x64/CMakeCache.txt" ] || tests=(-DBUILD_TESTING=OFF)
  timed "configuring the x64 tree" configure x64 "${tests[@]}"
  timed "building the x64 plug-in, host simulator and stub delivery application$(first_time x64 hostsim.exe)" \
    cmake --build --preset x64 --target hostsim
}

# The commands that start Wine run under the tree's reaper, which dev.sh
# builds first: the number of a finished Wine program stays taken until its
# Wine server, which signals that number once more, is done with it, and what
# dev.sh leaves running ends with it (tools/reaper/reaper.c). Wine programs
# start through "$DROPWELL_REAPER run", which leaves their numbers to it.
REAPER=$ROOT/build/reaper/reaper
under_reaper() {
  [ -z "${DROPWELL_REAPER:-}" ] || return 0
  need REAPER
  if [ ! "$REAPER" -nt "$ROOT/tools/reaper/reaper.c" ]; then
    mkdir -p "${REAPER%/*}"
    gcc -O2 -Wall -Wextra -Werror -o "$REAPER.$$" "$ROOT/tools/reaper/reaper.c"
    mv -f "$REAPER.$$" "$REAPER"
  fi
  export DROPWELL_REAPER=$REAPER
  exec "$REAPER" hold bash "$ROOT/dev.sh" "$@"
}

cmd=${1:-test}
shift || true
case "$cmd" in
  demo | build | test | bench | fuzz | coverage | mutate) under_reaper "$cmd" "$@" ;;
esac
case "$cmd" in
  demo)
    need BUILD_X64 WINE64 DISPLAY
    make_prefix
    build_demo
    run_demo "$@"
    ;;
  build)
    need BUILD_X64 BUILD_X86 WINE64 DISPLAY TESTS PACKAGING NSIS PROOF WINE32
    need_nsis
    make_prefix
    register_qemu
    make_x86_prefix
    build_all
    ;;
  test)
    lanes=(x64 x86)
    groups=(BUILD_X64 BUILD_X86 WINE64 DISPLAY CJK TESTS PACKAGING NSIS PROOF WINE32)
    while [ $# -gt 0 ]; do
      case $1 in
        --x64) lanes=(x64) ;;
        # The x86 lane's every 32-bit process is emulated: it takes longer
        # than the whole quick run, for code that differs from the x64
        # build's in very few lines.
        --quick) lanes=(x64) QUICK=yes ;;
        --repeat)
          [ $# -ge 2 ] && [ "$2" -ge 1 ] 2>/dev/null || { echo "test: --repeat needs a number of runs, e.g. 10" >&2; exit 2; }
          ROUNDS=$2; shift ;;
        *) echo "test: unknown option $1" >&2; exit 2 ;;
      esac
      shift
    done
    [ ${#lanes[@]} -eq 2 ] || unset 'groups[-1]'
    need "${groups[@]}"
    need_npm
    # The quick run runs no setup.
    [ "$QUICK" = yes ] || need_nsis
    make_prefix
    [ ${#lanes[@]} -eq 1 ] || register_qemu
    test_lanes "${lanes[@]}"
    ;;
  package)
    # Nothing in a kit runs under Wine: compilers and packaging tools suffice.
    need BUILD_X64 BUILD_X86 PACKAGING NSIS
    need_nsis
    package_all
    ;;
  bench)
    need BUILD_X64 BUILD_X86 WINE64 TESTS
    make_prefix
    run_bench "$@"
    ;;
  fuzz)
    need BUILD_X64 WINE64 TESTS
    make_prefix
    run_fuzz "$@"
    ;;
  coverage)
    need BUILD_X64 WINE64 TESTS PROOF
    make_prefix
    run_coverage
    ;;
  mutate)
    need BUILD_X64 WINE64 TESTS PROOF
    make_prefix
    run_mutate "$@"
    ;;
  lint)
    need BUILD_X64 BUILD_X86 TESTS PROOF
    run_lint "$@"
    ;;
  *)
    echo "usage: $0 {demo [--scripted] [--language TAG] [--scale N]|test [--x64 | --quick] [--repeat N]|build|package|bench [--events]|fuzz [--seed N] [--sequences N | --minutes M]|coverage|mutate [--file F] [--since REV] [--arch x86] [--list] [--jobs N]|lint [FILE...]}" >&2
    exit 2
    ;;
esac
