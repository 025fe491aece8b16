#!/usr/bin/env bash
# The file chooser as the operator uses it, on a real X server with a window
# manager: a name typed without its extension ("lower" beside lower.upk) and
# confirmed with Return chooses lower.upk, without a box saying it is missing.
#   file_chooser_under_x.sh SOFTWARE_UPDATE UPK
set -euo pipefail
program=$(realpath "$1")
upk=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/xvfb.sh"
. "$here/window_support.sh"
xvfb_install

title='Bench 7'
window_test_begin

pack_sample "$app/lower.upk"
cp "$program" "$app/software-update"
printf '[Common]\r\nTitle=%s\r\n' "$title" >"$app/software-update.ini"

# The chooser starts in the working folder, which holds lower.upk.
(cd "$app" && ASAN_OPTIONS=detect_leaks=0 exec ./software-update) >"$scratch/program.log" 2>&1 &
APP_PID=$!
id=$(xvfb_window "$APP_PID" 60) || fail "no window appeared within 60 s"

# The "..." button beside the file field.
xvfb_click "$id" 291 50
chooser=$(xvfb_other_window "$APP_PID" "$id" 30) || fail "the chooser did not open"
xdotool windowactivate --sync "$chooser" >/dev/null 2>&1 || true
sleep 1  # the folder is listed
# Typed into the name field, which has the focus, and confirmed.
xdotool type --delay 60 lower
sleep 0.5
xdotool key Return
if ! xvfb_gone "$chooser" 10; then
  names=$(for w in $(xdotool search --onlyvisible --pid "$APP_PID"); do xdotool getwindowname "$w"; done)
  fail "the chooser is still open after Return; windows shown: $names"
fi
other=$(xvfb_other_window "$APP_PID" "$id" 2) && fail "a box came up: $(xdotool getwindowname "$other")"

expected="$title - 'lower.upk'"
caption=
for _ in $(seq 50); do
  caption=$(xdotool getwindowname "$id")
  [[ $caption == "$expected" ]] && break
  sleep 0.1
done
[[ $caption == "$expected" ]] || fail "the window's caption is '$caption', expected '$expected'"
echo "PASS: 'lower' chose lower.upk"
