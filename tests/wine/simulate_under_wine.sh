#!/usr/bin/env bash
# upk.exe on both ends of a null-modem pair under wine: upk.exe simulate serves
# COM8 while upk.exe flash updates through COM7. A full update with every page
# verified by the simulator, and an instrument that reports itself defective.
#   tests/wine/simulate_under_wine.sh UPK_EXE
# Needs WINEPREFIX (set up by wineboot) with its wineserver kept running, and
# COM7 and COM8 joined (tests/platform_win/null_modem.py).
set -euo pipefail
# shellcheck source=tests/wine/loader.sh
. "$(dirname "$0")/loader.sh"
exe=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/upk-wine-sim.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
cd "$work"

head -c $((24 * 256)) /dev/urandom >image.bin
wine "$exe" pack --page-size 264 --hw 2.105.3 --sw 1.2.0.3 image.bin image.upk >/dev/null || fail "upk.exe pack"

# An argument that starts with "/" is a path, never an option: wine reads /tmp/... on the drive
# of the current folder, which is / itself.
wine "$exe" info "$work/image.upk" >info1.out 2>info1.err || fail "upk.exe info $work/image.upk: $(cat info1.out info1.err)"
grep -q "^Pages: *24\b" info1.out || fail "upk.exe info $work/image.upk: $(cat info1.out)"
code=0
wine "$exe" info /json image.upk >info2.out 2>info2.err || code=$?
[[ $code == 2 ]] || fail "upk.exe info /json image.upk: exit $code, expected 2: $(cat info2.out info2.err)"
grep -q "image.upk" info2.err || fail "upk.exe info /json image.upk: $(cat info2.err)"
echo "ok: upk.exe info takes /path as a path and /json as no option"

# One update: the updater first, so the instrument's first request finds it
# listening; then the simulator on the other end. Sets flash_code and sim_code.
update() {
  local tag=$1
  shift
  wine "$exe" flash --port COM7 --yes image.upk >"flash$tag.out" 2>"flash$tag.err" &
  local flash=$!
  pids+=("$flash")
  for _ in $(seq 300); do
    grep -q "is open" "flash$tag.out" 2>/dev/null && break
    kill -0 "$flash" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "is open" "flash$tag.out" || fail "upk.exe flash did not open COM7: $(cat "flash$tag.out" "flash$tag.err")"
  sim_code=0
  wine "$exe" simulate --port COM8 --expect image.upk --report "report$tag.json" "$@" \
    >"sim$tag.out" 2>"sim$tag.err" || sim_code=$?
  flash_code=0
  wait "$flash" || flash_code=$?
  pids=()
}

update 1
[[ $sim_code == 0 ]] || fail "upk.exe simulate exited $sim_code: $(cat sim1.err)"
[[ $flash_code == 0 ]] || fail "upk.exe flash exited $flash_code: $(cat flash1.out flash1.err)"
python3 - <<'PY' || fail "the simulator's report: $(cat report1.json)"
import json
r = json.load(open("report1.json"))
assert r["passed"] and r["outcome"] == "passed", r
assert r["pages"] == r["page_count"] == 24 and r["skipped_bytes"] == 0, r
PY
echo "ok: upk.exe simulate --port COM8 verified every page that upk.exe flash sent through COM7"

update 2 --defective-at 3
[[ $flash_code == 1 ]] || fail "defective: upk.exe flash exited $flash_code, expected 1: $(cat flash2.out flash2.err)"
grep -q "defective" flash2.err || fail "defective: upk.exe flash did not say so: $(cat flash2.out flash2.err)"
[[ $sim_code == 1 ]] || fail "defective: upk.exe simulate exited $sim_code, expected 1: $(cat sim2.err)"
python3 -c 'import json; r = json.load(open("report2.json")); assert r["outcome"] == "defective", r' ||
  fail "defective: the simulator's report: $(cat report2.json)"
echo "ok: upk.exe flash reports the defective instrument that upk.exe simulate --defective-at plays"
