# A private desktop session for the preview: an Xvfb display and a PulseAudio
# server of our own with a null sink as the default output. Sourced by
# scripts/run, the end-to-end test and the preview benchmark.
#
#   session_start DIR        starts both in DIR; exports DISPLAY and the PULSE_ variables
#   session_find_window NAME the id of the visible window titled NAME (waits up to 10 s)
#   session_screenshot FILE  the whole screen as a binary PPM
#   session_stop             ends what session_start started (also on exit)
#
# Every wait is bounded.

session_pids=()

session_stop() {
  local pid
  for pid in "${session_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${session_pids[@]}"; do
    # PID 1 may reap slowly: wait for our own children, bounded.
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  session_pids=()
}

session_start_xvfb() {
  local dir=$1
  : >"$dir/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  session_pids+=($!)
  for _ in $(seq 100); do
    if [ -s "$dir/display" ]; then
      export DISPLAY=":$(tr -d '\n' <"$dir/display")"
      return 0
    fi
    sleep 0.1
  done
  echo "session: Xvfb did not start (see $dir/xvfb.log)" >&2
  return 1
}

session_start_pulse() {
  local dir
  dir=$(cd "$1" && pwd)
  mkdir -p "$dir/xdg/pulse" "$dir/state" "$dir/home"
  local socket="$dir/xdg/pulse/native"
  cat >"$dir/server.pa" <<PA
load-module module-native-protocol-unix socket=$socket auth-anonymous=1
load-module module-null-sink sink_name=out norewinds=1
set-default-sink out
PA
  env -u PULSE_SERVER -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY \
    XDG_RUNTIME_DIR="$dir/xdg" PULSE_RUNTIME_PATH="$dir/xdg/pulse" PULSE_STATE_PATH="$dir/state" HOME="$dir/home" \
    pulseaudio --daemonize=no -n -F "$dir/server.pa" --exit-idle-time=-1 --use-pid-file=no \
      --realtime=no --high-priority=no --disallow-exit=yes --log-target="file:$dir/pulse.log" &
  session_pids+=($!)
  export PULSE_SERVER="unix:$socket" PULSE_COOKIE="$dir/cookie" PULSE_RUNTIME_PATH="$dir/xdg/pulse"
  export PULSE_CLIENTCONFIG=/dev/null
  for _ in $(seq 100); do
    if timeout 2 pactl info >/dev/null 2>&1; then
      if grep -q " E: " "$dir/pulse.log" 2>/dev/null; then
        echo "session: the sound server reported errors (see $dir/pulse.log)" >&2
        return 1
      fi
      return 0
    fi
    sleep 0.1
  done
  echo "session: the sound server did not start (see $dir/pulse.log)" >&2
  return 1
}

session_start() {
  local dir=$1
  trap session_stop EXIT
  session_start_xvfb "$dir" && session_start_pulse "$dir"
}

session_find_window() {
  timeout 10 xdotool search --sync --onlyvisible --name "^$1\$" 2>/dev/null | head -n1
}

session_screenshot() {
  timeout 10 import -window root -depth 8 "ppm:$1"
}
