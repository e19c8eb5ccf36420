# shellcheck shell=bash source-path=SCRIPTDIR
# A soak run of the preview in a private X display and sound server.
#
#   preview_soak BUILD_DIR SECONDS WORK_DIR [SOAK OPTION]...
#
# Starts Xvfb and a PulseAudio server of its own (preview-session.bash) with
# their logs in WORK_DIR, runs BUILD_DIR/tests/soak/zq_preview_soak --seconds
# SECONDS (further options pass on: --switch-seconds N, -w=1280 -h=720, ...),
# prints its figures, stops the servers and returns the program's status.
# Runs in a subshell: the caller's DISPLAY, PULSE_ variables, traps and
# session are left as they were.

preview_soak_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

preview_soak() (
  set -u
  if [ $# -lt 3 ]; then
    echo "usage: preview_soak BUILD_DIR SECONDS WORK_DIR [SOAK OPTION]..." >&2
    return 2
  fi
  local build=$1 seconds=$2 work=$3
  shift 3
  local program="$build/tests/soak/zq_preview_soak"
  if [ ! -x "$program" ]; then
    echo "preview_soak: $program is not built (cmake --build $build --target zq_preview_soak)" >&2
    return 2
  fi
  case "$seconds" in
    '' | *[!0-9]*) echo "preview_soak: SECONDS must be a whole number, not \"$seconds\"" >&2; return 2 ;;
  esac
  local missing=() tool
  for tool in Xvfb pulseaudio pactl timeout; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "preview_soak: missing ${missing[*]} (scripts/setup installs them)" >&2
    return 2
  fi

  # shellcheck source=preview-session.bash
  source "$preview_soak_lib_dir/preview-session.bash"
  session_pids=()
  trap session_stop EXIT
  mkdir -p "$work"
  work=$(cd "$work" && pwd)
  if ! session_start_xvfb "$work" || ! session_start_pulse "$work"; then
    echo "preview_soak: the private X display or sound server did not start (logs in $work)" >&2
    return 1
  fi

  # Qt, fontconfig and the X libraries keep some allocations for the
  # process's life: the same suppressions as the preview's own tests. Only
  # read by a build with the leak checker.
  local root
  root=$(cd "$preview_soak_lib_dir/../.." && pwd)
  export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/app/lsan.supp}"

  echo "preview_soak: ${seconds} s on display $DISPLAY, sound server $PULSE_SERVER (logs in $work)"
  local status=0
  # Bounded: the run itself, the start-up and the teardown with some slack
  # for a sanitizer build.
  timeout --kill-after=10 $((seconds + 120)) \
    "$program" --seconds "$seconds" "$@" >"$work/soak.out" 2>"$work/soak.err" || status=$?
  cat "$work/soak.out"
  if [ "$status" -ne 0 ] && [ -s "$work/soak.err" ]; then
    echo "--- standard error (last 40 lines of $work/soak.err)"
    tail -n 40 "$work/soak.err"
  fi
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "preview_soak: the program did not end within $((seconds + 120)) s and was stopped" >&2
  elif [ "$status" -gt 128 ]; then
    echo "preview_soak: the program crashed (signal $((status - 128)))" >&2
  elif [ "$status" -ne 0 ]; then
    echo "preview_soak: the program failed (exit status $status)" >&2
  fi
  return "$status"
)
