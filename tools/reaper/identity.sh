# Sourced by scripts that watch a process they started in the background. A
# shell reaps a finished child while it waits for another command, and its
# number is then free for anyone: the process is known by its number and its
# start time, read when it was started.
#   stat_of PID        sets stat_state and stat_start from /proc/PID/stat; false
#                      if there is no such process. A builtin read, no child:
#                      right after "&" the child cannot have been reaped yet.
#   still_running PID START   true while PID is the process that started at
#                      START and has not ended

stat_of() {
  _stat_line=
  read -r _stat_line 2>/dev/null <"/proc/$1/stat" || return 1
  # The fields after the name, which may hold blanks; the start time is the
  # 22nd field of the line.
  set -- ${_stat_line##*) }
  [ $# -ge 20 ] || return 1
  stat_state=$1
  shift 19
  stat_start=$1
}

still_running() {
  stat_of "$1" && [ "$stat_start" = "$2" ] && [ "$stat_state" != Z ] && [ "$stat_state" != X ]
}
