#!/usr/bin/env bash
# Cross-builds the Windows programs (scripts/build-windows.sh) and runs every
# Windows test suite under wine: a fresh wine prefix in a temporary folder, no
# display, and COM7 and COM8 joined like a null-modem cable through two
# pseudo-terminals; the window's suite on Xvfb in a prefix of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-windows.sh
# Wine's own fonts, copied into the prefixes of the suites that draw text.
scripts/install-missing.sh fonts-wine

export WINEDEBUG=-all
# No Mono or Gecko installer in a prefix that never shows a window.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
scratch=$(mktemp -d "${TMPDIR:-/tmp}/upk-wine.XXXXXX")
export WINEPREFIX=$scratch/prefix
modem_pid=
cleanup() {
  if [[ -n "$modem_pid" ]]; then
    kill "$modem_pid" 2>/dev/null || true
    wait "$modem_pid" 2>/dev/null || true
  fi
  wineserver -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap "exit 130" INT TERM

# One wine server for the whole run, so what is entered in the registry stays until the end.
mkdir -p "$WINEPREFIX"
wineserver -p >/dev/null 2>&1
# The prefix first: wineboot hangs setting up a prefix whose COM links lead to pseudo-terminals.
wineboot -i >/dev/null 2>&1
cp /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/"
coproc MODEM { exec python3 tests/platform_win/null_modem.py "$WINEPREFIX/dosdevices" COM7 COM8; }
modem_pid=$MODEM_PID
read -r ready <&"${MODEM[0]}"
[[ "$ready" == ready ]] || { echo "null modem did not start" >&2; exit 1; }

# The window's suite needs an X display: it runs on its own below.
UPK_TEST_COM_PAIR=COM7,COM8 ctest --test-dir build/windows --output-on-failure -j "$(nproc)" -E '^winshell$'

# upk.exe end to end against the native simulator (the ASan build of scripts/test.sh, or a
# Release build made here when this script runs alone).
native=build/asan/bin/upk
if [[ ! -x $native ]]; then
  native=build/release/bin/upk
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPK_BUILD_TESTS=OFF -DUPK_BUILD_BENCH=OFF >/dev/null
  cmake --build build/release -j "$(nproc)" --target upk >/dev/null
fi
tests/wine/flash_under_wine.sh "$PWD/build/windows/bin/upk.exe" "$PWD/$native"

# software-update.exe's window and its runs against the native simulator, on Xvfb.
tests/wine/window_under_wine.sh "$PWD/build/windows/bin/test_winshell.exe" "$PWD/$native"

# upk.exe on both ends: upk.exe simulate serves COM8 while upk.exe flash updates through COM7.
tests/wine/simulate_under_wine.sh "$PWD/build/windows/bin/upk.exe"

# upk.exe on the machine's own UART, when it has one: the time limit and Ctrl-C end a run.
tests/wine/real_uart_under_wine.sh "$PWD/build/windows/bin/upk.exe"
# upk.exe ports --watch sees a port entered in the registry.
tests/wine/ports_watch_under_wine.sh "$PWD/build/windows/bin/upk.exe"

# The installer: silent install, the installed upk.exe at work, the silent uninstall.
tests/wine/installer_under_wine.sh "$PWD/$native"
