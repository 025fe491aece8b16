#!/usr/bin/env bash
# The records at a factory's scale: N runs (default 1,000,000) as JSON lines (bench/records_gen.py),
# copied into an SQLite database by `upk records copy`, then `upk report` grouped by update file
# and socket (--by sha256,location) over the database and, for comparison, over the file. With
# UPK_BENCH_PG=postgresql://… (a server the caller runs, its password from ~/.pgpass) the same
# copy and report against PostgreSQL.
#   bench/records_bench.sh [BUILD_DIR] [N]
# Each figure is the wall time of the command (the best of three for the reports).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
count=${2:-1000000}
bench/build-upk.sh "$build"
upk=$PWD/$build/bin/upk
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seconds() {  # seconds COMMAND...: the command's wall time, its output dropped
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
best_of_three() {
  local best= t
  for _ in 1 2 3; do
    t=$(seconds "$@")
    if [[ -z $best ]] || (($(echo "$t < $best" | bc))); then best=$t; fi
  done
  echo "$best"
}

python3 bench/records_gen.py "$count" "$work/runs.jsonl"
echo "runs: $count ($(du -h "$work/runs.jsonl" | cut -f1) of JSON lines)"
printf '%-58s %8s\n' "what" "seconds"
printf '%-58s %8.2f\n' "upk records copy runs.jsonl runs.db" "$(seconds "$upk" records copy "$work/runs.jsonl" "$work/runs.db")"
printf '%-58s %8.2f\n' "upk records copy again (every run there already)" \
  "$(seconds "$upk" records copy "$work/runs.jsonl" "$work/runs.db")"
printf '%-58s %8.2f\n' "upk report runs.db --by sha256,location" \
  "$(best_of_three "$upk" report "$work/runs.db" --by sha256,location)"
printf '%-58s %8.2f\n' "upk report runs.db --by day --since 2026-12-20" \
  "$(best_of_three "$upk" report "$work/runs.db" --by day --since 2026-12-20)"
printf '%-58s %8.2f\n' "upk report runs.jsonl --by sha256,location" \
  "$(best_of_three "$upk" report "$work/runs.jsonl" --by sha256,location)"
if [[ -n ${UPK_BENCH_PG:-} ]]; then
  printf '%-58s %8.2f\n' "upk records copy runs.jsonl (PostgreSQL)" \
    "$(seconds "$upk" records copy "$work/runs.jsonl" "$UPK_BENCH_PG")"
  printf '%-58s %8.2f\n' "upk report (PostgreSQL) --by sha256,location" \
    "$(best_of_three "$upk" report "$UPK_BENCH_PG" --by sha256,location)"
fi
# The figures agree, whichever store they come from.
cmp <("$upk" report "$work/runs.db" --by sha256,location --json) \
  <("$upk" report "$work/runs.jsonl" --by sha256,location --json) && echo "the database's report and the file's agree"
