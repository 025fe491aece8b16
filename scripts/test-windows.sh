#!/usr/bin/env bash
# Cross-builds the Windows programs for 64-bit and for 32-bit Windows
# (scripts/build-windows.sh x64 and x86) and runs every Windows test suite under
# wine for each: a fresh wine prefix of that architecture (win64, or a win32
# prefix as a 32-bit Windows has) in a temporary folder, no display, and COM7
# and COM8 joined like a null-modem cable through two pseudo-terminals; the
# window's suite on Xvfb in a prefix of its own; then each architecture's
# installer.
#   scripts/test-windows.sh [x64|x86]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
arches=("$@")
((${#arches[@]})) || arches=(x64 x86)
for arch in "${arches[@]}"; do
  [[ $arch == x64 || $arch == x86 ]] || { echo "usage: scripts/test-windows.sh [x64|x86]..." >&2; exit 2; }
  scripts/build-windows.sh "$arch"
done
# Wine's own fonts, copied into the prefixes of the suites that draw text; file tells PE32 from PE32+.
scripts/install-missing.sh fonts-wine file

export WINEDEBUG=-all
# No Mono or Gecko installer in a prefix that never shows a window.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# upk.exe end to end against the native simulator (the ASan build of scripts/test.sh, or a
# Release build made here when this script runs alone).
native=build/asan/bin/upk
if [[ ! -x $native ]]; then
  native=build/release/bin/upk
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPK_BUILD_TESTS=OFF -DUPK_BUILD_BENCH=OFF >/dev/null
  cmake --build build/release -j "$(nproc)" --target upk >/dev/null
fi
native=$PWD/$native

scratch=
modem_pid=
cleanup() {
  if [[ -n "$modem_pid" ]]; then
    kill "$modem_pid" 2>/dev/null || true
    wait "$modem_pid" 2>/dev/null || true
  fi
  if [[ -n $scratch ]]; then
    wineserver -k 2>/dev/null || true
    rm -rf "$scratch"
  fi
  modem_pid= scratch=
}
trap cleanup EXIT
trap "exit 130" INT TERM

# suites ARCH: every suite of one architecture's build.
suites() {
  local arch=$1 build=build/windows
  [[ $arch == x64 ]] || build=build/windows-x86
  local bin=$PWD/$build/bin
  echo "== the Windows suites, $arch ($(file -b "$bin/upk.exe" | cut -d, -f1))"
  export WINEARCH=win64
  [[ $arch == x64 ]] || WINEARCH=win32
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/upk-wine.XXXXXX")
  export WINEPREFIX=$scratch/prefix

  # One wine server for the whole run, so what is entered in the registry stays until the end.
  mkdir -p "$WINEPREFIX"
  wineserver -p >/dev/null 2>&1
  # The prefix first: wineboot hangs setting up a prefix whose COM links lead to pseudo-terminals.
  wineboot -i >/dev/null 2>&1
  cp /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/"
  coproc MODEM { exec python3 tests/platform_win/null_modem.py "$WINEPREFIX/dosdevices" COM7 COM8; }
  modem_pid=$MODEM_PID
  local ready
  read -r ready <&"${MODEM[0]}"
  [[ "$ready" == ready ]] || { echo "null modem did not start" >&2; exit 1; }

  # The window's suite needs an X display: it runs on its own below.
  UPK_TEST_COM_PAIR=COM7,COM8 ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -E '^winshell$'

  tests/wine/flash_under_wine.sh "$bin/upk.exe" "$native"
  # upk.exe's station page, read from this side over HTTP.
  tests/wine/station_page_under_wine.sh "$bin/upk.exe" "$native"

  # software-update.exe's window and its runs against the native simulator, on Xvfb.
  tests/wine/window_under_wine.sh "$bin/test_winshell.exe" "$native"

  # upk.exe on both ends: upk.exe simulate serves COM8 while upk.exe flash updates through COM7.
  tests/wine/simulate_under_wine.sh "$bin/upk.exe"

  # upk.exe on the machine's own UART, when it has one: the time limit and Ctrl-C end a run.
  tests/wine/real_uart_under_wine.sh "$bin/upk.exe"
  # upk.exe ports --watch sees a port entered in the registry.
  tests/wine/ports_watch_under_wine.sh "$bin/upk.exe"
  cleanup

  # The installer: silent install, the installed upk.exe at work, the silent uninstall.
  tests/wine/installer_under_wine.sh "$native" "$arch"
}

for arch in "${arches[@]}"; do
  suites "$arch"
done
