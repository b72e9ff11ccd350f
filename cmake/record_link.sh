#!/bin/sh
# The plug-in's link, with lld's account of it kept in RECORD: the folder it
# ran in, the command line lld was given, each file it read and each archive
# member it took, with the symbol it took it for. packaging/link_reader.py
# reads it, with the map, for the tools that read the link. What lld says
# besides (warnings, errors) still reaches the build's output.
#   record_link.sh RECORD COMPILER ARGS...
set -u
record=$1
shift
{
  printf 'cwd: %s\n' "$(pwd)"
  "$@" -Wl,--verbose 2>&1
  echo "status: $?"
} >"$record.new"
status=$(sed -n 's/^status: //p' "$record.new")
# lld's warnings and errors, and what the compiler driver says.
grep -E '^ld\.lld[^:]*: (warning|error):|^>>> ' "$record.new" >&2
grep -v -E '^(cwd: |status: |lld-link |ld\.lld[^:]*: |>>> |$)' "$record.new" >&2
if [ "$status" = 0 ]; then
  mv "$record.new" "$record"
else
  rm -f "$record.new"
fi
exit "$status"
