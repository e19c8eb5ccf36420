#!/usr/bin/env bash
# The preview's costs, side by side in one run, in a private Xvfb display and
# sound server:
#   - CPU of the whole program (all threads, per second of wall time) showing
#     the simulated 1080p60 NV12 stream in its default 1024x576 view; the same
#     program with the preview off (-v=0: capture, copy-free counting, audio);
#     and a GStreamer peer showing a 1080p60 NV12 picture scaled to 1024x576
#     (videoscale ! videoconvert ! ximagesink, its source a frozen frame so
#     that it pays for the display only);
#   - frames shown per second by each;
#   - audio latency from the capture callback to the output's pull, on the
#     sound server and on the virtual output;
#   - the per-frame render and the render queue (Google Benchmark).
#   bench/preview_bench.sh [BUILD-DIR] [SECONDS]   (default build/bench, 10 s)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
mkdir -p "$build"
build=$(cd "$build" && pwd)
seconds=${2:-10}
if [ ! -x "$build/app/zqcapture-preview" ] || [ "${1:-}" = "" ]; then
  "$root/scripts/setup" >/dev/null
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build "$build" --target zqcapture-preview zq_x11_close_window preview_render_bench audio_latency >/dev/null
fi
# shellcheck source=../scripts/lib/preview-session.bash
source "$root/scripts/lib/preview-session.bash"
work="$build/preview-bench"
rm -rf "$work"
mkdir -p "$work"
session_start "$work"
ticks=$(getconf CLK_TCK)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
now_ns() { date +%s%N; }
# percent of one core between two (ticks, ns) samples
percent() { echo "$1 $2 $3 $4" | awk -v hz="$ticks" '{printf "%.1f", ($3 - $1) / hz * 1e9 / ($4 - $2) * 100}'; }

shown_count() {  # FILE: the last "shown" count the program reported
  sed -n 's/^PREVIEW: presented [0-9]* shown \([0-9]*\).*/\1/p' "$1" | tail -n1
}

# Asks the program for its frame counts (SIGUSR1) and waits for the answer.
report_shown() {  # PID FILE
  local before; before=$(grep -c '^PREVIEW:' "$2" || true)
  kill -USR1 "$1"
  for _ in $(seq 50); do
    [ "$(grep -c '^PREVIEW:' "$2" || true)" -gt "$before" ] && break
    sleep 0.02
  done
  shown_count "$2"
}

measure_preview() {  # NAME ARGS...: prints "cpu% fps"
  local name=$1; shift
  QT_QPA_PLATFORM=xcb "$build/app/zqcapture-preview" --simulate "$@" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$! window
  window=$(session_find_window "ZQCapture Preview")
  sleep 2
  local t0 s0 t1 s1 f0 f1
  f0=$(report_shown "$pid" "$work/$name.out"); t0=$(cpu_ticks "$pid"); s0=$(now_ns)
  sleep "$seconds"
  f1=$(report_shown "$pid" "$work/$name.out"); t1=$(cpu_ticks "$pid"); s1=$(now_ns)
  "$build/tests/app/zq_x11_close_window" "$window"
  wait "$pid"
  echo "$(percent "$t0" "$s0" "$t1" "$s1") $(echo "${f0:-0} ${f1:-0} $s0 $s1" | awk '{printf "%.1f", ($2 - $1) * 1e9 / ($4 - $3)}')"
}

measure_peer() {  # prints "cpu% fps"
  gst-launch-1.0 -v videotestsrc pattern=smpte75 num-buffers=1 \
    ! video/x-raw,format=NV12,width=1920,height=1080 ! imagefreeze is-live=true ! video/x-raw,framerate=60/1 \
    ! videoscale ! videoconvert ! video/x-raw,width=1024,height=576 \
    ! identity name=shown silent=false ! ximagesink sync=true >"$work/peer.out" 2>&1 &
  local pid=$!
  sleep 2
  local t0 s0 t1 s1 f0 f1
  t0=$(cpu_ticks "$pid"); s0=$(now_ns); f0=$(grep -c 'shown: last-message' "$work/peer.out" || true)
  sleep "$seconds"
  t1=$(cpu_ticks "$pid"); s1=$(now_ns); f1=$(grep -c 'shown: last-message' "$work/peer.out" || true)
  kill -INT "$pid"; wait "$pid" || true
  echo "$(percent "$t0" "$s0" "$t1" "$s1") $(echo "$f0 $f1 $s0 $s1" | awk '{printf "%.1f", ($2 - $1) * 1e9 / ($4 - $3)}')"
}

echo "== preview CPU, 1080p60 NV12 into 1024x576, ${seconds} s each, $(nproc) cores"
read -r preview_cpu preview_fps < <(measure_preview preview)
read -r off_cpu _ < <(measure_preview preview-off -v=0)
read -r peer_cpu peer_fps < <(measure_peer)
printf '  %-44s %6s%% of one core, %5s frames shown/s\n' "zqcapture-preview (whole program)" "$preview_cpu" "$preview_fps"
printf '  %-44s %6s%% of one core\n' "zqcapture-preview -v=0 (capture and audio only)" "$off_cpu"
printf '  %-44s %6s%% of one core, %5s frames shown/s\n' "gst-launch-1.0 videoscale ! videoconvert ! ximagesink" "$peer_cpu" "$peer_fps"
echo "$preview_cpu $peer_cpu" | awk '{printf "  preview / peer: %.2f (aim: at most 0.50; preview at most 25%%)\n", $1 / $2}'

echo "== audio latency"
"$build/bench/audio_latency" "$seconds" pulse
"$build/bench/audio_latency" "$seconds" virtual

echo "== per-frame render and render queue"
"$build/bench/preview_render_bench" --benchmark_min_time=0.5
