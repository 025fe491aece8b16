#!/usr/bin/env bash
# Cross-builds upk.exe and the test suites for 64-bit Windows with mingw-w64 into
# build/windows (programs in build/windows/bin). Installs the Debian packages it
# needs when they are missing; GoogleTest is built from Debian's sources with the
# same toolchain, inside the build tree. The window is the Win32 one
# (winshell/, software-update.exe); the Qt window and the benchmarks are not
# part of this build.
#   scripts/build-windows.sh [CMAKE_BUILD_TYPE]   (default Release)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_type=${1:-Release}

packages=(cmake ninja-build python3 g++-mingw-w64-x86-64-posix wine wine64 googletest libcli11-dev nlohmann-json3-dev)
scripts/install-missing.sh "${packages[@]}"

build=$root/build/windows
toolchain=$root/cmake/toolchain-mingw64.cmake
jobs=$(nproc)

# GoogleTest for the target: built once per build tree (again when Debian's sources change).
gtest=$build/googletest
gtest_stamp=$(dpkg-query -W -f='${Version}' googletest)
if [[ "$(cat "$gtest/stamp" 2>/dev/null)" != "$gtest_stamp" ]]; then
  rm -rf "$gtest"
  cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest/install" >/dev/null
  cmake --build "$gtest/build" -j "$jobs"
  cmake --install "$gtest/build" >/dev/null
  echo "$gtest_stamp" >"$gtest/stamp"
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE="$build_type" \
  -DGTest_DIR="$gtest/install/lib/cmake/GTest" -DCMAKE_CROSSCOMPILING_EMULATOR="$(command -v wine)" \
  -DUPK_BUILD_SHELL=OFF -DUPK_BUILD_BENCH=OFF -DUPK_BUILD_UPK=ON
cmake --build "$build" -j "$jobs"
