#!/bin/sh
# Signs a Windows executable in place with Authenticode, with the certificate
# in DROPWELL_SIGN_PFX (PKCS#12) whose password is in the file named by
# DROPWELL_SIGN_PASSWORD_FILE. The password goes to osslsigncode by that file
# name only, so it never shows in a command line, a process list or a log.
#   sign.sh FILE
set -eu

fail() {
  echo "sign.sh: $*" >&2
  exit 1
}

[ $# -eq 1 ] || fail "usage: sign.sh FILE"
file=$1
pfx=${DROPWELL_SIGN_PFX:-}
password_file=${DROPWELL_SIGN_PASSWORD_FILE:-}
[ -n "$pfx" ] && [ -n "$password_file" ] ||
  fail "set both DROPWELL_SIGN_PFX and DROPWELL_SIGN_PASSWORD_FILE"
[ -r "$pfx" ] || fail "cannot read the certificate $pfx"
[ -r "$password_file" ] || fail "cannot read the password file $password_file"
command -v osslsigncode >/dev/null 2>&1 || fail "osslsigncode is not installed"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# -n: the name Windows shows in its prompts for the signed file.
osslsigncode sign -pkcs12 "$pfx" -readpass "$password_file" -h sha256 -n "Dropwell Send" \
  -in "$file" -out "$work/signed" >/dev/null || fail "osslsigncode could not sign $file"
# Written back into the same file, which keeps its mode.
cat "$work/signed" >"$file"
