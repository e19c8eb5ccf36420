#!/usr/bin/env bash
# The program's own options and the refusals that come before any window:
# each case is the arguments, the exit status and a line the output holds.
#   command_line.sh PREVIEW
set -uo pipefail
app=$1
failures=0

expect() {  # STATUS TEXT ARGS...
  local want=$1 text=$2; shift 2
  local out code
  out=$(timeout 10 env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen "$app" "$@" 2>/dev/null)
  code=$?
  if [ "$code" -eq "$want" ] && grep -qF -- "$text" <<<"$out"; then
    echo "ok   $* -> $code"
  else
    echo "FAIL $* -> $code, wanted $want and \"$text\"; output:"; echo "$out"
    failures=$((failures + 1))
  fi
}

expect 0 "Usage: " --help
expect 0 "--simulate[=SET]" --simulate --help
expect 0 "capture library 3.3" --version
expect 2 "ERROR: frame duration must be positive" -f=0
expect 2 "ERROR: frame duration must be positive" --simulate -f=
expect 2 "ERROR: frame duration must be positive" -f=166667 -f=x   # the last one wins
expect 2 "ERROR: unknown simulated hardware \"virtual:orvik=99\"" --simulate=orvik=99
expect 2 "ERROR: unknown simulated hardware" --simulate=virtual:bogus=1
[ "$failures" -eq 0 ] && echo "command line: passed" || echo "command line: $failures FAILED"
exit "$failures"
