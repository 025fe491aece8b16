#!/usr/bin/env bash
# Many instruments at once against one: `upk flash` over 1, 4, 16 and 32 ports,
# each port a `upk simulate` on its own pseudo-terminal paced at 38400 baud, 128
# pages of 264 bytes.
#   bench/parallel_bench.sh [BUILD_DIR] [COUNTS]
# BUILD_DIR defaults to build/release (built here); COUNTS to "1 4 16 32" (the
# first count is the one the others are compared with).
#
# Per row: the wall time of `upk flash` from its start to its end and as a
# multiple of the first row's, the longest of the simulators' runs (power-on to
# the last progress report), the CPU time of the whole `upk flash` process tree
# (the parent and its per-port children) as a share of the wall time, in all and
# per port, and the tree's peak memory (the largest sum of its processes'
# resident sets, sampled every 0.2 s).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
counts=${2:-1 4 16 32}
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

# The resident set of a process and all its descendants, in KiB.
tree_rss() {
  ps -e -o pid=,ppid=,rss= | awk -v root="$1" '
    { parent[$1] = $2; rss[$1] = $3 }
    END {
      for (p in parent) {
        q = p
        while (q != "" && q != 0 && q != root) q = parent[q]
        if (q == root) total += rss[p]
      }
      print total + 0
    }'
}

printf '%-6s %9s %8s %12s %9s %10s %10s\n' "ports" "wall" "x one" "longest run" "CPU" "CPU/port" "peak RSS"
printf '%-6s %9s %8s %12s %9s %10s %10s\n' "" "s" "<= 1.1" "s" "" "<= 0.5 %" "MiB"
first_wall=
for ports in $counts; do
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
  /usr/bin/time -f '%U %S' -o "$work/time.txt" "$upk" flash "${args[@]}" --yes "$work/f.upk" >/dev/null &
  flash=$!
  peak=0
  while kill -0 "$flash" 2>/dev/null; do
    rss=$(tree_rss "$flash")
    ((rss > peak)) && peak=$rss
    sleep 0.2
  done
  wait "$flash"
  end=$(date +%s.%N)
  longest=0
  for ((i = 0; i < ports; i++)); do
    wait "${sims[$i]}" || { echo "simulator $i did not pass" >&2; exit 1; }
    e=$(json_number elapsed_ms "$work/report$i.json")
    longest=$(awk -v a="$longest" -v b="$e" 'BEGIN { print (b / 1000 > a) ? b / 1000 : a }')
  done
  sims=()
  read -r user sys <"$work/time.txt"
  wall=$(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }')
  [[ -n $first_wall ]] || first_wall=$wall
  awk -v n="$ports" -v w="$wall" -v f="$first_wall" -v l="$longest" -v u="$user" -v y="$sys" -v m="$peak" 'BEGIN {
    c = 100 * (u + y) / w
    printf "%-6d %9.2f %8.2f %12.2f %8.2f%% %9.2f%% %10.1f\n", n, w, w / f, l, c, c / n, m / 1024
  }'
done
