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
    / Re-checking globbed directories\.\.\.$| Re-running CMake\.\.\.$/ { next }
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

# build_steps DIR [TARGET...]: prints "[0/N] build steps to run", N the steps
# that building the targets in DIR will take, so that the progress line counts
# them from the start. A build's own first status lines belong to ninja's check
# of its manifest (two steps of their own, counted apart); a dry run cannot
# tell whether that check regenerates the manifest and so counts nothing else,
# but a dry run of the same manifest under another name leaves the check out.
build_steps() {
  build_steps_dir="$1"
  shift
  cp "$build_steps_dir/build.ninja" "$build_steps_dir/.steps.ninja"
  build_steps_total=$(ninja -C "$build_steps_dir" -f .steps.ninja -n "$@" 2>/dev/null |
    awk '/^\[[0-9]+\/[0-9]+\] / { split(substr($1, 2, length($1) - 2), step, "/"); total = step[2] }
         END { print total + 0 }')
  rm -f "$build_steps_dir/.steps.ninja"
  if [ "$build_steps_total" -gt 0 ]; then
    echo "[0/$build_steps_total] build steps to run"
  fi
}
