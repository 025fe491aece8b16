#!/usr/bin/env bash
# Screenshots of the window for the README, taken on an X server of its own:
#   docs/window-file.png  an update file read, before the update
#   docs/window.png       mid-run, updating the instrument simulator
#   docs/window-windows.png  the Win32 window (software-update.exe under wine) mid-run
set -euo pipefail
# shellcheck source=tests/wine/loader.sh
. "$(dirname "$0")/../tests/wine/loader.sh"
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh
. scripts/xvfb.sh
. scripts/window.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPK_BUILD_TESTS=OFF -DUPK_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
upk="$PWD/build/release/bin/upk"
program="$PWD/build/release/bin/software-update"
docs="$PWD/docs"
mkdir -p "$docs"

# A short folder name, so the port and file fields show whole paths.
work=$(mktemp -d -t upd.XXX)
APP_PID= sim_pid=
cleanup() {
  local pid
  for pid in "$APP_PID" "$sim_pid"; do
    if [[ -n $pid ]]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  xvfb_stop
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

fail() {
  echo "screenshot.sh: $*" >&2
  exit 1
}

# The client position of the Start button's middle, and of a point 40 % along
# the progress bar.
start_x=277 start_y=315
bar_x=180 bar_y=315

xvfb_start "$work"

head -c 65536 < <(yes 'firmware 1.2.0.4 for hardware 2.105 ') >image.bin
"$upk" pack --page-size 264 --hw 2.105.3 --hw-list 3,7 --sw 1.2.0.3,1.2.0.4 image.bin sample.upk

# At 38400 baud the 256 pages take some 20 s: time enough to catch the run.
coproc SIM { exec "$upk" simulate --pty --link "$work/instrument" --start-on-open \
  --expect sample.upk --report report.json 2>simulator.log; }
sim_pid=$SIM_PID
read -r -t 30 -u "${SIM[0]}" _ || fail "the simulator did not start"

mkdir app
window_copy app "$program" "$upk" "$work/instrument" "$work/sample.upk"
app/software-update >program.log 2>&1 &
APP_PID=$!
main=$(xvfb_window "$APP_PID" 60) || fail "no window appeared"
xdotool windowactivate --sync "$main"
groove=$(xvfb_pixel "$main" "$bar_x" "$bar_y")

# Start reads the file, then asks whether the instrument is switched off. No:
# the file stays shown, nothing is sent.
xvfb_click "$main" "$start_x" "$start_y"
box=$(xvfb_other_window "$APP_PID" "$main") || fail "Start asked nothing"
xdotool windowactivate --sync "$box" key Escape
xvfb_gone "$box" || fail "the question stayed open after No"
[[ $(xdotool getwindowname "$main") == "Software Update - 'sample.upk'" ]] ||
  fail "the caption does not name the file: $(xdotool getwindowname "$main")"
xvfb_capture "$main" "$docs/window-file.png" frame

# Start again, and Yes. The power-cycle prompt closes by itself once the
# instrument speaks; the picture is taken when the bar has passed 40 %.
xvfb_click "$main" "$start_x" "$start_y"
box=$(xvfb_other_window "$APP_PID" "$main") || fail "Start asked nothing"
xdotool windowactivate --sync "$box" key Return
xvfb_gone "$box" || fail "the question stayed open after Yes"
deadline=$((SECONDS + 60))
until [[ $(xvfb_pixel "$main" "$bar_x" "$bar_y") != "$groove" ]]; do
  ((SECONDS < deadline)) || fail "the progress bar did not reach 40 % within 60 s"
  sleep 0.2
done
xvfb_capture "$main" "$docs/window.png" frame moving

# The end: the message box, OK, and the window closed as its close box does.
box=$(xvfb_other_window "$APP_PID" "$main" 120) || fail "the run did not end within 120 s"
xdotool windowactivate --sync "$box" key Return
xvfb_gone "$box" || fail "the message box stayed open after OK"
wmctrl -i -c "$main"
timeout 20 tail --pid="$APP_PID" -s 0.1 -f /dev/null || fail "the program did not end"
APP_PID=
sim_status=0
wait "$sim_pid" || sim_status=$?
sim_pid=
[[ $sim_status -eq 0 ]] || fail "the simulator did not pass (exit $sim_status): $(cat simulator.log)"
echo "docs/window-file.png and docs/window.png written; the simulator got every page intact."

# The Win32 window, software-update.exe under wine, mid-run on the same display:
# docs/window-windows.png. The wine prefix is made here, on this display.
"$root/scripts/build-windows.sh" >/dev/null
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p >/dev/null 2>&1
wineboot -i >/dev/null 2>&1
cleanup_wine() {
  [[ -n ${WIN_PID:-} ]] && kill "$WIN_PID" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  cleanup
}
trap cleanup_wine EXIT
coproc WSIM { exec "$upk" simulate --pty --start-on-open --expect sample.upk --report report-win.json \
  2>simulator-win.log; }
sim_pid=$WSIM_PID
read -r -t 30 -u "${WSIM[0]}" pty || fail "the simulator did not start"
ln -sfn "$pty" "$WINEPREFIX/dosdevices/com5"
mkdir winapp
cp "$root/build/windows/bin/software-update.exe" winapp/
# The settings' own port list: "0" sorts before every name the registry may hold.
printf '[Common]\r\nPortIndex=0\r\nFileName=%s\r\n[SerialComm]\r\n0=COM5\r\n' "$(winepath -w "$work/sample.upk")" \
  >winapp/software-update.ini
wine winapp/software-update.exe >program-win.log 2>&1 &
WIN_PID=$!
main=$(timeout 60 xdotool search --sync --onlyvisible --name '^Software Update' | head -n 1) ||
  fail "no Windows window appeared"
xdotool windowactivate --sync "$main"
groove=$(xvfb_pixel "$main" "$bar_x" "$bar_y")
xvfb_click "$main" "$start_x" "$start_y"
box=$(timeout 30 xdotool search --sync --onlyvisible --name '^Software Update' | grep -vx "$main" | head -n 1) || true
[[ -n $box ]] || box=$(xdotool getactivewindow)
xdotool key --window "$box" Return
deadline=$((SECONDS + 60))
until [[ $(xvfb_pixel "$main" "$bar_x" "$bar_y") != "$groove" ]]; do
  ((SECONDS < deadline)) || fail "the Windows window's progress bar did not move within 60 s"
  sleep 0.2
done
xvfb_capture "$main" "$docs/window-windows.png" frame
echo "docs/window-windows.png written."
