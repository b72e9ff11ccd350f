#!/usr/bin/env bash
# Sets up a Debian machine, builds the plug-in for x86 and x64, and runs it.
#   ./dev.sh demo [--scripted] [--language TAG] [--scale N]
#                             build and play one user session in the host simulator:
#                             in a real window (on a virtual display without DISPLAY),
#                             or --scripted without one; --language de-DE: the user's
#                             display language; --scale 2: the window at 200%
#   ./dev.sh build            install what is missing, build both architectures
#   ./dev.sh test [--x64]     build and run every test (--x64: skip the slow x86 lane)
#   ./dev.sh package          zip and installer per architecture
#   ./dev.sh bench [--events] performance table (64-bit); --events: the event table alone
#   ./dev.sh fuzz [--seed N] [--sequences N | --minutes M]
#                             host-protocol fuzzer (64-bit); --seed alone replays one sequence
#   ./dev.sh coverage         line and branch coverage of host/, send/, plugin/ (64-bit)
#   ./dev.sh mutate [--file F] [--list]
#                             mutation testing of host/, send/, plugin/ (64-bit; long)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
CACHE=${DROPWELL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/dropwell-send}
PREFIX=$CACHE/wineprefix
export WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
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

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The -posix compilers build everything; the plug-in links the -win32 runtime.
# The host simulator's window runs on a virtual display; Wine's own fonts draw
# its dialogs' text and title-bar buttons.
PACKAGES=(cmake make g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
          g++-mingw-w64-i686-win32 g++-mingw-w64-x86-64-win32
          binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 googletest
          wine wine64 wine32:i386 qemu-user nsis zip unzip osslsigncode openssl git
          xvfb fonts-wine msitools wixl gcovr python3)

install_packages() {
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    say "adding the i386 architecture"
    as_root dpkg --add-architecture i386
    as_root apt-get update -qq
  fi
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    say "installing ${missing[*]}"
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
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

# One prefix for both lanes, made once: making one costs minutes here.
make_prefix() {
  if [ ! -f "$PREFIX/.dropwell-ready" ]; then
    say "creating the Wine prefix $PREFIX (a few minutes, once)"
    rm -rf "$PREFIX"
    mkdir -p "$CACHE"
    /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
    /usr/lib/wine/wineserver -w
    touch "$PREFIX/.dropwell-ready"
  fi
  # Wine's dialogs and title bars name Tahoma and Marlett, which this Wine
  # finds only in the prefix's own Fonts folder.
  local fonts=$PREFIX/drive_c/windows/Fonts
  if [ ! -f "$fonts/marlett.ttf" ]; then
    mkdir -p "$fonts"
    cp /usr/share/wine/fonts/*.ttf "$fonts/"
  fi
}

setup() {
  install_packages
  register_qemu
  make_prefix
}

configure_build() {
  local preset=$1
  cmake --preset "$preset" -DBUILD_TESTING=ON -DDROPWELL_WINEPREFIX="$PREFIX" >/dev/null
  cmake --build --preset "$preset"
}

build_all() {
  # x64 first: the x86 lane starts the 64-bit stub delivery application.
  configure_build x64
  configure_build x86
}

# Keep one server and Wine's own services up for the whole run. The services
# inherit the output of the program that starts them, and a test runner reading
# that output would then wait for them forever: start them here, detached.
start_wineserver() {
  /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 || true  # may already run
  at_exit '/usr/lib/wine/wineserver -k 2>/dev/null || true'
  /usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1
}

run_tests() {
  local lanes=(x64 x86)
  [ "${1:-}" = "--x64" ] && lanes=(x64)
  start_wineserver
  local failed=0 start
  for lane in "${lanes[@]}"; do
    say "running the $lane lane"
    start=$SECONDS
    ctest --preset "$lane" || failed=1
    say "$lane lane: $((SECONDS - start)) s"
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
    say "signing with the certificate in $DROPWELL_SIGN_PFX"
  fi
  if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$ROOT" log -1 --format=%ct) || {
      echo "package: not a git checkout; set SOURCE_DATE_EPOCH to the release's time" >&2
      exit 1
    }
  fi
  export SOURCE_DATE_EPOCH
  local out=$ROOT/build/package arch triple
  # Only this run's files, so SHA256SUMS lists exactly the kit.
  rm -rf "$out"
  for arch in x64 x86; do
    case $arch in x64) triple=x86_64-w64-mingw32 ;; x86) triple=i686-w64-mingw32 ;; esac
    cmake -S "$ROOT" -B "$ROOT/build/release-$arch" --toolchain "$ROOT/cmake/toolchain-$triple.cmake" \
      -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF -DDROPWELL_APP_KEY="$DROPWELL_APP_KEY" >/dev/null
    cmake --build "$ROOT/build/release-$arch" --target DropwellSend -j 2
    sh "$ROOT/packaging/package.sh" "$arch" "$ROOT/build/release-$arch" "$out"
  done
  (cd "$out" && export LC_ALL=C && sha256sum -- DropwellSend-* >SHA256SUMS)
  ls -l "$out"
}

# A Windows path to a file of this machine, through Wine's Z: drive.
win_path() {
  local path=$1
  printf 'Z:%s' "${path//\//\\}"
}

# The 64-bit build only: a 32-bit process costs a minute here. The window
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
    LC_ALL=ja*|LC_ALL=zh*|LC_ALL=ko*)
      if ! dpkg-query -W -f='${Status}' fonts-wqy-microhei 2>/dev/null | grep -q "ok installed"; then
        say "installing fonts-wqy-microhei for Chinese, Japanese and Korean text"
        DEBIAN_FRONTEND=noninteractive as_root apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
          --no-install-recommends fonts-wqy-microhei >/dev/null
      fi ;;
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
# for its size (a 32-bit program would cost a minute under qemu here).
run_bench() {
  configure_build x64
  cmake --preset x86 -DBUILD_TESTING=ON -DDROPWELL_WINEPREFIX="$PREFIX" >/dev/null
  cmake --build --preset x86 --target DropwellSend
  local x86_cpg="$ROOT/build/x86/DropwellSend.cpg"
  start_wineserver
  say "bench (x64)"
  "$ROOT/build/x64/wine-run" "$ROOT/build/x64/bench.exe" --x86-cpg "$(win_path "$x86_cpg")" "$@"
}

# The host-protocol fuzzer, in the 64-bit build. Its last line is the summary;
# its exit code is 0 only when no sequence broke a rule.
run_fuzz() {
  configure_build x64
  start_wineserver
  "$ROOT/build/x64/wine-run" "$ROOT/build/x64/fuzz.exe" "$@"
}

# Coverage of the plug-in's own code by the 64-bit suite, in a build of its own.
run_coverage() {
  start_wineserver
  bash "$ROOT/tools/coverage/coverage.sh" "$ROOT/build/coverage" "$PREFIX"
}

# Mutation testing: each mutant rebuilt in build/mutate and met by the 64-bit
# suite. Resumable: a second run goes on where the first stopped.
run_mutate() {
  start_wineserver
  python3 "$ROOT/tools/mutate/mutate.py" --prefix "$PREFIX" "$@"
}

cmd=${1:-test}
shift || true
case "$cmd" in
  demo)
    setup
    configure_build x64
    run_demo "$@"
    ;;
  build)
    setup
    build_all
    ;;
  test)
    setup
    if [ "${1:-}" = "--x64" ]; then configure_build x64; else build_all; fi
    run_tests "$@"
    ;;
  package)
    # Nothing in a kit runs under Wine: the packages are enough.
    install_packages
    package_all
    ;;
  bench)
    setup
    run_bench "$@"
    ;;
  fuzz)
    setup
    run_fuzz "$@"
    ;;
  coverage)
    setup
    run_coverage
    ;;
  mutate)
    setup
    run_mutate "$@"
    ;;
  *)
    echo "usage: $0 {demo [--scripted] [--language TAG] [--scale N]|test [--x64]|build|package|bench [--events]|fuzz [--seed N] [--sequences N | --minutes M]|coverage|mutate [--file F] [--list]}" >&2
    exit 2
    ;;
esac
