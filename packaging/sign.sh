#!/bin/sh
# Signs a Windows executable or package in place with Authenticode, with the
# certificate in DROPWELL_SIGN_PFX (PKCS#12) whose password is in the file named
# by DROPWELL_SIGN_PASSWORD_FILE. The password goes to osslsigncode by that file
# name only, so it never shows in a command line, a process list or a log.
# An RFC 3161 time-stamp authority countersigns each signature, so that Windows
# still trusts it after the certificate has expired: DROPWELL_SIGN_TIMESTAMP_URL
# holds its URL, or several separated by blanks, tried in turn. Signing without
# one is refused unless DROPWELL_SIGN_NO_TIMESTAMP=1 asks for it.
#   sign.sh FILE
#   sign.sh --check   judges the settings alone and says how files will be signed
set -eu

fail() {
  echo "sign.sh: $*" >&2
  exit 1
}

# Seconds an authority has to answer: osslsigncode itself waits for ever.
answer_limit=60

[ $# -eq 1 ] || fail "usage: sign.sh FILE | sign.sh --check"
pfx=${DROPWELL_SIGN_PFX:-}
password_file=${DROPWELL_SIGN_PASSWORD_FILE:-}
[ -n "$pfx" ] && [ -n "$password_file" ] ||
  fail "set both DROPWELL_SIGN_PFX and DROPWELL_SIGN_PASSWORD_FILE"
[ -r "$pfx" ] || fail "cannot read the certificate $pfx"
[ -r "$password_file" ] || fail "cannot read the password file $password_file"
command -v osslsigncode >/dev/null 2>&1 || fail "osslsigncode is not installed"

# Blanks separate the URLs; no word of them is a pattern.
set -f
urls=$(printf '%s' "${DROPWELL_SIGN_TIMESTAMP_URL:-}" | tr -s ' \t\n' '   ' | sed 's/^ //; s/ $//')
case ${DROPWELL_SIGN_NO_TIMESTAMP:-} in
  '')
    [ -n "$urls" ] || fail "no time-stamp authority: set DROPWELL_SIGN_TIMESTAMP_URL to its RFC 3161 URL" \
      "(several separated by blanks are tried in turn); without a timestamp a signature stops being" \
      "valid when the certificate expires, so signing without one needs DROPWELL_SIGN_NO_TIMESTAMP=1"
    for url in $urls; do
      case $url in
        http://?* | https://?*) ;;
        *) fail "DROPWELL_SIGN_TIMESTAMP_URL: '$url' is not an http:// or https:// URL" ;;
      esac
    done
    plan="timestamped by $urls"
    ;;
  1)
    [ -z "$urls" ] ||
      fail "DROPWELL_SIGN_TIMESTAMP_URL and DROPWELL_SIGN_NO_TIMESTAMP=1 contradict each other: unset one"
    plan="without a timestamp (DROPWELL_SIGN_NO_TIMESTAMP=1): the signatures carry no timestamp"
    plan="$plan and stop being valid when the certificate expires"
    ;;
  *) fail "DROPWELL_SIGN_NO_TIMESTAMP is 1 or unset, not '$DROPWELL_SIGN_NO_TIMESTAMP'" ;;
esac

file=$1
if [ "$file" = --check ]; then
  echo "$plan"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# -n: the name Windows shows in its prompts for the signed file.
osslsigncode sign -pkcs12 "$pfx" -readpass "$password_file" -h sha256 -n "Dropwell Send" \
  -in "$file" -out "$work/signed" >/dev/null || fail "osslsigncode could not sign $file"
# The countersignature is a second step, so that its failure is told apart
# from the certificate's, and each authority gets its own time limit.
if [ -n "$urls" ]; then
  stamped=
  for url in $urls; do
    status=0
    timeout "$answer_limit" osslsigncode add -ts "$url" -in "$work/signed" -out "$work/stamped" \
      >/dev/null 2>"$work/add.log" || status=$?
    if [ $status -eq 0 ]; then
      stamped=yes
      break
    elif [ $status -eq 124 ]; then
      echo "sign.sh: the time-stamp authority $url did not answer within $answer_limit s" >&2
    else
      # osslsigncode's advice to use -t names the obsolete kind of timestamp.
      echo "sign.sh: the time-stamp authority $url gave no timestamp:" >&2
      sed -e '/Use the "-t" option/d' -e '/^$/d' -e 's/^/  /' "$work/add.log" >&2
    fi
    rm -f "$work/stamped"
  done
  [ -n "$stamped" ] || fail "no time-stamp authority of DROPWELL_SIGN_TIMESTAMP_URL countersigned $file:" \
    "it is left as it was, unsigned"
  mv "$work/stamped" "$work/signed"
fi
# Written back into the same file, which keeps its mode.
cat "$work/signed" >"$file"
