#!/usr/bin/env bash
# One update through the window, as an operator runs it, against the simulator
# on a pseudo-terminal paced at 38400 baud: elapsed time from the click on Start
# to the instrument's last page, and the window process's CPU time meanwhile.
#   bench/window_run.sh [BUILD_DIR]     (default: build/release, built here)
#   bench/window_run.sh --windows       software-update.exe under wine instead
#                                       (scripts/build-windows.sh builds it)
# Prints one line of figures and the simulator's report. The floor is the line
# time of every frame both ways at 3840 bytes/s plus the 20 ms read interval
# after each request, as in bench/update_bench.sh.
set -euo pipefail
# shellcheck source=tests/wine/loader.sh
. "$(dirname "$0")/../tests/wine/loader.sh"
cd "$(dirname "$0")/.."
windows=
if [[ ${1:-} == --windows ]]; then
  windows=1
  shift
fi
build=${1:-build/release}
. scripts/xvfb.sh
xvfb_install
if [[ -z ${1:-} ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPK_BUILD_TESTS=OFF -DUPK_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" >/dev/null
fi
upk=$PWD/$build/bin/upk

work=$(mktemp -d)
APP_PID= SIM_PID=
cleanup() {
  for pid in "$APP_PID" "$SIM_PID"; do
    [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  done
  xvfb_stop
  rm -rf "$work"
}
trap cleanup EXIT

pages=128 page_size=264
head -c $((pages * (page_size - 8))) /dev/urandom >"$work/image.bin"
"$upk" pack --page-size $page_size --hw 2.105.3 --sw 1.2.0.3 "$work/image.bin" "$work/sample.upk" >/dev/null

xvfb_start "$work"
coproc SIM { exec "$upk" simulate --pty --link "$work/instrument" --start-on-open --expect "$work/sample.upk" \
  --report "$work/report.json"; }
SIM_PID=$SIM_PID
read -r -t 30 -u "${SIM[0]}" _

if [[ -z $windows ]]; then
  cp "$build/bin/software-update" "$work/"
  printf '[Common]\r\nPortIndex=0\r\nFileName=%s\r\n[SerialComm]\r\nsim=%s\r\n' "$work/sample.upk" "$work/instrument" \
    >"$work/software-update.ini"
  "$work/software-update" >"$work/program.log" 2>&1 &
  APP_PID=$!
  id=$(xvfb_window "$APP_PID" 60)
  pids() { echo "$APP_PID"; }
  server_pids() { :; }
else
  # A fresh wine prefix on this display; the simulator's pty is its COM5.
  scripts/build-windows.sh >/dev/null
  export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  wineserver -p >/dev/null 2>&1
  wineboot -i >/dev/null 2>&1
  trap 'wineserver -k 2>/dev/null || true; cleanup' EXIT
  ln -sfn "$(readlink -f "$work/instrument")" "$WINEPREFIX/dosdevices/com5"
  mkdir "$work/winapp"
  cp build/windows/bin/software-update.exe "$work/winapp/"
  printf '[Common]\r\nPortIndex=0\r\nFileName=%s\r\n[SerialComm]\r\n0=COM5\r\n' "$(winepath -w "$work/sample.upk")" \
    >"$work/winapp/software-update.ini"
  wine "$work/winapp/software-update.exe" >"$work/program.log" 2>&1 &
  APP_PID=$!
  id=$(timeout 60 xdotool search --sync --onlyvisible --name '^Software Update' | head -n 1)
  xdotool windowactivate --sync "$id"
  # The program's own process (wine starts it through a loader); the wine server apart.
  pids() { pgrep -f 'software-update\.exe'; }
  # The prefix's own server works in a folder named server-DEV-INODE of the prefix folder.
  server_dir=server-$(printf '%x' "$(stat -c %d "$WINEPREFIX")")-$(printf '%x' "$(stat -c %i "$WINEPREFIX")")
  server_pids() {
    local pid
    for pid in $(pgrep wineserver); do
      [[ $(readlink "/proc/$pid/cwd" 2>/dev/null) == */"$server_dir" ]] && echo "$pid"
    done
    return 0
  }
fi

# User + system time of the program's processes (or the wine server's: ticks server_pids), in clock ticks.
ticks() {
  local pid total=0
  for pid in $(${1:-pids}); do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)
before=$(ticks)
server_before=$(ticks server_pids)
start=$(date +%s.%N)
xdotool mousemove --window "$id" 277 315 click 1
if [[ -z $windows ]]; then
  question=$(xvfb_other_window "$APP_PID" "$id" 30)
else
  # The question is a message box with the program's title, beside the main window.
  question=
  for _ in $(seq 300); do
    question=$(xdotool search --onlyvisible --name '^Software Update' 2>/dev/null | grep -vx "$id" | head -n 1) || true
    [[ -n $question ]] && break
    sleep 0.1
  done
fi
xdotool windowfocus --sync "$question" 2>/dev/null || true
xdotool key Return
wait "$SIM_PID" || true
SIM_PID=
end=$(date +%s.%N)
after=$(ticks)
server_after=$(ticks server_pids)

awk -v s="$start" -v e="$end" -v b="$before" -v a="$after" -v hz="$hz" -v p=$pages -v z=$page_size \
  -v sb="$server_before" -v sa="$server_after" -v which="${windows:+Win32 window under wine}" 'BEGIN {
  el = e - s; cpu = (a - b) / hz
  floor = p * ((12 + z + 6 + 12) / 3840 + 0.020)
  if (which == "") which = "Qt window"
  printf "%s, %d pages of %d bytes at 38400 baud: %.2f s from Start to the last page, floor %.2f s (floor / elapsed %.3f), CPU %.2f s (%.2f %%)", which, p, z, el, floor, floor / el, cpu, 100 * cpu / el
  if (sa > sb) printf ", wine server %.2f s (%.2f %%)", (sa - sb) / hz, 100 * (sa - sb) / hz / el
  printf "\n"
}'
cat "$work/report.json"
echo
