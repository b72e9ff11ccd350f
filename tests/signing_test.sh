#!/bin/sh
# dev.sh package with a throwaway self-signed certificate, on a clone of the
# last commit: osslsigncode must find that certificate's signature on each
# kit's plug-in (from the zip), setup and package, and on the uninstaller the x64
# setup writes; the password must not show in the output.
#   signing_test.sh SOURCE_DIR SCRATCH WINE_RUN [CLONE]
# CLONE: such a clone already packaged once (by the reproducibility test), whose
# release trees need no new build.
set -eu
root=$1 scratch=$2 wine_run=$3 clone=${4:-}
arch=x64 wine64_run=$wine_run
. "$(dirname "$0")/installer_lib.sh"

rm -rf "$scratch"
mkdir -p "$scratch"
if [ -n "$clone" ]; then
  [ -d "$clone/build/release-x64" ] && [ -d "$clone/build/release-x86" ] ||
    fail "$clone has no release trees: package it once before"
  src=$clone
else
  commit=$(git -C "$root" rev-parse HEAD)
  src="$scratch/DropwellSend"
  git clone -q --no-checkout "$root" "$src"
  git -C "$src" checkout -q --detach "$commit"
fi

signer="Dropwell Send test signer $$-$(date +%s)"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$signer" \
  -addext extendedKeyUsage=codeSigning -keyout "$scratch/key.pem" -out "$scratch/cert.pem" 2>/dev/null ||
  fail "openssl could not make the certificate"
password=$(openssl rand -hex 16)
# With its line end, as an editor saves it.
(umask 077 && printf '%s\n' "$password" >"$scratch/password")
openssl pkcs12 -export -in "$scratch/cert.pem" -inkey "$scratch/key.pem" -out "$scratch/signer.pfx" \
  -passout "file:$scratch/password" || fail "openssl could not make the PKCS#12 file"

log="$scratch/package.log"
env -u SOURCE_DATE_EPOCH DROPWELL_APP_KEY=0123456789abcdef0123456789abcdef01234567 \
  DROPWELL_SIGN_PFX="$scratch/signer.pfx" DROPWELL_SIGN_PASSWORD_FILE="$scratch/password" \
  bash "$src/dev.sh" package >"$log" 2>&1 || fail "dev.sh package failed:
$(tail -n 30 "$log")"
if grep -qF "$password" "$log"; then fail "the password shows in dev.sh package's output"; fi
if grep -q 'unsigned' "$log"; then fail "dev.sh package says the kits are unsigned"; fi

# verify FILE: signed by the throwaway certificate, and the file unchanged since.
verify() {
  osslsigncode verify -CAfile "$scratch/cert.pem" -in "$1" >"$scratch/verify.out" 2>&1 ||
    fail "${1#"$scratch"/}: no valid signature by the test certificate:
$(cat "$scratch/verify.out")"
  grep -qF "$signer" "$scratch/verify.out" || fail "${1#"$scratch"/}: signed by someone else:
$(cat "$scratch/verify.out")"
  echo "signed: ${1#"$scratch"/}"
}

kit="$src/build/package"
for kit_arch in x64 x86; do
  base=$(cd "$kit" && ls DropwellSend-*-"$kit_arch".zip) || fail "no $kit_arch zip in $kit"
  base=${base%.zip}
  mkdir -p "$scratch/$kit_arch"
  unzip -q "$kit/$base.zip" DropwellSend.cpg -d "$scratch/$kit_arch" || fail "no plug-in in $base.zip"
  verify "$scratch/$kit_arch/DropwellSend.cpg"
  verify "$kit/$base-setup.exe"
  verify "$kit/$base.msi"
done
(cd "$kit" && sha256sum --quiet -c SHA256SUMS) || fail "the signed kit does not match its SHA256SUMS"

# The uninstaller exists only as the x64 setup writes it (64-bit, so cheap).
forget_entries
host="$scratch/HostDraw"
mkdir -p "$host"
run_setup "$kit/$(cd "$kit" && ls DropwellSend-*-x64-setup.exe)" "$host" || fail "the signed setup exited with $?"
verify "$host/Plugins/DropwellSend-uninstall.exe"
verify "$host/Plugins/DropwellSend.cpg"
run_uninstaller "$host/Plugins" || fail "the signed uninstaller exited with $?"

# Signing rewrites the package's storage: the signed package must still install.
msi="$kit/$(cd "$kit" && ls DropwellSend-*-x64.msi)"
msi_host="$scratch/MsiHost"
mkdir -p "$msi_host"
"$wine_run" msiexec /i "$(winpath "$msi")" /qn "INSTALLDIR=$(winpath "$msi_host")" >/dev/null 2>&1 ||
  fail "the signed package did not install (exit code $? modulo 256)"
cmp -s "$scratch/x64/DropwellSend.cpg" "$msi_host/Plugins/DropwellSend.cpg" ||
  fail "the signed package did not install the signed plug-in"
code=$(msiinfo export "$msi" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p')
"$wine_run" msiexec /x "$code" /qn >/dev/null 2>&1 || fail "the signed package did not uninstall"
[ ! -e "$msi_host/Plugins/DropwellSend.cpg" ] || fail "the signed package left its plug-in behind"
echo "the signed package installs and uninstalls"
