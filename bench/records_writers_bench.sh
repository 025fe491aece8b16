#!/usr/bin/env bash
# Many writers into one store: PROCS `upk flash --ports` processes of PORTS ports each (a port's
# process per port, so PROCS x PORTS writers), every port a `upk simulate` on its own
# pseudo-terminal at 38400 baud serving RUNS runs of 16 pages of 264 bytes (`--repeat --count`),
# once recording into a file of JSON lines, once into one SQLite database, and with
# UPK_BENCH_PG=postgresql://… once into that PostgreSQL server.
#   bench/records_writers_bench.sh [BUILD_DIR] [PROCS] [PORTS] [RUNS]   (default 20 32 3)
# Per store: the wall time from the first `upk flash` started to the last one ended, as a multiple
# of the JSON lines' time, and whether every run's record is there exactly once.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
procs=${2:-20}
ports=${3:-32}
runs=${4:-3}
bench/build-upk.sh "$build"
upk=$PWD/$build/bin/upk
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n 65536 2>/dev/null || true

head -c $((16 * 256)) /dev/urandom >"$work/image.bin"
"$upk" pack --page-size 264 --hw 2.105.3 --sw 1.2.0.3 "$work/image.bin" "$work/f.upk" >/dev/null

# round STORE: one round of every writer into STORE; prints the wall time in seconds.
round() {
  local store=$1 dir=$work/round-$2
  mkdir -p "$dir"
  pids=()
  local n
  for ((n = 0; n < procs * ports; n++)); do
    "$upk" simulate --pty --start-on-open --expect "$work/f.upk" --runs "$runs" >"$dir/sim$n.out" 2>"$dir/sim$n.err" &
    pids+=($!)
  done
  for ((n = 0; n < procs * ports; n++)); do
    while [[ ! -s $dir/sim$n.out ]]; do sleep 0.05; done
  done
  local start end p list
  start=$(date +%s.%N)
  local flashes=()
  for ((p = 0; p < procs; p++)); do
    list=
    for ((n = p * ports; n < (p + 1) * ports; n++)); do list+=${list:+,}$(head -n 1 "$dir/sim$n.out"); done
    "$upk" flash --yes --quiet --repeat --count "$runs" --ports "$list" --station "bench-$p" --record "$store" \
      "$work/f.upk" >"$dir/flash$p.out" 2>&1 &
    flashes+=($!)
  done
  local failed=0
  for pid in "${flashes[@]}"; do wait "$pid" || failed=1; done
  end=$(date +%s.%N)
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  ((failed == 0)) || { echo "a upk flash failed: $(cat "$dir"/flash*.out | head -20)" >&2; exit 1; }
  echo "$end - $start" | bc
}

# count STORE: the records and the distinct run ids in STORE.
count() {
  "$upk" report "$1" --json | python3 -c 'import json,sys; print(sum(json.loads(l)["runs"] for l in sys.stdin))'
}
distinct() {
  "$upk" records copy "$1" "$work/distinct-$2.jsonl" >/dev/null
  python3 -c 'import json,sys; ids=[json.loads(l)["run_id"] for l in open(sys.argv[1])]; print(len(set(ids)))' \
    "$work/distinct-$2.jsonl"
}

expected=$((procs * ports * runs))
echo "$procs processes x $ports ports x $runs runs = $expected records"
printf '%-14s %10s %8s %10s %10s\n' store "wall (s)" "x JSON" records distinct
base=$(round "$work/runs.jsonl" jsonl)
printf '%-14s %10.2f %8.3f %10s %10s\n' "JSON lines" "$base" 1 "$(count "$work/runs.jsonl")" "$(distinct "$work/runs.jsonl" j)"
t=$(round "$work/runs.db" sqlite)
printf '%-14s %10.2f %8.3f %10s %10s\n' SQLite "$t" "$(echo "$t / $base" | bc -l)" "$(count "$work/runs.db")" \
  "$(distinct "$work/runs.db" s)"
if [[ -n ${UPK_BENCH_PG:-} ]]; then
  t=$(round "$UPK_BENCH_PG" pg)
  printf '%-14s %10.2f %8.3f %10s %10s\n' PostgreSQL "$t" "$(echo "$t / $base" | bc -l)" \
    "$(count "$UPK_BENCH_PG")" "$(distinct "$UPK_BENCH_PG" p)"
fi
