#!/bin/sh
# dev.sh package with a throwaway self-signed certificate and a throwaway
# time-stamp authority on 127.0.0.1, on a clone of the last commit. Each signed
# file of both kits (the plug-in from the zip, the setup, the package, and the
# uninstaller and plug-in the x64 setup writes) must carry that certificate's
# signature with a verified timestamp of the run, which keeps it valid once
# the certificate has expired; the password must not show in the output.
# Without a time-stamp authority signing is refused, before any build, unless
# DROPWELL_SIGN_NO_TIMESTAMP=1 asks for it, and the kit signed so fails the
# same check; an authority that stops answering halfway leaves no kit.
#   signing_test.sh SOURCE_DIR SCRATCH WINE_RUN [CLONE [TEMPLATE]]
# CLONE: such a clone already packaged once (by the reproducibility test), whose
# release trees need no new build.
set -eu
root=$1 scratch=$2 wine_run=$3 clone=${4:-} template=${5:-}
arch=x64 wine64_run=$wine_run
here=$(cd "$(dirname "$0")" && pwd)
. "$here/installer_lib.sh"

rm -rf "$scratch"
mkdir -p "$scratch"
# With TEMPLATE, the signed kits install in a copy of it of their own.
[ -z "$template" ] || own_prefix "$template" "$scratch/prefix"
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
kit="$src/build/package"

signer="Dropwell Send test signer $$-$(date +%s)"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$signer" \
  -addext extendedKeyUsage=codeSigning -keyout "$scratch/key.pem" -out "$scratch/cert.pem" 2>/dev/null ||
  fail "openssl could not make the certificate"
password=$(openssl rand -hex 16)
# With its line end, as an editor saves it.
(umask 077 && printf '%s\n' "$password" >"$scratch/password")
openssl pkcs12 -export -in "$scratch/cert.pem" -inkey "$scratch/key.pem" -out "$scratch/signer.pfx" \
  -passout "file:$scratch/password" || fail "openssl could not make the PKCS#12 file"
# A verification at this time finds the signer's certificate expired.
expired=$(($(date +%s) + 3 * 86400))

# The authority's certificate outlives the signer's, as a real one does; RFC
# 3161 wants its one extended key usage critical.
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Dropwell Send test time-stamp authority" \
  -addext "extendedKeyUsage=critical,timeStamping" -keyout "$scratch/tsa-key.pem" -out "$scratch/tsa.pem" \
  2>/dev/null || fail "openssl could not make the time-stamp authority's certificate"
echo 01 >"$scratch/tsa.serial"
cat >"$scratch/tsa.cnf" <<EOF
[tsa]
default_tsa = test_tsa
[test_tsa]
serial = $scratch/tsa.serial
signer_cert = $scratch/tsa.pem
signer_key = $scratch/tsa-key.pem
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
EOF

# start_authority NAME [--answers N]: a time-stamp authority on a free port;
# its URL in $url. It ends when this shell does, told by the kernel: no
# signal by a number that may have been free since.
start_authority() {
  _name=$1
  shift
  setpriv --pdeathsig TERM python3 "$here/timestamp_authority.py" "$scratch/tsa.cnf" "$scratch/$_name.port" "$@" \
    >"$scratch/$_name.log" 2>&1 &
  _tries=0
  while [ ! -s "$scratch/$_name.port" ]; do
    _tries=$((_tries + 1))
    [ $_tries -le 100 ] || fail "the time-stamp authority $_name did not start:
$(cat "$scratch/$_name.log")"
    sleep 0.1
  done
  url="http://127.0.0.1:$(cat "$scratch/$_name.port")/"
}
start_authority live
live=$url
# A port that was free a moment ago: nothing answers there.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
closed="http://127.0.0.1:$port/"

# package LOG [NAME=VALUE...]: dev.sh package signed with the throwaway
# certificate and these settings; its status. The checker of every kit trusts
# the throwaway certificates.
package() {
  _log=$1
  shift
  _status=0
  env -u SOURCE_DATE_EPOCH -u DROPWELL_SIGN_TIMESTAMP_URL -u DROPWELL_SIGN_NO_TIMESTAMP \
    DROPWELL_APP_KEY=0123456789abcdef0123456789abcdef01234567 \
    DROPWELL_SIGN_PFX="$scratch/signer.pfx" DROPWELL_SIGN_PASSWORD_FILE="$scratch/password" \
    DROPWELL_SIGN_CAFILE="$scratch/cert.pem" DROPWELL_SIGN_TSA_CAFILE="$scratch/tsa.pem" \
    "$@" bash "$src/dev.sh" package >"$_log" 2>&1 || _status=$?
  if grep -qF "$password" "$_log"; then fail "the password shows in dev.sh package's output ($_log)"; fi
  return $_status
}

shown() { printf '%s' "$1" | sed "s|^$scratch/||; s|^$src/||"; }

# stamped FILE: signed by the throwaway certificate, unchanged since, and
# countersigned by the throwaway authority between $started and $ended.
stamped() {
  osslsigncode verify -CAfile "$scratch/cert.pem" -TSA-CAfile "$scratch/tsa.pem" -in "$1" \
    >"$scratch/verify.out" 2>&1 || fail "$(shown "$1"): no valid signature by the test certificate:
$(cat "$scratch/verify.out")"
  grep -qF "$signer" "$scratch/verify.out" || fail "$(shown "$1"): signed by someone else:
$(cat "$scratch/verify.out")"
  # osslsigncode exits 0 whatever this line says.
  grep -qx 'Timestamp Server Signature verification: ok' "$scratch/verify.out" ||
    fail "$(shown "$1"): no verified timestamp:
$(grep -i timestamp "$scratch/verify.out")"
  _time=$(sed -n 's/^[[:space:]]*Timestamp time: //p' "$scratch/verify.out")
  _at=$(date -u -d "$_time" +%s) || fail "$(shown "$1"): cannot read the timestamp's time '$_time'"
  [ "$_at" -ge "$started" ] && [ "$_at" -le "$ended" ] ||
    fail "$(shown "$1"): stamped at $_time, not during the run ($started to $ended)"
  # What the timestamp is for: Windows still accepts the signature.
  osslsigncode verify -CAfile "$scratch/cert.pem" -TSA-CAfile "$scratch/tsa.pem" -time "$expired" \
    -in "$1" >"$scratch/verify-later.out" 2>&1 || true
  grep -qx 'Signature verification: ok' "$scratch/verify-later.out" ||
    fail "$(shown "$1"): the signature is not valid once the certificate has expired:
$(cat "$scratch/verify-later.out")"
  echo "signed and stamped at $_time: $(shown "$1")"
}

# kit_files DIR: the signed files of the kit into DIR/files, a line each, the
# plug-ins taken out of the zips into DIR.
kit_files() {
  : >"$1/files"
  for _arch in x64 x86; do
    _base=$(cd "$kit" && ls DropwellSend-*-"$_arch".zip) || fail "no $_arch zip in $kit"
    _base=${_base%.zip}
    mkdir -p "$1/$_arch"
    unzip -q -o "$kit/$_base.zip" DropwellSend.cpg -d "$1/$_arch" || fail "no plug-in in $_base.zip"
    printf '%s\n' "$1/$_arch/DropwellSend.cpg" "$kit/$_base-setup.exe" "$kit/$_base.msi" >>"$1/files"
  done
}

# Refused before the release trees are even configured again.
touch "$scratch/before-refusal"
if package "$scratch/refused.log"; then fail "dev.sh package signed without a timestamp or the opt-out"; fi
grep -qF 'no time-stamp authority: set DROPWELL_SIGN_TIMESTAMP_URL' "$scratch/refused.log" ||
  fail "dev.sh package did not say what to set:
$(cat "$scratch/refused.log")"
[ ! -d "$src/build" ] || [ -z "$(find "$src/build" -newer "$scratch/before-refusal" | head -n 1)" ] ||
  fail "dev.sh package built before it refused: $(find "$src/build" -newer "$scratch/before-refusal" | head -n 3)"
echo "refused up front: $(grep -F 'no time-stamp authority' "$scratch/refused.log")"

# On purpose without a timestamp: said so, and the kit fails the check.
started=$(date +%s)
package "$scratch/unstamped.log" DROPWELL_SIGN_NO_TIMESTAMP=1 || fail "dev.sh package without a timestamp failed:
$(tail -n 30 "$scratch/unstamped.log")"
ended=$(date +%s)
grep -q 'the signatures carry no timestamp' "$scratch/unstamped.log" ||
  fail "dev.sh package did not say that the signatures carry no timestamp"
mkdir -p "$scratch/unstamped"
kit_files "$scratch/unstamped"
while read -r f; do
  if (stamped "$f") >"$scratch/plant.out"; then
    fail "$(shown "$f") passes the check without a timestamp"
  fi
  grep -q 'no verified timestamp' "$scratch/plant.out" || fail "$(shown "$f") failed the check, not for its timestamp:
$(cat "$scratch/plant.out")"
done <"$scratch/unstamped/files"
echo "without a timestamp, on purpose: each file signed, and refused by the check"

# sign.sh refuses on its own too, leaving the file as it was.
cp "$src/build/release-x64/DropwellSend.cpg" "$scratch/unsigned.cpg"
while IFS='|' read -r what settings expected; do
  cp "$scratch/unsigned.cpg" "$scratch/refused.cpg"
  if env -u DROPWELL_SIGN_TIMESTAMP_URL -u DROPWELL_SIGN_NO_TIMESTAMP \
    DROPWELL_SIGN_PFX="$scratch/signer.pfx" DROPWELL_SIGN_PASSWORD_FILE="$scratch/password" $settings \
    sh "$src/packaging/sign.sh" "$scratch/refused.cpg" >"$scratch/sign.out" 2>&1; then
    fail "sign.sh signed $what"
  fi
  grep -qF "$expected" "$scratch/sign.out" || fail "sign.sh $what, not saying '$expected':
$(cat "$scratch/sign.out")"
  cmp -s "$scratch/unsigned.cpg" "$scratch/refused.cpg" || fail "sign.sh $what changed the file"
  if grep -qF "$password" "$scratch/sign.out"; then fail "the password shows in sign.sh's output"; fi
  echo "sign.sh refuses $what: $(tail -n 1 "$scratch/sign.out")"
done <<EOF
without a time-stamp authority||no time-stamp authority: set DROPWELL_SIGN_TIMESTAMP_URL
with an authority and the opt-out|DROPWELL_SIGN_TIMESTAMP_URL=$live DROPWELL_SIGN_NO_TIMESTAMP=1|contradict each other
with an opt-out other than 1|DROPWELL_SIGN_NO_TIMESTAMP=yes|is 1 or unset, not 'yes'
with an authority that is no URL|DROPWELL_SIGN_TIMESTAMP_URL=tsa.example:80|'tsa.example:80' is not an http:// or https:// URL
with an authority that does not answer|DROPWELL_SIGN_TIMESTAMP_URL=$closed|countersigned $scratch/refused.cpg: it is left as it was, unsigned
EOF

# An authority that goes down once the x64 kit has its five stamps (plug-in,
# NSIS's System plug-in, uninstaller, setup, package): the x86 plug-in gets
# none, and no kit is left.
start_authority failing --answers 5
package "$scratch/halfway.log" DROPWELL_SIGN_TIMESTAMP_URL="$url" &&
  fail "dev.sh package succeeded with an authority that stopped answering"
grep -q 'DropwellSend-.*-x64\.zip$' "$scratch/halfway.log" ||
  fail "the authority stopped before the x64 kit was made:
$(tail -n 30 "$scratch/halfway.log")"
grep -qF "the time-stamp authority $url gave no timestamp" "$scratch/halfway.log" ||
  fail "dev.sh package did not say which authority failed:
$(tail -n 30 "$scratch/halfway.log")"
[ -z "$(ls -A "$kit" 2>/dev/null)" ] || fail "a failed signature left a kit: $(ls "$kit")"
echo "an authority that stops answering halfway leaves no kit"

# The release: the first authority does not answer, the second does.
started=$(date +%s)
package "$scratch/package.log" DROPWELL_SIGN_TIMESTAMP_URL="$closed $live" || fail "dev.sh package failed:
$(tail -n 30 "$scratch/package.log")"
ended=$(date +%s)
if grep -q 'unsigned' "$scratch/package.log"; then fail "dev.sh package says the kits are unsigned"; fi
if grep -q 'carry no timestamp' "$scratch/package.log"; then fail "dev.sh package says the signatures carry no timestamp"; fi
grep -qF "timestamped by $closed $live" "$scratch/package.log" ||
  fail "dev.sh package did not say which authorities timestamp the kit"
kit_files "$scratch"
while read -r f; do
  stamped "$f"
done <"$scratch/files"
(cd "$kit" && sha256sum --quiet -c SHA256SUMS) || fail "the signed kit does not match its SHA256SUMS"

# The uninstaller exists only as the x64 setup writes it (64-bit, so cheap).
forget_entries
host="$scratch/HostDraw"
mkdir -p "$host"
run_setup "$kit/$(cd "$kit" && ls DropwellSend-*-x64-setup.exe)" "$host" || fail "the signed setup exited with $?"
stamped "$host/Plugins/DropwellSend-uninstall.exe"
stamped "$host/Plugins/DropwellSend.cpg"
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
