#!/bin/sh
# Runs a command on a virtual X display of its own (Xvfb, on the first free
# display number), and stops the display when the command ends.
#   with_display.sh COMMAND [ARGS...]
# HOSTSIM_SCREEN sets its size (default 1280x800), e.g. larger for a window
# drawn at 200%.
set -eu
. "$(dirname "$0")/../reaper/identity.sh"
ready=$(mktemp)
# The display ends when this shell does, told by the kernel: no signal by a
# number that may have been free since.
setpriv --pdeathsig TERM Xvfb -displayfd 3 -screen 0 "${HOSTSIM_SCREEN:-1280x800}x24" -nolisten tcp 3>"$ready" \
  </dev/null >/dev/null 2>&1 &
xvfb=$!
stat_of "$xvfb"
started=$stat_start
trap 'rm -f "$ready"' EXIT
# Xvfb writes its display number once it accepts clients.
tries=0
while ! grep -q '[0-9]' "$ready"; do
  if ! still_running "$xvfb" "$started" || [ "$tries" -ge 200 ]; then
    echo "with_display.sh: Xvfb did not start" >&2
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.05
done
DISPLAY=:$(head -n 1 "$ready")
export DISPLAY
status=0
"$@" || status=$?
# Wine's desktop process for the session leaves a moment after it; stopping
# the display under it would make it complain.
used=":$(head -n 1 "$ready")"
unset DISPLAY
tries=0
while [ "$tries" -lt 50 ] && grep -qsz "^DISPLAY=$used\$" /proc/[0-9]*/environ; do
  tries=$((tries + 1))
  sleep 0.1
done
exit "$status"
