#!/usr/bin/env bash
# Cross-builds upk.exe, the window and the test suites for Windows with
# mingw-w64: for 64-bit Windows (x64, the default) into build/windows, for
# 32-bit Windows (x86, i686) into build/windows-x86; programs in bin/ of each.
# Installs the Debian packages it needs when they are missing; GoogleTest is
# built from Debian's sources with the same toolchain, inside the build tree.
# The window is the Win32 one (winshell/, software-update.exe); the Qt window
# and the benchmarks are not part of this build.
#   scripts/build-windows.sh [x64|x86] [CMAKE_BUILD_TYPE]   (default x64 Release)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=tests/wine/loader.sh
. tests/wine/loader.sh
arch=x64
if [[ ${1:-} == x64 || ${1:-} == x86 ]]; then
  arch=$1
  shift
fi
build_type=${1:-Release}

case $arch in
  x64) compiler=g++-mingw-w64-x86-64-posix toolchain=$root/cmake/toolchain-mingw64.cmake build=$root/build/windows
    wine_packages=(wine wine64) ;;
  x86) compiler=g++-mingw-w64-i686-posix toolchain=$root/cmake/toolchain-mingw32.cmake build=$root/build/windows-x86
    wine_packages=(wine wine32:i386) ;;
esac
# A 32-bit wine comes from Debian's i386 architecture.
if [[ $arch == x86 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  apt-get update -qq
fi
packages=(cmake ninja-build python3 "$compiler" "${wine_packages[@]}" googletest libcli11-dev nlohmann-json3-dev libboost-dev)
scripts/install-missing.sh "${packages[@]}"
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
