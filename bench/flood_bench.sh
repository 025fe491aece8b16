#!/usr/bin/env bash
# A hostile instrument against `upk flash`: REQUESTS page requests (default 40000)
# for 64 KB pages sent in one burst, unpaced, on a pseudo-terminal whose far end
# reads nothing until the last request has gone out; then the instrument takes
# the update as usual. A plain update of the same file first, for comparison.
# Fails unless the updater's peak resident set under the flood stays under 64 MB.
#   bench/flood_bench.sh [BUILD_DIR] [REQUESTS]
# BUILD_DIR defaults to build/release (built here). The peak is the child's
# maximum resident set as wait4 reports it (GNU time's %M).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
requests=${2:-40000}
limit_kib=$((64 * 1024))
bench/build-upk.sh "$build"
upk=$PWD/$build/bin/upk
work=$(mktemp -d)
sim_pid=
cleanup() {
  [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A field of the first JSON object in a file (the record holds one line per run).
json_value() { python3 -c 'import json,sys; print(json.loads(open(sys.argv[2]).readline() if sys.argv[2].endswith(".jsonl") else open(sys.argv[2]).read()).get(sys.argv[1]))' "$1" "$2" 2>/dev/null || echo "?"; }

# 16 pages of 65532 bytes: the largest page a page frame carries (65538 bytes a frame).
pages=16 size=65532
head -c $((pages * (size - 8))) /dev/urandom >"$work/image.bin"
"$upk" pack --page-size "$size" --hw 2.105.3 --sw 1.2.0.3 "$work/image.bin" "$work/f.upk" >/dev/null

# One update through `upk flash` against a simulator that first floods the line with
# `flood` requests (0: none); prints its figures and sets rss (KiB).
run() {
  local flood=$1 code=0 sim_code=0 wall user sys
  rm -f "$work/report.json" "$work/record.jsonl"
  coproc SIM { exec "$upk" simulate --pty --link "$work/tty" --start-on-open --expect "$work/f.upk" --baud 0 \
    --answer-timeout 5000 --flood "$flood" --report "$work/report.json" 2>"$work/sim.log"; }
  sim_pid=$SIM_PID
  read -r -t 30 -u "${SIM[0]}" _ || { echo "the simulator did not start:" >&2; cat "$work/sim.log" >&2; exit 1; }
  /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" \
    "$upk" flash --port "$work/tty" --yes --quiet --record "$work/record.jsonl" "$work/f.upk" >"$work/flash.log" 2>&1 ||
    code=$?
  wait "$sim_pid" || sim_code=$?
  sim_pid=
  read -r wall user sys rss < <(tail -n 1 "$work/time.txt")
  printf '%6s  %4s  %-8s  %6s  %6s  %6s  %-6s  %9s  %9.1f\n' "$flood" "$code" "$(json_value outcome "$work/record.jsonl")" \
    "$wall" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" "$(json_value page_frames_sent "$work/record.jsonl")" \
    "$sim_code/$(json_value passed "$work/report.json")" "$(json_value requests "$work/report.json")" \
    "$(awk -v r="$rss" 'BEGIN { print r / 1024 }')"
}

printf '%s pages of %s bytes (%s bytes a page frame), unpaced; requests of 12 bytes\n' "$pages" "$size" $((size + 6))
printf '%6s  %4s  %-8s  %6s  %6s  %6s  %-6s  %9s  %9s\n' flood exit outcome wall CPU frames sim requests "peak RSS"
printf '%6s  %4s  %-8s  %6s  %6s  %6s  %-6s  %9s  %9s\n' "" "" "" s s sent "" "" MB
run 0
run "$requests"
if ((rss >= limit_kib)); then
  echo "FAILED: peak RSS under the flood ${rss} KiB is not under ${limit_kib} KiB" >&2
  exit 1
fi
echo "peak RSS under the flood is under the limit of $((limit_kib / 1024)) MB"
