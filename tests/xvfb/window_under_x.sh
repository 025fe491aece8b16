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
. "$here/window_support.sh"
xvfb_install

title='Bench 7 – обновление'

window_test_begin

# An instrument that stays silent on a pty: a port of the settings file's own,
# which the window lists; nothing is sent to it.
start_silent_instrument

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
wait_centred "$id" || fail "the window's frame is not centred: $frame"

# The caption the window manager shows, as a task list reads it.
wmctrl -l | grep -qF "$title" || fail "the window manager does not list '$title'"

# Closed as the close box closes it: the window manager asks the program to
# delete its window.
wmctrl -i -c "$id"
expect_clean_exit

settings=$(tr -d '\r' <"$app/software-update.ini")
for line in 'PortIndex=0' 'FileName=' "Title=$title"; do
  grep -qxF -- "$line" <<<"$settings" || fail "the settings file has no line '$line' after exit:
$settings"
done
# An update file named on the command line by a name that is not UTF-8 (a
# Latin-1 "é"), relative to the working folder: the window reads that very file
# (no box says it cannot) and FileName holds the name's own bytes at exit.
latin=lat$'\xe9'.upk
pack_sample "$app/$latin"
printf '[Common]\r\nTitle=%s\r\n' "$title" >"$app/software-update.ini"
(cd "$app" && ASAN_OPTIONS=detect_leaks=0 exec ./software-update "$latin") >>"$scratch/program.log" 2>&1 &
APP_PID=$!
id=$(xvfb_window "$APP_PID" 60) || fail "no window appeared within 60 s for $latin"
# The caption shows the byte as a replacement character; a refused file would show its box first.
expected="$title - 'lat"$'\xef\xbf\xbd'".upk'"
latin_caption=$(xdotool getwindowname "$id")
[[ $latin_caption == "$expected" ]] || fail "with $latin the first window is '$latin_caption', expected '$expected'"
wmctrl -i -c "$id"
expect_clean_exit
line="FileName=$(cd "$app" && pwd -P)/$latin"
LC_ALL=C grep -qxF -- "$line" < <(tr -d '\r' <"$app/software-update.ini") ||
  fail "the settings file has no line '$line' after exit:
$(tr -d '\r' <"$app/software-update.ini" | od -c | head -20)"

echo "PASS: caption '$caption', client area $size, frame $frame, closed with exit 0, settings rewritten," \
  "a file name that is not UTF-8 read and kept"
