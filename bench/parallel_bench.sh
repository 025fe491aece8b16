#!/usr/bin/env bash
# Four instruments at once against one: `upk flash` over 1 and then 4 ports, each
# port a `upk simulate` on its own pseudo-terminal paced at 38400 baud, 128 pages
# of 264 bytes.
#   bench/parallel_bench.sh [BUILD_DIR] [PORTS]
# BUILD_DIR defaults to build/release (built here); PORTS to 4.
#
# Per row: the wall time of `upk flash` from its start to its end, the longest of
# the simulators' runs (power-on to the last progress report), and the CPU time of
# the whole `upk flash` process tree (the parent and its per-port children) as a
# share of the wall time, in all and per port.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
many=${2:-4}
bench/build-upk.sh "$build"
upk=$PWD/$build/bin/upk
work=$(mktemp -d)
sims=()
cleanup() {
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

head -c $((128 * 256)) /dev/urandom >"$work/image.bin"
"$upk" pack --page-size 264 --hw 2.105.3 --sw 1.2.0.3 "$work/image.bin" "$work/f.upk" >/dev/null

json_number() { sed -n "s/^ *\"$1\": *\([0-9.]*\).*/\1/p" "$2" | head -n 1; }

printf '%-6s %9s %12s %9s %10s\n' "ports" "wall" "longest run" "CPU" "CPU/port"
printf '%-6s %9s %12s %9s %10s\n' "" "s" "s" "" "<= 1 %"
for ports in 1 "$many"; do
  sims=()
  args=()
  for ((i = 0; i < ports; i++)); do
    rm -f "$work/report$i.json"
    "$upk" simulate --pty --link "$work/tty$i" --start-on-open --expect "$work/f.upk" \
      --report "$work/report$i.json" >/dev/null 2>&1 &
    sims+=($!)
    args+=(--port "$work/tty$i")
  done
  for ((i = 0; i < ports; i++)); do
    for _ in $(seq 100); do [[ -e $work/tty$i ]] && break; sleep 0.1; done
  done
  start=$(date +%s.%N)
  /usr/bin/time -f '%U %S' -o "$work/time.txt" "$upk" flash "${args[@]}" --yes "$work/f.upk" >/dev/null
  end=$(date +%s.%N)
  longest=0
  for ((i = 0; i < ports; i++)); do
    wait "${sims[$i]}" || { echo "simulator $i did not pass" >&2; exit 1; }
    e=$(json_number elapsed_ms "$work/report$i.json")
    longest=$(awk -v a="$longest" -v b="$e" 'BEGIN { print (b / 1000 > a) ? b / 1000 : a }')
  done
  sims=()
  read -r user sys <"$work/time.txt"
  awk -v n="$ports" -v s="$start" -v e="$end" -v l="$longest" -v u="$user" -v y="$sys" 'BEGIN {
    w = e - s; c = 100 * (u + y) / w
    printf "%-6d %9.2f %12.2f %8.2f%% %9.2f%%\n", n, w, l, c, c / n
  }'
done
