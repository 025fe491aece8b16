#!/usr/bin/env bash
# Makes sure BUILD_DIR holds a upk for the benchmarks: build/release is always
# brought up to date (Release, no tests); another folder is built only when it has
# no upk yet.
#   bench/build-upk.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
if [[ ! -x $build/bin/upk ]] || [[ $build == build/release ]]; then
  scripts/deps.sh >/dev/null
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPK_BUILD_TESTS=OFF -DUPK_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" >/dev/null
fi
