#!/bin/sh
# The compiler launcher of the mutation tool's trees. The unmutated sources
# compile exactly as the checkout's own tree compiles them, so ccache finds
# what that tree (or an earlier run) compiled; while a mutant is in place a
# warning is no error, so that the mutant meets the tests, not the compiler.
[ -n "${DROPWELL_MUTANT:-}" ] || exec ccache "$@"
for arg do
  shift
  [ "$arg" = -Werror ] || set -- "$@" "$arg"
done
exec ccache "$@"
