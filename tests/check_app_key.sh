#!/bin/sh
# Configures a fresh tree with one application key and checks the verdict:
# "reject" wants configure to fail with the key message, "accept" wants it to
# succeed. The key is never printed, not even if configure were to print it.
#   check_app_key.sh reject|accept CMAKE GENERATOR SOURCE BINARY TOOLCHAIN [KEY]
set -u
verdict=$1 cmake=$2 generator=$3 source=$4 binary=$5 toolchain=$6 key=${7-}
message="DROPWELL_APP_KEY must be exactly 40 lowercase hexadecimal digits"

rm -rf "$binary"
output=$("$cmake" -S "$source" -B "$binary" -G "$generator" --toolchain "$toolchain" \
  -DBUILD_TESTING=OFF "-DDROPWELL_APP_KEY=$key" 2>&1)
status=$?
if [ -n "$key" ]; then
  shown=$(printf '%s\n' "$output" | sed "s/$key/<key>/g")
  leaked=$(printf '%s\n' "$output" | grep -c -F -- "$key")
else
  shown=$output leaked=0
fi
printf '%s\n' "$shown"
# Error messages are rewrapped: compare with the blanks squeezed.
has_message=$(printf '%s\n' "$output" | tr -s '[:space:]' ' ' | grep -c -F -- "$message")

if [ "$leaked" -ne 0 ]; then
  echo "FAIL: configure printed the key"
  exit 1
fi
case $verdict in
  reject)
    if [ "$status" -eq 0 ]; then echo "FAIL: configure accepted the key"; exit 1; fi
    if [ "$has_message" -eq 0 ]; then echo "FAIL: configure failed without the key message"; exit 1; fi ;;
  accept)
    if [ "$status" -ne 0 ]; then echo "FAIL: configure rejected the key (exit $status)"; exit 1; fi
    if [ "$has_message" -ne 0 ]; then echo "FAIL: the key message came for a good key"; exit 1; fi ;;
  *) echo "unknown verdict $verdict"; exit 2 ;;
esac
echo "PASS: $verdict"
