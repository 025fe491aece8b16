#!/usr/bin/env bash
# The program's window on a real X server with a window manager: the caption
# comes from the settings file, the client area has the form's size, the frame
# is centred on the work area, closing it
# through the window manager (as the close box does) ends the program with 0,
# and the settings file is rewritten on the way out. Then an update file named
# on the command line by a name that is not UTF-8 is read, and kept at exit.
#   window_under_x.sh SOFTWARE_UPDATE UPK
set -euo pipefail
program=$(realpath "$1")
upk=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/xvfb.sh"
xvfb_install

title='Bench 7 – обновление'

scratch=$(mktemp -d)
app=$(mktemp -d)
SIM_PID= APP_PID=
cleanup() {
  local pid
  for pid in "${APP_PID:-}" "${SIM_PID:-}"; do
    if [[ -n $pid ]]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  xvfb_stop
  rm -rf "$scratch" "$app"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  if [[ -s $scratch/program.log ]]; then
    echo "--- the program's output" >&2
    cat "$scratch/program.log" >&2
  fi
  exit 1
}

xvfb_start "$scratch"

# An instrument that stays silent on a pty: a port of the settings file's own,
# which the window lists; nothing is sent to it.
coproc SIM { exec "$upk" simulate --pty --link "$scratch/instrument" --start-on-open --silent --pages 4 2>"$scratch/simulator.log"; }
read -r -t 30 -u "${SIM[0]}" _ || fail "the simulator did not start"

cp "$program" "$app/software-update"
printf '[Common]\r\nTitle=%s\r\nPortIndex=0\r\n[SerialComm]\r\nbench=%s\r\n' \
  "$title" "$scratch/instrument" >"$app/software-update.ini"

# Qt and the X libraries keep allocations until exit; only leaks are ignored.
ASAN_OPTIONS=detect_leaks=0 "$app/software-update" >"$scratch/program.log" 2>&1 &
APP_PID=$!

id=$(xvfb_window "$APP_PID" 60) || fail "no window appeared within 60 s"

caption=$(xdotool getwindowname "$id")
[[ $caption == "$title" ]] || fail "caption is '$caption', expected '$title'"
size=$(xvfb_client_size "$id")
[[ $size == 512x340 ]] || fail "client area is $size, expected 512x340"
# Centred by its frame: the frame's middle is the work area's middle (to a pixel of rounding).
centred() {
  local extents work client
  extents=$(xprop -id "$id" _NET_FRAME_EXTENTS | sed -n 's/.*= *//p' | tr -d ' ')
  work=$(xprop -root _NET_WORKAREA | sed -n 's/.*= *//p' | tr -d ' ' | cut -d, -f1-4)
  client=$(xwininfo -id "$id" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
    /^ *Width:/ { w = $2 } /^ *Height:/ { h = $2 } END { print x "," y "," w "," h }')
  [[ -n $extents && -n $work ]] || return 1
  IFS=, read -r l r t b <<<"$extents"
  IFS=, read -r wx wy ww wh <<<"$work"
  IFS=, read -r cx cy cw ch <<<"$client"
  local fx=$((cx - l)) fy=$((cy - t)) fw=$((cw + l + r)) fh=$((ch + t + b))
  local dx=$(((2 * fx + fw) - (2 * wx + ww))) dy=$(((2 * fy + fh) - (2 * wy + wh)))
  frame="${fw}x${fh}+${fx}+${fy} in ${ww}x${wh}+${wx}+${wy}"
  ((dx >= -2 && dx <= 2 && dy >= -2 && dy <= 2))
}
frame=
for _ in $(seq 50); do centred && break; sleep 0.1; done
centred || fail "the window's frame is not centred: $frame"

# The caption the window manager shows, as a task list reads it.
wmctrl -l | grep -qF "$title" || fail "the window manager does not list '$title'"

# Closed as the close box closes it: the window manager asks the program to
# delete its window.
wmctrl -i -c "$id"
timeout 20 tail --pid="$APP_PID" -s 0.1 -f /dev/null ||
  fail "the program was still running 20 s after its window was closed"
status=0
wait "$APP_PID" || status=$?
APP_PID=
[[ $status -eq 0 ]] || fail "the program exited with $status"

settings=$(tr -d '\r' <"$app/software-update.ini")
for line in 'PortIndex=0' 'FileName=' "Title=$title"; do
  grep -qxF -- "$line" <<<"$settings" || fail "the settings file has no line '$line' after exit:
$settings"
done
# An update file named on the command line by a name that is not UTF-8 (a
# Latin-1 "é"), relative to the working folder: the window reads that very file
# (no box says it cannot) and FileName holds the name's own bytes at exit.
latin=lat$'\xe9'.upk
head -c 256 /dev/zero >"$scratch/image.bin"
"$upk" pack --page-size 72 --hw 2.105.3 --sw 1.2.0.3 "$scratch/image.bin" "$app/$latin" >/dev/null ||
  fail "upk pack could not make $latin"
printf '[Common]\r\nTitle=%s\r\n' "$title" >"$app/software-update.ini"
(cd "$app" && ASAN_OPTIONS=detect_leaks=0 exec ./software-update "$latin") >>"$scratch/program.log" 2>&1 &
APP_PID=$!
id=$(xvfb_window "$APP_PID" 60) || fail "no window appeared within 60 s for $latin"
# The caption shows the byte as a replacement character; a refused file would show its box first.
expected="$title - 'lat"$'\xef\xbf\xbd'".upk'"
latin_caption=$(xdotool getwindowname "$id")
[[ $latin_caption == "$expected" ]] || fail "with $latin the first window is '$latin_caption', expected '$expected'"
wmctrl -i -c "$id"
timeout 20 tail --pid="$APP_PID" -s 0.1 -f /dev/null ||
  fail "the program was still running 20 s after its window was closed"
status=0
wait "$APP_PID" || status=$?
APP_PID=
[[ $status -eq 0 ]] || fail "the program exited with $status"
line="FileName=$(cd "$app" && pwd -P)/$latin"
LC_ALL=C grep -qxF -- "$line" < <(tr -d '\r' <"$app/software-update.ini") ||
  fail "the settings file has no line '$line' after exit:
$(tr -d '\r' <"$app/software-update.ini" | od -c | head -20)"

echo "PASS: caption '$caption', client area $size, frame $frame, closed with exit 0, settings rewritten," \
  "a file name that is not UTF-8 read and kept"
