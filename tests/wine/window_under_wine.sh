#!/usr/bin/env bash
# The Win32 window's suite (test_winshell.exe) under wine on an X server of its
# own: a wine prefix made on that display, and two native simulators on
# pseudo-terminals linked as COM ports of the prefix, one for two whole runs
# through the window, one slow enough to close the window in the middle of a
# run. The simulators' reports must show every page of both runs received
# and the slow run's line closed by the window.
#   tests/wine/window_under_wine.sh TEST_WINSHELL_EXE NATIVE_UPK
set -euo pipefail
# shellcheck source=tests/wine/loader.sh
. "$(dirname "$0")/loader.sh"
exe=$1
upk=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/xvfb.sh
. "$root/scripts/xvfb.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/upk-wine-window.XXXXXX")
# shellcheck source=tests/wine/native_simulator.sh
. "$(dirname "$0")/native_simulator.sh"
cleanup() {
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  WINEPREFIX=$work/prefix wineserver -k 2>/dev/null || true
  xvfb_stop
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
cd "$work"

xvfb_install >/dev/null
xvfb_start "$work"
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p >/dev/null 2>&1
wineboot -i >/dev/null 2>&1
# Wine's own faces in the prefix's font folder, as a real system has its fonts: the form's
# "MS Sans Serif" is then the real face, without Cyrillic, and not a substitute that has it.
fonts=/usr/share/wine/fonts
[[ -d $fonts ]] || fail "$fonts is missing (Debian's fonts-wine)"
cp "$fonts"/* "$WINEPREFIX/drive_c/windows/Fonts/"

head -c $((24 * 256)) /dev/urandom >image.bin
"$upk" pack --page-size 264 --hw 2.105.3 --sw 1.2.0.3 image.bin image.upk >/dev/null

# The prompt needs a moment on screen before the first request.
simulator 21 --baud 0 --start-delay 300 --runs 2
simulator 22 --baud 0 --write-ms 100

code=0
UPK_WINSHELL_PORT=COM21 UPK_WINSHELL_SLOW_PORT=COM22 UPK_WINSHELL_FILE=$(winepath -w "$work/image.upk") \
  timeout 300 wine "$exe" || code=$?
[[ $code == 0 ]] || fail "test_winshell.exe exited $code"

# Each simulator ends once its runs are over or its line is closed for good.
for pid in "${sims[@]}"; do
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
sims=()
python3 - <<'PY' || fail "reports: $(cat report21.json report22.json)"
import json
runs = json.load(open("report21.json"))
assert isinstance(runs, list) and len(runs) == 2, runs
assert all(r["passed"] for r in runs), runs
slow = json.load(open("report22.json"))
assert not slow["passed"] and slow["outcome"] == "port-closed", slow
PY
echo "ok: test_winshell.exe on Xvfb: form tables, settings, mends, two window runs verified, a close mid-run"
