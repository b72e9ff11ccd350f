#!/usr/bin/env bash
# Sets up a Debian machine, builds the plug-in for x86 and x64, and runs it.
#   ./dev.sh demo             build and play one user session in the host simulator
#   ./dev.sh build            install what is missing, build both architectures
#   ./dev.sh test [--x64]     build and run every test (--x64: skip the slow x86 lane)
#   ./dev.sh package          zip and installer per architecture
#   ./dev.sh bench            performance table (64-bit)
#   ./dev.sh fuzz [--seed N] [--sequences N | --minutes M]
#                             host-protocol fuzzer (64-bit); --seed alone replays one sequence
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
CACHE=${DROPWELL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/dropwell-send}
PREFIX=$CACHE/wineprefix
export WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

say() { printf '== %s\n' "$*"; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The -posix compilers build everything; the plug-in links the -win32 runtime.
PACKAGES=(cmake make g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
          g++-mingw-w64-i686-win32 g++-mingw-w64-x86-64-win32
          binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 googletest
          wine wine64 wine32:i386 qemu-user nsis zip)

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
  trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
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
# from the environment; the development trees keep the placeholder.
package_all() {
  if [ -z "${DROPWELL_APP_KEY:-}" ]; then
    echo "package: set DROPWELL_APP_KEY to the application key (40 lowercase hex digits)" >&2
    exit 1
  fi
  local arch triple
  for arch in x64 x86; do
    case $arch in x64) triple=x86_64-w64-mingw32 ;; x86) triple=i686-w64-mingw32 ;; esac
    cmake -S "$ROOT" -B "$ROOT/build/release-$arch" --toolchain "$ROOT/cmake/toolchain-$triple.cmake" \
      -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF -DDROPWELL_APP_KEY="$DROPWELL_APP_KEY" >/dev/null
    cmake --build "$ROOT/build/release-$arch" --target DropwellSend -j 2
    sh "$ROOT/packaging/package.sh" "$arch" "$ROOT/build/release-$arch" "$ROOT/build/package"
  done
  ls -l "$ROOT/build/package"
}

# A Windows path to a file of this machine, through Wine's Z: drive.
win_path() {
  local path=$1
  printf 'Z:%s' "${path//\//\\}"
}

# The 64-bit build only: a 32-bit process costs a minute here.
run_demo() {
  local build=$ROOT/build/x64
  local scratch=$build/demo
  start_wineserver
  # The session saves into the drawing: it works on a copy of the sample.
  rm -rf "$scratch"
  mkdir -p "$scratch"
  cp "$ROOT/tools/hostsim/sample/Harbour poster.cdr" "$scratch/"
  say "host simulator: a changed drawing, saved and sent through the stub delivery application"
  local code=0
  "$build/wine-run" "$build/hostsim.exe" \
    --delivery "$(win_path "$build/dwl-stub.exe")" \
    --drawing "$(win_path "$scratch/Harbour poster.cdr")" \
    --changed --answer ok || code=$?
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
  "$ROOT/build/x64/wine-run" "$ROOT/build/x64/bench.exe" --x86-cpg "$(win_path "$x86_cpg")"
}

# The host-protocol fuzzer, in the 64-bit build. Its last line is the summary;
# its exit code is 0 only when no sequence broke a rule.
run_fuzz() {
  configure_build x64
  start_wineserver
  "$ROOT/build/x64/wine-run" "$ROOT/build/x64/fuzz.exe" "$@"
}

cmd=${1:-test}
shift || true
case "$cmd" in
  demo)
    setup
    configure_build x64
    run_demo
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
    setup
    package_all
    ;;
  bench)
    setup
    run_bench
    ;;
  fuzz)
    setup
    run_fuzz "$@"
    ;;
  *)
    echo "usage: $0 {demo|test [--x64]|build|package|bench|fuzz [--seed N] [--sequences N | --minutes M]}" >&2
    exit 2
    ;;
esac
