#!/usr/bin/env bash
# upk.exe under wine against the native simulator on pseudo-terminals linked as
# COM ports of the wine prefix: the port list from the registry, a recorded
# update verified byte for byte by the simulator, two ports at once with JSON
# events, a defective instrument's outcome, Ctrl-C stopping both ports, and the
# per-port processes of a parent killed outright ending with it.
#   tests/wine/flash_under_wine.sh UPK_EXE NATIVE_UPK
# Needs WINEPREFIX (set up by wineboot) with its wineserver kept running.
set -euo pipefail
# shellcheck source=tests/wine/loader.sh
. "$(dirname "$0")/loader.sh"
exe=$1
upk=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/upk-wine-e2e.XXXXXX")
# shellcheck source=tests/wine/native_simulator.sh
. "$(dirname "$0")/native_simulator.sh"
cleanup() {
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  for link in "${links[@]}"; do rm -f "$link"; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
cd "$work"

head -c $((24 * 256)) /dev/urandom >image.bin
"$upk" pack --page-size 264 --hw 2.105.3 --sw 1.2.0.3 image.bin image.upk >/dev/null

passed() { python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); sys.exit(0 if r["passed"] else 1)' "$1"; }
# The simulators end with their run; one that upk.exe never reached is ended after 30 s.
wait_sims() {
  local pid
  for pid in "${sims[@]}"; do
    for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill "$pid" 2>/dev/null || true
    wait "$pid" || true
  done
  sims=()
}

# The port list: wine fills SERIALCOMM from the links it finds when its prefix starts; a link
# made later is entered by hand, as a driver would.
simulator 5 --baud 0
wine reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v 'Serial5' /t REG_SZ /d COM5 /f >/dev/null
wine "$exe" ports --json >ports.json || fail "upk.exe ports"
python3 -c 'import json,sys; ports=[p["port"] for p in json.load(open("ports.json"))]; sys.exit(0 if "COM5" in ports else 1)' ||
  fail "COM5 is not in the port list: $(cat ports.json)"
echo "ok: upk.exe ports --json lists COM5"

# A recorded update, every page verified by the simulator; the file's name is outside every ANSI
# code page, so only the wide command line brings it in whole.
cp image.upk "прошивка.upk"
code=0
LC_ALL=C.UTF-8 wine "$exe" flash --port COM5 --yes --record record.jsonl "прошивка.upk" >flash.out 2>flash.err || code=$?
wait_sims
[[ $code == 0 ]] || fail "upk.exe flash exited $code: $(cat flash.out flash.err)"
passed report5.json || fail "the simulator did not pass: $(cat report5.json)"
python3 - "$(sha256sum image.upk | cut -d' ' -f1)" <<'PY' || fail "record: $(cat record.jsonl)"
import json, sys
lines = [json.loads(l) for l in open("record.jsonl")]
assert len(lines) == 1, lines
r = lines[0]
assert r["outcome"] == "done" and r["exit_code"] == 0 and r["port"] == "COM5", r
assert r["sha256"] == sys.argv[1], r
assert r["page_frames_sent"] == 24 and r["bytes_out"] == 24 * 270, r
assert r["hardware"] == "2.105.3" and r["software"] == "1.2.0.3", r
assert r["file"].endswith("\\прошивка.upk"), r["file"]
PY
echo "ok: upk.exe flash COM5, every page verified, the record line"

# Two ports at once, each in its own upk.exe child; one instrument defective.
simulator 5 --baud 0
simulator 6 --baud 0 --defective-at 3
code=0
wine "$exe" flash --ports COM5,COM6 --yes --json --record record2.jsonl image.upk >events.jsonl 2>flash2.err || code=$?
wait_sims
[[ $code == 1 ]] || fail "two ports: exit $code, expected 1: $(cat events.jsonl flash2.err)"
passed report5.json || fail "COM5 did not pass: $(cat report5.json)"
python3 <<'PY' || fail "two ports: $(cat events.jsonl record2.jsonl)"
import json
ends = {}
for line in open("events.jsonl"):
    e = json.loads(line)
    assert e["port"] in ("COM5", "COM6") and e["time"].endswith("Z"), e
    if e["event"] == "end":
        ends[e["port"]] = (e["outcome"], e["exit_code"])
assert ends == {"COM5": ("done", 0), "COM6": ("defective", 1)}, ends
record = {r["port"]: r["outcome"] for r in map(json.loads, open("record2.jsonl"))}
assert record == {"COM5": "done", "COM6": "defective"}, record
PY
echo "ok: upk.exe flash --ports COM5,COM6: done and defective, events and record"

# Ctrl-C (wine turns SIGINT into it) still stops every per-port process cleanly inside their job:
# each run ends stopped and recorded.
simulator 5 --write-ms 1000
simulator 6 --write-ms 1000
wine "$exe" flash --ports COM5,COM6 --yes --json --record record3.jsonl image.upk >events3.jsonl 2>flash3.err &
parent=$!
started() { [[ $(grep -c '"event":"instrument"' "$1" 2>/dev/null) == 2 ]]; }
for _ in $(seq 300); do started events3.jsonl && break; sleep 0.1; done
started events3.jsonl || fail "Ctrl-C: the updates did not start: $(cat events3.jsonl flash3.err)"
kill -INT "$parent"
code=0
wait "$parent" || code=$?
wait_sims
[[ $code == 1 ]] || fail "Ctrl-C: exit $code, expected 1: $(cat events3.jsonl flash3.err)"
python3 <<'PY' || fail "Ctrl-C: $(cat events3.jsonl record3.jsonl)"
import json
ends = {e["port"]: (e["outcome"], e["message"]) for e in map(json.loads, open("events3.jsonl")) if e["event"] == "end"}
assert ends == {p: ("stopped", "interrupted") for p in ("COM5", "COM6")}, ends
record = {r["port"]: r["outcome"] for r in map(json.loads, open("record3.jsonl"))}
assert record == {"COM5": "stopped", "COM6": "stopped"}, record
PY
echo "ok: upk.exe flash --ports COM5,COM6 stopped by Ctrl-C: each port's run stopped and recorded"

# The per-port processes end with their parent however it ends: killed outright mid-update, its
# job closes and the system ends them, and each simulator sees its line closed.
simulator 5 --write-ms 1000
simulator 6 --write-ms 1000
wine "$exe" flash --ports COM5,COM6 --yes --json image.upk >events4.jsonl 2>flash4.err &
parent=$!
for _ in $(seq 300); do started events4.jsonl && break; sleep 0.1; done
started events4.jsonl || fail "killed parent: the updates did not start: $(cat events4.jsonl flash4.err)"
kill -9 "$parent"
wait "$parent" 2>/dev/null || true
for pid in "${sims[@]}"; do
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && fail "killed parent: a simulator still has its line open 10 s later"
done
sims=()
for n in 5 6; do
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); sys.exit(0 if r["outcome"] == "port-closed" else 1)' \
    "report$n.json" || fail "killed parent: COM$n: $(cat "report$n.json")"
done
echo "ok: upk.exe flash --ports COM5,COM6 killed outright: both per-port processes end with it"
