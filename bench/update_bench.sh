#!/usr/bin/env bash
# Full updates through `upk flash` against `upk simulate` on a pseudo-terminal
# paced at 38400 baud, for three page sizes in page order and in random order,
# then ten seconds with the port open and the instrument silent.
#   bench/update_bench.sh [BUILD_DIR] [FLASH_OPTION...]
# BUILD_DIR defaults to build/release (built here); any further arguments are
# passed to every `upk flash` (e.g. --low-latency).
#
# Per row: the run's elapsed time (the simulator's, from power-on to the last
# progress report), the protocol's floor on that line, floor / elapsed, the
# updater's CPU time over its whole life as a share of that elapsed time, and
# its peak RSS. The floor is the line time of every frame both ways at 3840
# bytes/s (request, page frame, progress report), plus the 20 ms of silence
# after each request that the port's read interval waits, plus the simulator's
# write time per page (0 here). The line time alone, without the 20 ms, is
# given as well: it is the floor of --low-latency, which answers a request at
# its last byte.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
shift || true
flash_options=("$@")
bench/build-upk.sh "$build"
upk=$PWD/$build/bin/upk
work=$(mktemp -d)
sim_pid=
cleanup() {
  [[ -n ${sim_pid:-} ]] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

json_number() { sed -n "s/^ *\"$1\": *\([0-9.]*\).*/\1/p" "$2" | head -n 1; }

printf '%-12s %-10s %9s %9s %8s %8s %9s\n' "pages" "order" "elapsed" "floor" "ratio" "CPU" "peak RSS"
printf '%-12s %-10s %9s %9s %8s %8s %9s\n' "" "" "s" "s" ">= 0.98" "<= 1 %" "KiB"
for shape in 264x256 1032x128 4104x32; do
  size=${shape%x*} pages=${shape#*x}
  head -c $((pages * (size - 8))) /dev/urandom >"$work/image.bin"
  "$upk" pack --page-size "$size" --hw 2.105.3 --sw 1.2.0.3 "$work/image.bin" "$work/f.upk" >/dev/null
  for order in sequential random; do
    rm -f "$work/report.json"
    coproc SIM { exec "$upk" simulate --pty --link "$work/tty" --start-on-open --expect "$work/f.upk" \
      --order "$order" --report "$work/report.json" 2>/dev/null; }
    sim_pid=$SIM_PID  # bash forgets SIM_PID once the coprocess has ended
    read -r -t 30 -u "${SIM[0]}" _
    /usr/bin/time -f '%U %S %M' -o "$work/time.txt" \
      "$upk" flash --port "$work/tty" --yes --quiet "${flash_options[@]}" "$work/f.upk" >/dev/null
    wait "$sim_pid" || { echo "the simulator did not pass ($shape, $order)" >&2; exit 1; }
    sim_pid=
    elapsed_ms=$(json_number elapsed_ms "$work/report.json")
    read -r user sys rss <"$work/time.txt"
    awk -v p="$pages" -v z="$size" -v o="$order" -v e="$elapsed_ms" -v u="$user" -v s="$sys" -v r="$rss" 'BEGIN {
      line = p * (12 + (z + 6) + 12) / 3840; floor = line + p * 0.020; el = e / 1000
      printf "%-12s %-10s %9.2f %9.2f %8.3f %7.2f%% %9d   (line time alone %.2f s, ratio %.3f)\n",
        p " x " z, o, el, floor, floor / el, 100 * (u + s) / el, r, line, line / el
    }'
  done
done

# Ten seconds with the port open and nobody talking.
coproc SIM { exec "$upk" simulate --pty --silent --pages 4 2>"$work/idle-sim.log"; }
sim_pid=$SIM_PID
read -r -t 30 -u "${SIM[0]}" idle_port || { echo "the silent simulator did not start:" >&2; cat "$work/idle-sim.log" >&2; exit 1; }
"$upk" flash --port "$idle_port" --yes --timeout 60 "${flash_options[@]}" "$work/f.upk" >"$work/idle.log" 2>&1 &
flash=$!
until grep -q "is open" "$work/idle.log" 2>/dev/null; do
  kill -0 "$flash" 2>/dev/null || { echo "upk flash ended early:" >&2; cat "$work/idle.log" >&2; exit 1; }
  sleep 0.1
done
ticks() { awk '{ print $14 + $15 }' "/proc/$flash/stat"; }
before=$(ticks)
sleep 10
after=$(ticks)
kill -INT "$flash"; wait "$flash" || true
if [[ -n $sim_pid ]]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
sim_pid=
awk -v b="$before" -v a="$after" -v hz="$(getconf CLK_TCK)" 'BEGIN {
  printf "idle, port open, instrument silent, 10 s: CPU %.3f s (%.3f %%, target about 0)\n", (a - b) / hz, 100 * (a - b) / hz / 10
}'
