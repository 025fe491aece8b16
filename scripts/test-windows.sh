#!/usr/bin/env bash
# Cross-builds the Windows programs (scripts/build-windows.sh) and runs every
# Windows test suite under wine: a fresh wine prefix in a temporary folder, no
# display, and COM7 and COM8 joined like a null-modem cable through two
# pseudo-terminals.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build-windows.sh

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

# The prefix first: wineboot hangs setting up a prefix whose COM links lead to pseudo-terminals.
wineboot -i >/dev/null 2>&1
coproc MODEM { exec python3 tests/platform_win/null_modem.py "$WINEPREFIX/dosdevices" COM7 COM8; }
modem_pid=$MODEM_PID
read -r ready <&"${MODEM[0]}"
[[ "$ready" == ready ]] || { echo "null modem did not start" >&2; exit 1; }

UPK_TEST_COM_PAIR=COM7,COM8 ctest --test-dir build/windows --output-on-failure -j "$(nproc)"
