# Sourced by the scripts that build and test.

# logged LOG COMMAND...: runs COMMAND with all its output in LOG (made anew).
# On a terminal one line, overwritten as it goes, shows the progress: the
# steps of a build done of its total, or the tests of a run. Returns COMMAND's
# exit status.
logged() {
  logged_log="$1"
  shift
  : >"$logged_log"
  logged_status=$(mktemp)
  tty=0
  [ -t 1 ] && tty=1
  { "$@" 2>&1; echo $? >"$logged_status"; } | awk -v out="$logged_log" -v tty="$tty" '
    { print >>out; fflush(out) }
    !tty { next }
    /^\[[0-9]+\/[0-9]+\] / {
      split(substr($1, 2, length($1) - 2), step, "/")
      printf "\r  %d of %d build steps done ", step[1], step[2]; fflush()
    }
    /^ *[0-9]+\/[0-9]+ Test +#/ {
      split($1, test, "/")
      printf "\r  %d of %d tests done ", test[1], test[2]; fflush()
    }
    END { if (tty) printf "\r%40s\r", "" }'
  status=$(cat "$logged_status")
  rm -f "$logged_status"
  return "$status"
}
