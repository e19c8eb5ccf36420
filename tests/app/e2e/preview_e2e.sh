#!/usr/bin/env bash
# The preview end to end, in a private X display and sound server: started on
# the simulated hardware, it shows the picture's eight bars aspect-kept on
# black, plays the channel's tone on the default sink, and on a window
# manager's close request tears down and exits 0 at once.
#   preview_e2e.sh PREVIEW CLOSE-WINDOW CHECK WORK-DIR
# With ZQ_E2E_SLOWED=1 (a sanitizer's build) the rate and the gaps in the
# sound are not held to real time: such a build cannot keep 60 frames a
# second on a busy machine.
set -euo pipefail
app=$1 close_window=$2 check=$3 work=$4
root=$(cd "$(dirname "$0")/../../.." && pwd)
# shellcheck source=../../../scripts/lib/preview-session.bash
source "$root/scripts/lib/preview-session.bash"

rm -rf "$work"
mkdir -p "$work"
session_start "$work"

timeout 30 parec -d out.monitor --raw --format=s16le --rate=48000 --channels=2 >"$work/sink.raw" &
recorder=$!
session_pids+=("$recorder")

QT_QPA_PLATFORM=xcb "$app" --simulate --print-status >"$work/preview.out" 2>"$work/preview.err" &
preview=$!
window=$(session_find_window "ZQCapture Preview")
if [ -z "$window" ]; then
  echo "FAIL no preview window"; cat "$work/preview.err"; kill "$preview"; exit 1
fi
# Taller than 16:9, so the picture has black bands above and below.
xdotool windowsize "$window" 1024 760
sleep 3
eval "$(xdotool getwindowgeometry --shell "$window")"
session_screenshot "$work/screen.ppm"
status=0
"$check" picture "$work/screen.ppm" "$X" "$Y" "$WIDTH" "$HEIGHT" || status=1

# SIGUSR1: a report of the frame counts while running.
kill -USR1 "$preview"
for _ in $(seq 50); do grep -q '^PREVIEW:' "$work/preview.out" && break; sleep 0.02; done
shown=$(sed -n 's/^PREVIEW: presented [0-9]* shown \([0-9]*\).*/\1/p' "$work/preview.out" | head -n1)
if [ "${shown:-0}" -ge 60 ]; then echo "ok   $shown frames shown in about 3 s"; else
  echo "FAIL ${shown:-no} frames shown in about 3 s"; status=1; fi

"$close_window" "$window"
closed_at=$(date +%s%N)
exited=no
for _ in $(seq 40); do
  if ! kill -0 "$preview" 2>/dev/null; then exited=yes; break; fi
  sleep 0.05
done
if [ "$exited" = yes ]; then
  wait "$preview" && code=0 || code=$?
  echo "ok   closed in $(( ($(date +%s%N) - closed_at) / 1000000 )) ms, exit status $code"
  [ "$code" -eq 0 ] || status=1
else
  echo "FAIL still running 2 s after the close request"; kill -KILL "$preview"; status=1
fi
cat "$work/preview.out"
# Every status line (the report's and the closing one), as a number: the
# camera's 60 fps, give or take what a loaded machine delays; a slowed
# build's rate above 0 and never above the camera's.
rates=$(sed -n 's/^STATUS: 1920 x 1080 NV12 \([0-9]*\.[0-9][0-9]\) FPS $/\1/p' "$work/preview.out" | tr '\n' ' ')
lowest=57
slowed=()
if [ "${ZQ_E2E_SLOWED:-0}" = 1 ]; then lowest=0.01; slowed=(slowed); fi
if [ -n "$rates" ] && awk -v low="$lowest" '{ for (i = 1; i <= NF; ++i) if ($i + 0 < low || $i + 0 > 63) bad = 1 }
    END { exit bad }' <<<"$rates"; then
  echo "ok   status lines at ${rates% } FPS"; else echo "FAIL status lines at [${rates% }] FPS (from $lowest to 63 asked)"; status=1; fi
grep -q '^INFO: support resolution\[1920 x 1080\]$' "$work/preview.out" \
  && echo "ok   supported sizes listed" || { echo "FAIL no INFO lines"; status=1; }

kill -TERM "$recorder" 2>/dev/null || true
wait "$recorder" 2>/dev/null || true
"$check" tone "$work/sink.raw" "${slowed[@]}" || status=1
[ "$status" -eq 0 ] && echo "end to end: passed" || echo "end to end: FAILED"
exit "$status"
