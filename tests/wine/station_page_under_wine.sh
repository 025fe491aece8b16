#!/usr/bin/env bash
# upk.exe's station page under wine, read from this side as a browser would: a station of two
# ports (native simulators on pseudo-terminals linked as COM21 and COM22, the second instrument
# defective) serves its page; both runs show in /api/state, /events and /metrics; a second
# station on the same port is refused with the reason; Ctrl-C ends the station and its page.
#   tests/wine/station_page_under_wine.sh UPK_EXE NATIVE_UPK
# Needs WINEPREFIX (set up by wineboot) with its wineserver kept running.
set -euo pipefail
# shellcheck source=tests/wine/loader.sh
. "$(dirname "$0")/loader.sh"
exe=$1
upk=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/upk-wine-page.XXXXXX")
pids=()
# shellcheck source=tests/wine/native_simulator.sh
. "$(dirname "$0")/native_simulator.sh"
cleanup() {
  for pid in "${pids[@]}" "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  for link in "${links[@]}"; do rm -f "$link"; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
cd "$work"

head -c $((16 * 256)) /dev/urandom >image.bin
"$upk" pack --page-size 264 --hw 2.105.3 --sw 1.2.0.3 image.bin image.upk >/dev/null
simulator 21
simulator 22 --defective-at 3

coproc STATION {
  exec wine "$exe" flash --port COM21 --port COM22 --repeat --json --yes --serve 127.0.0.1:0 image.upk 2>station.err
}
station=$STATION_PID
pids+=("$station")
out=${STATION[0]}
seen=
# The next line that holds `text`, within a generous minute; every line read is kept for the report.
expect() {
  local text=$1 line
  while IFS= read -r -t 60 -u "$out" line; do
    seen+="$line"$'\n'
    [[ $line == *"$text"* ]] && { last=$line; return 0; }
  done
  fail "no line with $text; upk.exe printed: $seen $(cat station.err)"
}

expect '"topic":"page"'
url=$(sed -n 's/.*Station page at \(http:[^"]*\)".*/\1/p' <<<"$last")
port=$(sed -n 's/.*:\([0-9]*\)\/$/\1/p' <<<"$url")
[[ -n $port ]] || fail "no address in $last"
curl -sf -o page.html "$url" || fail "GET $url"
grep -q '<script src="/app.js" defer></script>' page.html || fail "the page: $(head -c 300 page.html)"
echo "ok: upk.exe serves its station page at $url"

# A reader of the events, as the page is.
curl -sN --max-time 120 "${url}events" >events.txt &
pids+=($!)
# The two ends, in either order.
expect '"event":"end"'
expect '"event":"end"'
[[ $seen == *'"outcome":"done"'* && $seen == *'"outcome":"defective"'* ]] || fail "the runs: $seen"

state=
for _ in $(seq 100); do
  state=$(curl -sf "${url}api/state") || fail "GET /api/state"
  grep -q '"result":"done"' <<<"$state" && grep -q '"result":"defective"' <<<"$state" && break
  sleep 0.2
done
python3 - "$state" <<'PY' || fail "/api/state: $state"
import json, sys
state = json.loads(sys.argv[1])
ports = {p["port"]: p for p in state["ports"]}
assert ports["COM21"]["result"] == "done" and ports["COM21"]["done"] == 1, ports
assert ports["COM22"]["result"] == "defective" and ports["COM22"]["failed"] == 1, ports
assert state["totals"]["done"] == 1 and state["totals"]["failed"] == 1, state["totals"]
PY
for _ in $(seq 100); do grep -q '"outcome":"defective"' events.txt && break; sleep 0.2; done
grep -q '^event: run$' events.txt && grep -q '"outcome":"defective"' events.txt || fail "/events: $(head -c 600 events.txt)"
grep -q '^id: [0-9a-f]*-[0-9]*$' events.txt || fail "/events has no ids: $(head -c 600 events.txt)"
metrics=$(curl -sf "${url}metrics") || fail "GET /metrics"
grep -q '^upk_runs_total{.*outcome="done".*} 1$' <<<"$metrics" &&
  grep -q '^upk_runs_total{.*outcome="defective".*} 1$' <<<"$metrics" || fail "/metrics: $metrics"
echo "ok: both runs show in /api/state, /events and /metrics"

code=0
wine "$exe" flash --port COM21 --port COM22 --yes --serve "127.0.0.1:$port" image.upk >second.out 2>second.err ||
  code=$?
[[ $code == 2 ]] || fail "a second station on port $port: exit $code, expected 2: $(cat second.out second.err)"
grep -q "127.0.0.1:$port: Address already in use" second.err || fail "a second station: $(cat second.err)"
echo "ok: a second station on port $port is refused: $(tr -d '\r' <second.err)"

kill -INT "$station"
code=0
wait "$station" || code=$?
pids=()
[[ $code == 0 || $code == 1 ]] || fail "Ctrl-C: exit $code; upk.exe printed: $seen $(cat station.err)"
curl -s -o /dev/null --max-time 5 "$url" && fail "the page is still served after the station ended"
echo "ok: Ctrl-C ends the station and its page (exit $code)"
