#!/usr/bin/env bash
# Draws the program's artwork (form/Artwork.cpp) and writes it into resources/:
# software-update.ico (16, 32, 48 px) and picture.bmp for the Windows resources,
# icons/hicolor/<n>x<n>/apps/software-update.png for the desktop theme. Run it
# after changing the drawing and commit what it writes; the form tests compare
# these files with a fresh drawing.
#   scripts/make-artwork.sh [BUILD-FOLDER]   (default build/artwork)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-$root/build/artwork}

# Only the form library and the exporter: no tests, window, upk or benchmarks.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPK_BUILD_TESTS=OFF \
  -DUPK_BUILD_SHELL=OFF -DUPK_BUILD_BENCH=OFF -DUPK_BUILD_UPK=OFF >/dev/null
cmake --build "$build" --target artwork-export -j "${JOBS:-2}"
"$build/bin/artwork-export" "$root/resources"
