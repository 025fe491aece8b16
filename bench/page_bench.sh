#!/usr/bin/env bash
# The station page's cost to the runs: N ports at once (default 128), each a `upk simulate` on its
# own pseudo-terminal paced at 38400 baud, 128 pages of 264 bytes, first without --serve, then
# with it and 8 clients reading /events as browsers do; then a client that never reads while the
# ports run one instrument after another for STALL seconds (default 300).
#   bench/page_bench.sh [BUILD_DIR] [PORTS] [STALL]
#
# Per row: the wall time of `upk flash` and as a multiple of the first row's, the parent
# process's own CPU time as a share of the wall time (the children's is the same with or without
# the page), and for the readers the run events each got and the delay from a progress event's
# own time (the child's clock) to its arrival at the reader: median and 99th percentile, over all
# readers. The stalled row gives the parent's resident set at the start and its peak.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
ports=${2:-128}
stall=${3:-300}
bench/build-upk.sh "$build"
upk=$PWD/$build/bin/upk
work=$(mktemp -d)
sims=()
cleanup() {
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/page_station.sh
. bench/page_station.sh
make_update_file

printf '%-26s %9s %8s %10s %8s %10s %10s\n' "run" "wall" "x plain" "parent CPU" "events" "median" "p99"
printf '%-26s %9s %8s %10s %8s %10s %10s\n' "" "s" "<= 1.02" "" "/reader" "ms" "ms"
plain=
for mode in plain served; do
  start_sims 1
  serve=()
  [[ $mode == plain ]] || serve=(--serve 127.0.0.1:0)
  start=$(date +%s.%N)
  "$upk" flash "${args[@]}" "${serve[@]}" --yes "$work/f.upk" >"$work/out.txt" 2>&1 &
  flash=$!
  readers=()
  if [[ $mode == served ]]; then
    url=$(page_url "$work/out.txt")
    port=${url#http://127.0.0.1:}
    port=${port%/}
    for r in $(seq 8); do
      python3 bench/sse_reader.py "$port" >"$work/reader$r.json" &
      readers+=($!)
    done
  fi
  follow_cpu "$flash"
  wait "$flash" || { echo "upk flash failed: $(tail -n 3 "$work/out.txt")" >&2; exit 1; }
  end=$(date +%s.%N)
  for pid in "${readers[@]}"; do wait "$pid"; done
  for pid in "${sims[@]}"; do wait "$pid" || { echo "a simulator did not pass" >&2; exit 1; }; done
  sims=()
  wall=$(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }')
  [[ -n $plain ]] || plain=$wall
  figures="- - -"
  if [[ $mode == served ]]; then
    figures=$(python3 - "$work"/reader*.json <<'PY'
import json, sys
rows = [json.load(open(f)) for f in sys.argv[1:]]
events = sum(r["events"] for r in rows) / len(rows)
print("%.0f %.1f %.1f" % (events, max(r["median_ms"] for r in rows), max(r["p99_ms"] for r in rows)))
PY
)
  fi
  read -r events median p99 <<<"$figures"
  awk -v m="$mode $ports ports" -v w="$wall" -v p="$plain" -v c="$cpu" -v e="$events" -v a="$median" -v b="$p99" \
    'BEGIN { printf "%-26s %9.2f %8.3f %9.2f%% %8s %10s %10s\n", m, w, w / p, 100 * c / w, e, a, b }'
done

# A client that never reads, for `stall` seconds of back-to-back runs.
runs=$(awk -v s="$stall" 'BEGIN { r = int(s / 9) + 1; print r }')
start_sims "$runs"
"$upk" flash "${args[@]}" --repeat --count "$runs" --serve 127.0.0.1:0 --yes "$work/f.upk" >"$work/out.txt" 2>&1 &
flash=$!
url=$(page_url "$work/out.txt")
port=${url#http://127.0.0.1:}
port=${port%/}
first_rss=$(own_rss "$flash")
python3 bench/sse_reader.py "$port" --stall "$((stall + 60))" &
stalled=$!
start=$(date +%s.%N)
peak=0
while kill -0 "$flash" 2>/dev/null; do
  rss=$(own_rss "$flash")
  [[ -z $rss ]] || ((rss <= peak)) || peak=$rss
  sleep 1
done
wait "$flash" || { echo "upk flash failed: $(tail -n 3 "$work/out.txt")" >&2; exit 1; }
end=$(date +%s.%N)
kill "$stalled" 2>/dev/null || true
for pid in "${sims[@]}"; do wait "$pid" || { echo "a simulator did not pass" >&2; exit 1; }; done
sims=()
awk -v n="$ports" -v r="$runs" -v w="$(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }')" \
  -v a="$first_rss" -v b="$peak" 'BEGIN {
    printf "stalled reader, %d ports x %d runs: %.1f s (%.2f s a run), parent RSS %.1f MiB at start, %.1f MiB peak\n",
      n, r, w, w / r, a / 1024, b / 1024 }'
