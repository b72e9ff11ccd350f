#!/bin/sh
# Plays one host simulator session on a fresh copy of the sample drawing;
# hostsim judges the session and its exit code is the result.
#   hostsim_session.sh WINE_RUN HOSTSIM SAMPLE SCRATCH_DIR [hostsim options]
# WINE_RUN is the build's wine-run, or wine-run-display for a window session.
set -eu
wine_run=$1 hostsim=$2 sample=$3 scratch=$4
shift 4
rm -rf "$scratch"
mkdir -p "$scratch"
cp "$sample" "$scratch/"
drawing=$(printf 'Z:%s' "$scratch/$(basename "$sample")" | tr '/' '\\')
exec "$wine_run" "$hostsim" --drawing "$drawing" "$@"
