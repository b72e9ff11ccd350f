#!/bin/sh
# Makes the release kit of one build:
#   OUT_DIR/DropwellSend-VERSION-ARCH.zip        (DropwellSend.cpg, DwlApp.ico,
#                                                 THIRD-PARTY-NOTICES.txt, INSTALL.txt)
#   OUT_DIR/DropwellSend-VERSION-ARCH-setup.exe  (NSIS installer, by the makensis
#                                                 DROPWELL_MAKENSIS names)
#   OUT_DIR/DropwellSend-VERSION-ARCH.msi        (Windows Installer package, msi.sh)
#   OUT_DIR/DropwellSend-VERSION-ARCH.cdx.json   (bill of materials, CycloneDX 1.5)
#   OUT_DIR/DropwellSend-VERSION-ARCH.pdb        (the plug-in's symbols: PDB, and
#   OUT_DIR/DropwellSend-VERSION-ARCH.debug       DWARF for file and line)
# The notices and the bill of materials are made from the build's linker map
# (notices.py, sbom.py). Every Windows binary of the kit must pass the
# hardening check (check_hardening.py) before the kit lands.
# Refuses a build made with the development application key.
# Signs the plug-in, the uninstaller, the setup and the package when
# DROPWELL_SIGN_PFX and DROPWELL_SIGN_PASSWORD_FILE are set (see sign.sh).
# The same build gives the same bytes: every file in the kit carries the time
# SOURCE_DATE_EPOCH (by default the last commit's), and the zip its files in a
# fixed order, without owners or extra times.
set -eu

usage() {
  echo "usage: package.sh x86|x64 BUILD_DIR OUT_DIR" >&2
  exit 1
}
fail() {
  echo "package.sh: $*" >&2
  exit 1
}

[ $# -eq 3 ] || usage
arch=$1
build=$2
out=$3
case $arch in x86 | x64) ;; *) usage ;; esac

here=$(cd "$(dirname "$0")" && pwd)
cache=$build/CMakeCache.txt
cpg=$build/DropwellSend.cpg
[ -f "$cache" ] || fail "$cache not found: BUILD_DIR must be a configured build directory"
[ -f "$cpg" ] || fail "$cpg not found: build the DropwellSend target first"
for tool in zip od touch wixl msibuild python3 dpkg-query 7z msiextract; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed"
done

# The key itself is never echoed, only judged.
key_line=$(grep '^DROPWELL_APP_KEY:STRING=' "$cache" || true)
[ -n "$key_line" ] || fail "$cache has no DROPWELL_APP_KEY"
case ${key_line#*=} in
  0000000000000000000000000000000000000000)
    fail "this build has the development placeholder application key (40 zeros); configure it with -DDROPWELL_APP_KEY=<the real key> and rebuild" ;;
esac

# The project's NSIS, whose stubs ASLR can move (packaging/nsis/build.sh,
# which dev.sh runs); not Debian's, whose stubs stay at one address.
makensis=${DROPWELL_MAKENSIS:-}
[ -n "$makensis" ] && [ -x "$makensis" ] ||
  fail "DROPWELL_MAKENSIS must name the makensis of packaging/nsis/build.sh (./dev.sh package builds it), not '$makensis'"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$cache")
[ -n "$version" ] || fail "$cache has no CMAKE_PROJECT_VERSION"

# A kit labelled x64 must hold an x64 DLL: read the PE header's machine field.
pe_offset=$(od -An -tu1 -j60 -N4 "$cpg" | awk '{ print $1 + 256 * ($2 + 256 * ($3 + 256 * $4)) }')
machine=$(od -An -tx1 -j$((pe_offset + 4)) -N2 "$cpg" | tr -d ' \n')
case $machine in
  6486) built=x64 ;;
  4c01) built=x86 ;;
  *) fail "$cpg is not a Windows x86 or x64 DLL" ;;
esac
[ "$built" = "$arch" ] || fail "$cpg is an $built build, not $arch"

if [ -n "${DROPWELL_SIGN_PFX:-}${DROPWELL_SIGN_PASSWORD_FILE:-}" ]; then
  [ -n "${DROPWELL_SIGN_PFX:-}" ] && [ -n "${DROPWELL_SIGN_PASSWORD_FILE:-}" ] ||
    fail "signing needs both DROPWELL_SIGN_PFX and DROPWELL_SIGN_PASSWORD_FILE"
  sign=yes
else
  sign=no
fi

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$here" log -1 --format=%ct 2>/dev/null) ||
    fail "not a git checkout: set SOURCE_DATE_EPOCH to the release's time (seconds since 1970)"
fi
case $SOURCE_DATE_EPOCH in
  '' | *[!0-9]*) fail "SOURCE_DATE_EPOCH must be seconds since 1970, not '$SOURCE_DATE_EPOCH'" ;;
esac

mkdir -p "$out"
out=$(cd "$out" && pwd)
base=DropwellSend-$version-$arch
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

cp "$cpg" "$stage/DropwellSend.cpg"
cp "$here/DwlApp.ico" "$stage/DwlApp.ico"
cp "$here/INSTALL.txt" "$stage/INSTALL.txt"
# From the map of the link that made this very plug-in.
python3 "$here/notices.py" --map "$build/DropwellSend.map" --arch "$arch" --version "$version" \
  --resource "$here/version.rc.in" --out-dir "$stage" || fail "notices.py failed"
[ $sign = no ] || sh "$here/sign.sh" "$stage/DropwellSend.cpg"
# The zip and the installer keep these times and modes, whatever the checkout's.
chmod 644 "$stage/DropwellSend.cpg" "$stage/DwlApp.ico" "$stage/INSTALL.txt" "$stage/THIRD-PARTY-NOTICES.txt"
touch -d "@$SOURCE_DATE_EPOCH" "$stage/DropwellSend.cpg" "$stage/DwlApp.ico" "$stage/INSTALL.txt" \
  "$stage/THIRD-PARTY-NOTICES.txt"
# -X: no Unix extra fields; -l: CRLF line ends in the text, for Notepad (the
# notices have them already). zip writes local times: UTC makes them the same
# on every machine.
(cd "$stage" && TZ=UTC zip -q -X kit.zip DropwellSend.cpg DwlApp.ico THIRD-PARTY-NOTICES.txt &&
  TZ=UTC zip -q -X -l kit.zip INSTALL.txt)

set -- "-DCPG=$stage/DropwellSend.cpg" "-DICON=$stage/DwlApp.ico" "-DNOTICES=$stage/THIRD-PARTY-NOTICES.txt" \
  "-DOUTFILE=$stage/$base-setup.exe" "-DARCH=$arch" "-DVERSION=$version"
[ $sign = no ] || set -- "$@" "-DSIGN_SCRIPT=$here/sign.sh"
"$makensis" -V2 -NOCD "$@" "$here/installer.nsi" >&2 || fail "makensis failed"
[ $sign = no ] || sh "$here/sign.sh" "$stage/$base-setup.exe"
# The package carries the same (signed) plug-in as the zip and the setup.
SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH sh "$here/msi.sh" "$arch" "$stage/DropwellSend.cpg" "$stage/DwlApp.ico" \
  "$stage/THIRD-PARTY-NOTICES.txt" "$version" "$stage/$base.msi" || fail "msi.sh failed"
[ $sign = no ] || sh "$here/sign.sh" "$stage/$base.msi"
# Of the files as they ship, signed.
python3 "$here/sbom.py" --parts "$stage/runtime-parts.json" --epoch "$SOURCE_DATE_EPOCH" \
  --plugin "$stage/DropwellSend.cpg" --setup "$stage/$base-setup.exe" --msi "$stage/$base.msi" \
  --out "$stage/$base.cdx.json" || fail "sbom.py failed"
chmod 644 "$stage/kit.zip" "$stage/$base-setup.exe" "$stage/$base.msi" "$stage/$base.cdx.json"
# The binaries as they ship, the setup's uninstaller and the package's plug-in
# too; pefile is Debian's, for its own Python.
set -- --map "$arch=$build/DropwellSend.map"
[ $sign = no ] || set -- "$@" --signed
/usr/bin/python3 "$here/check_hardening.py" "$@" "$stage/DropwellSend.cpg" "$stage/$base-setup.exe" \
  "$stage/$base.msi" >&2 || fail "the $arch kit's binaries fail the hardening check (above)"

# The symbols of the plug-in as it ships, beside the kit and never in it.
for symbols in pdb debug; do
  cp "$build/symbols/$base.$symbols" "$stage/" ||
    fail "no $base.$symbols in $build/symbols: build the DropwellSend-symbols target first"
done
/usr/bin/python3 "$here/../tools/symbols/symbols.py" match "$stage/DropwellSend.cpg" "$stage/$base.pdb" \
  "$stage/$base.debug" || fail "the symbols in $build/symbols are not of this plug-in"
chmod 644 "$stage/$base.pdb" "$stage/$base.debug"

# They land only once all were made.
mv "$stage/kit.zip" "$out/$base.zip"
mv "$stage/$base-setup.exe" "$out/$base-setup.exe"
mv "$stage/$base.msi" "$out/$base.msi"
mv "$stage/$base.cdx.json" "$out/$base.cdx.json"
mv "$stage/$base.pdb" "$stage/$base.debug" "$out/"
echo "$out/$base.zip"
echo "$out/$base-setup.exe"
echo "$out/$base.msi"
echo "$out/$base.cdx.json"
echo "$out/$base.pdb"
echo "$out/$base.debug"
