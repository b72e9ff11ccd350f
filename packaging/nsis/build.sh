#!/bin/sh
# The kits' NSIS, built from Debian's source package: makensis, the Unicode
# stubs of every compressor and the System plug-in, for x86 and x64, with
# relocations in the stubs so that ASLR can move a setup and its uninstaller.
# Debian's patches are applied but the one that links the stubs without
# relocations, then the patches in this folder (each says why).
#   build.sh --where DIR   the folder the build is (or would be) in:
#                          DIR/VERSION-DIGEST, DIGEST of this script and
#                          the patches, so that a change to either builds
#                          anew; makensis is its Bin/makensis, and knows
#                          the folder: it stays where it was built
#   build.sh --version     the nsis source version it builds
#   build.sh DIR           builds it there unless it is there already
# The caller holds DIR's lock (dev.sh): the folder appears whole, by a
# rename, once everything in it is built. The source comes from the
# machine's Debian mirror through an APT configuration of its own, in
# DIR/apt: the machine's own sources, lists and packages stay as they are.
set -eu

# Debian's source package of the version the machine's package lists name
# for nsis (its binary package's candidate): machines that see the same
# archive build the same bytes, and a Debian update of nsis builds anew.
# DROPWELL_NSIS_VERSION: that version as the caller read it already (dev.sh,
# once per run: apt-cache takes half a second of a processor each time).
VERSION=${DROPWELL_NSIS_VERSION:-$(LC_ALL=C apt-cache policy nsis 2>/dev/null | sed -n 's/^ *Candidate: //p')}
UPSTREAM=${VERSION#*:}
UPSTREAM=${UPSTREAM%-*}
# Links the stubs with --disable-reloc-section, since makensis broke
# relocatable stubs, which resource-editor-moves-directories.patch mends.
WITHOUT=Disable_stub_relocations.patch
# Each stub and plug-in: a CodeView record (its GUID a hash of the image,
# the same for the same bytes), no link time in the header (SOURCE_DATE_EPOCH
# is set after the link), and Windows 7 SP1 as the oldest Windows (one line:
# scons puts them into shell commands).
W32_LINKFLAGS="-Wl,--build-id -Wl,--no-insert-timestamp -Wl,--major-os-version,6 -Wl,--minor-os-version,1"
W32_LINKFLAGS="$W32_LINKFLAGS -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,1"
# makensis hardened as Debian's build hardens it (one line each: scons puts
# them into shell commands).
HOST_CCFLAGS="-fstack-protector-strong -fstack-clash-protection -fcf-protection -Wformat -Werror=format-security"
HOST_CCFLAGS="$HOST_CCFLAGS -D_FORTIFY_SOURCE=2"
HOST_LINKFLAGS="-Wl,-z,relro -Wl,-z,now"

here=$(cd "$(dirname "$0")" && pwd)
say() { printf '== %s\n' "$*"; }
fail() { printf 'nsis/build.sh: %s\n' "$*" >&2; exit 1; }

# timed TEXT COMMAND...: as dev.sh's steps, what starts and how long it took.
timed() {
  _text=$1 _start=$(date +%s)
  shift
  say "$_text"
  "$@" || { say "$_text: FAILED after $(($(date +%s) - _start)) s"; return 1; }
  say "$_text: $(($(date +%s) - _start)) s"
}

where() {
  digest=$(cat "$here/build.sh" "$here"/*.patch | sha256sum | cut -c1-16)
  printf '%s/%s-%s' "$1" "$VERSION" "$digest"
}

case $VERSION in
  '' | '(none)') fail "apt knows no nsis package on this machine: run apt-get update" ;;
esac

case ${1:-} in
  --version) [ $# -eq 1 ] || fail "usage: build.sh --version"; printf '%s\n' "$VERSION"; exit 0 ;;
  --where) [ $# -eq 2 ] || fail "usage: build.sh --where DIR"; where "$2"; exit 0 ;;
  '' | -*) fail "usage: build.sh [--where] DIR" ;;
esac
root=$1
mkdir -p "$root"
root=$(cd "$root" && pwd)
dest=$(where "$root")
[ ! -x "$dest/Bin/makensis" ] || exit 0

work=$root/work
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# apt_own apt-get|apt-cache ARGS...: with this folder's sources, lists and
# (empty) package status; as the user it runs as, so no sandbox user needs
# to write here.
apt_own() {
  _tool=$1
  shift
  "$_tool" -q -o Dir::State="$root/apt/state" -o Dir::State::lists="$root/apt/lists" \
    -o Dir::State::status="$root/apt/status" -o Dir::Etc::sourcelist="$root/apt/sources.list" \
    -o Dir::Etc::sourceparts=- -o Dir::Cache="$root/apt/cache" -o Dir::Cache::pkgcache= \
    -o Dir::Cache::srcpkgcache= -o APT::Sandbox::User="$(id -un)" "$@"
}

# The source lines of the Debian archives the machine installs from.
sources() {
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Identifier: Packages' 'Origin: Debian' |
    sort -u | sed 's/^/deb-src /'
}

has_version() {
  apt_own apt-cache showsrc nsis 2>/dev/null | grep -qxF "Version: $VERSION"
}

fetch() {
  mkdir -p "$root/apt/state" "$root/apt/lists/partial" "$root/apt/cache/archives/partial"
  : >"$root/apt/status"
  sources >"$root/apt/sources.list.new"
  [ -s "$root/apt/sources.list.new" ] ||
    fail "apt knows no Debian archive on this machine (apt-get indextargets): run apt-get update"
  mv "$root/apt/sources.list.new" "$root/apt/sources.list"
  # Lists that have the version are used as they are.
  if ! has_version; then
    apt_own apt-get update >"$work/apt-update.log" 2>&1 || fail "apt-get update failed: $(cat "$work/apt-update.log")"
  fi
  has_version ||
    fail "Debian's mirror serves no source of nsis $VERSION, which this machine's package lists name: run apt-get update"
  # apt checks each file against the mirror's signed index.
  (cd "$work" && apt_own apt-get source --download-only "nsis=$VERSION" >"$work/apt-source.log" 2>&1) ||
    fail "apt-get source failed: $(cat "$work/apt-source.log")"
}

unpack() {
  mkdir "$work/src"
  tar -xf "$work"/nsis_*.orig.tar.* -C "$work/src"
  src=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d)
  tar -xf "$work/nsis_${VERSION#*:}.debian.tar."* -C "$src"
  grep -qx "$WITHOUT" "$src/debian/patches/series" ||
    fail "Debian's nsis $VERSION has no $WITHOUT: check what its patches do to the stubs' relocations"
  for patch in $(grep -v '^#' "$src/debian/patches/series"); do
    [ "$patch" = "$WITHOUT" ] && continue
    patch -d "$src" -p1 -s --no-backup-if-mismatch <"$src/debian/patches/$patch" || fail "Debian's $patch does not apply"
  done
  for patch in "$here"/*.patch; do
    patch -d "$src" -p1 -s --no-backup-if-mismatch <"$patch" || fail "$(basename "$patch") does not apply"
  done
}

# scons_build ARGS...: makensis knows its data by the folder it is built for
# (as Debian's does: the one it would find by itself is the folder of the
# program named by $_, which a script does not always set), and everything
# is put under $out first; the time of Debian's last changelog entry in
# every image.
scons_build() {
  (cd "$src" && scons -Q -j "$(nproc)" VERSION="$UPSTREAM" VER_MAJOR="${UPSTREAM%%.*}" VER_MINOR="${UPSTREAM#*.}" VER_REVISION=0 \
    PREFIX="$dest" PREFIX_BIN="$dest/Bin" PREFIX_CONF="$dest" PREFIX_DATA="$dest" PREFIX_DEST="$out" \
    SKIPDOC=all SOURCE_DATE_EPOCH="$epoch" "$@") >>"$work/scons.log" 2>&1 ||
    fail "scons failed: $(tail -n 30 "$work/scons.log")"
}

build_makensis() {
  scons_build SKIPSTUBS=all SKIPPLUGINS=all SKIPUTILS=all APPEND_CCFLAGS="$HOST_CCFLAGS" \
    APPEND_LINKFLAGS="$HOST_LINKFLAGS" install-compiler install-conf install-data
}

# build_windows ARCH TRIPLE [TARGET...]: the Unicode stubs and System plug-in,
# by name (the x86 build would make the ANSI ones too, which no kit uses),
# and the targets given.
build_windows() {
  arch=$1 triple=$2
  shift 2
  targets="$out$dest/Stubs/uninst $out$dest/Plugins/$arch-unicode/System.dll"
  for stub in zlib bzip2 lzma; do
    targets="$targets $out$dest/Stubs/$stub-$arch-unicode $out$dest/Stubs/${stub}_solid-$arch-unicode"
  done
  # shellcheck disable=SC2086
  scons_build TARGET_ARCH="$arch" XGCC_W32_PREFIX="$triple-" APPEND_W32_LINKFLAGS="$W32_LINKFLAGS" \
    SKIPUTILS="Library/RegTool,MakeLangId,Makensisw,NSIS Menu,SubStart,VPatch/Source/GenPat,zip2exe" $targets "$@"
}

# What makensis reads for the Modern UI besides its own data: the dialogs of
# the user interfaces, which it copies into a setup's resources, and the
# headers of plug-ins the Modern UI includes.
contrib() {
  for ui in default modern modern_headerbmp modern_headerbmpr modern_nodesc modern_smalldesc sdbarker_tiny; do
    printf '%s ' "$out$dest/Contrib/UIs/$ui.exe"
  done
  printf '%s ' "$out$dest/Include/nsDialogs.nsh" "$out$dest/Include/InstallOptions.nsh"
}

timed "fetching Debian's nsis $VERSION source" fetch
unpack
epoch=$(date -d "$(sed -n 's/^ -- .*>  //p' "$src/debian/changelog" | head -n 1)" +%s)
out=$work/out
timed "building makensis" build_makensis
timed "building the x64 stubs and System plug-in" build_windows amd64 x86_64-w64-mingw32
# shellcheck disable=SC2046
timed "building the x86 stubs, System plug-in and user interfaces" build_windows x86 i686-w64-mingw32 $(contrib)
printf 'nsis %s from Debian, with its patches but %s, and these: %s\n' "$VERSION" "$WITHOUT" \
  "$(cd "$here" && ls -- *.patch | tr '\n' ' ')" >"$out$dest/SOURCE"
rm -rf "$dest"
mv "$out$dest" "$dest"
