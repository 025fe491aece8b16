#!/usr/bin/env bash
# Builds and runs every test: all suites under AddressSanitizer and
# UndefinedBehaviorSanitizer (the benchmarks built too, so a change that breaks
# them shows), then the threaded suites (the only ones the ThreadSanitizer build
# has) under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUPK_SANITIZE=address -DUPK_BUILD_BENCH=ON
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUPK_SANITIZE=thread \
  -DUPK_THREADED_ONLY=ON -DUPK_BUILD_BENCH=OFF
cmake --build build/tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs"

# The Windows build (mingw-w64) and its suites under wine.
scripts/test-windows.sh

# The Debian package: built, checked by lintian, installed and used, removed again.
tests/package/deb_test.sh

scripts/fuzz.sh
