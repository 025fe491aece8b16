#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan + UBSan) into build/fuzz,
# replays each target's seed corpus from fuzz/corpus/, then fuzzes each target
# for FUZZ_SECONDS seconds (default 60) in a scratch copy of its corpus, so the
# tree's corpus never grows. Exits non-zero when any target crashed, hung, ran
# out of memory or broke one of its properties; the input that did it is kept
# in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh clang libclang-rt-14-dev

seconds=${FUZZ_SECONDS:-60}
build=build/fuzz
targets=(update_file updater_frames ini_file page_scanner)
# A single allocation above the malloc limit is a failure: from inputs of a few KB
# nothing legitimate comes near it.
options=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=64)

cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DUPK_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1"
cmake --build "$build" -j "$(nproc)"

artifacts=$build/artifacts
logs=$build/logs
mkdir -p "$artifacts" "$logs"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
run() {  # run TARGET LOG ARGS...: one libFuzzer run; the log's tail when it fails
  local target=$1 log=$2
  shift 2
  if ! "$build/bin/fuzz_$target" "${options[@]}" -artifact_prefix="$artifacts/$target-" "$@" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "FAILED: $target (log: $log, input: $artifacts/$target-*)"
    failed+=("$target")
    return 1
  fi
}

for t in "${targets[@]}"; do
  echo "== $t: replaying fuzz/corpus/$t"
  run "$t" "$logs/$t-replay.log" -runs=0 "fuzz/corpus/$t" || continue
  echo "== $t: fuzzing for $seconds s"
  cp -r "fuzz/corpus/$t" "$scratch/$t"
  if run "$t" "$logs/$t.log" -max_total_time="$seconds" -print_final_stats=1 "$scratch/$t"; then
    grep -E '^stat::number_of_executed_units|^Done' "$logs/$t.log" || true
  fi
done

if ((${#failed[@]})); then
  echo "Fuzzing failed: ${failed[*]}"
  exit 1
fi
echo "Fuzzing passed: ${targets[*]}"
