#!/usr/bin/env bash
# One update through the window, as an operator runs it, against the simulator
# on a pseudo-terminal paced at 38400 baud: elapsed time from the click on Start
# to the instrument's last page, and the window process's CPU time meanwhile.
#   bench/window_run.sh [BUILD_DIR]     (default: build/release, built here)
# Prints one line of figures and the simulator's report.
set -euo pipefail
cd "$(dirname "$0")/.."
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

cp "$build/bin/software-update" "$work/"
printf '[Common]\r\nPortIndex=0\r\nFileName=%s\r\n[SerialComm]\r\nsim=%s\r\n' "$work/sample.upk" "$work/instrument" \
  >"$work/software-update.ini"
"$work/software-update" >"$work/program.log" 2>&1 &
APP_PID=$!
id=$(xvfb_window "$APP_PID" 60)

ticks() { awk '{ print $14 + $15 }' "/proc/$APP_PID/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
start=$(date +%s.%N)
xdotool mousemove --window "$id" 277 315 click 1
question=$(xvfb_other_window "$APP_PID" "$id" 30)
xdotool windowfocus --sync "$question" 2>/dev/null || true
xdotool key Return
wait "$SIM_PID" || true
SIM_PID=
end=$(date +%s.%N)
after=$(ticks)

awk -v s="$start" -v e="$end" -v b="$before" -v a="$after" -v hz="$hz" -v p=$pages -v z=$page_size 'BEGIN {
  el = e - s; cpu = (a - b) / hz
  printf "window, %d pages of %d bytes at 38400 baud: %.2f s from Start to the last page, CPU %.2f s (%.2f %%)\n", p, z, el, cpu, 100 * cpu / el
}'
cat "$work/report.json"
echo
