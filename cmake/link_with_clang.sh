#!/bin/sh
# The coverage build's links: GCC compiles it (clang's coverage runtime for
# Windows is not in Debian), clang and lld link it, as they link every other
# build, with GCC's gcov runtime for --coverage.
#   link_with_clang.sh CLANG LLD GCC_DRIVER ARGS...
clang=$1 lld=$2 gcc=$3
shift 3
triple=$(basename "$gcc")
triple=${triple%%-g++*}
triple=${triple%%-gcc*}
for arg do
  shift
  case $arg in
    --coverage) set -- "$@" -lgcov ;;
    *) set -- "$@" "$arg" ;;
  esac
done
exec "$clang" --target="$triple" --ld-path="$lld" -Wno-unused-command-line-argument "$@"
