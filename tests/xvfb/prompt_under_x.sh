#!/usr/bin/env bash
# The power-cycle prompt on a real X server with a window manager: once Start
# is confirmed, the prompt comes up with its frame centred on the work area, as
# the main window's is.
#   prompt_under_x.sh SOFTWARE_UPDATE UPK
set -euo pipefail
program=$(realpath "$1")
upk=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/xvfb.sh"
. "$here/window_support.sh"
xvfb_install

title='Bench 7'
window_test_begin

# An instrument that stays silent: the prompt stays up, waiting for it.
start_silent_instrument

pack_sample "$app/image.upk"
cp "$program" "$app/software-update"
printf '[Common]\r\nTitle=%s\r\nPortIndex=0\r\n[SerialComm]\r\nbench=%s\r\n' \
  "$title" "$scratch/instrument" >"$app/software-update.ini"

(cd "$app" && ASAN_OPTIONS=detect_leaks=0 exec ./software-update image.upk) >"$scratch/program.log" 2>&1 &
APP_PID=$!
id=$(xvfb_window "$APP_PID" 60) || fail "no window appeared within 60 s"
wait_centred "$id" || fail "the main window's frame is not centred: $frame"

# Start (BitBtn1, in the bottom right corner), then Yes, the question's default.
xvfb_click "$id" 277 315
box=$(xvfb_other_window "$APP_PID" "$id" 30) || fail "Start asked nothing"
xdotool windowactivate --sync "$box" >/dev/null 2>&1 || true
xdotool key Return
xvfb_gone "$box" 20 || fail "the question stayed open"

prompt=$(xvfb_other_window "$APP_PID" "$id" 30) || fail "no prompt appeared after Start was confirmed"
wait_centred "$prompt" || fail "the prompt's frame is not centred: $frame"
echo "PASS: the prompt's frame $frame"
