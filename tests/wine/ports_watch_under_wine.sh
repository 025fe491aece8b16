#!/usr/bin/env bash
# upk.exe ports --watch under wine: a value added to and removed from the registry's list of
# serial ports (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM) comes out as an "appeared" and a
# "disappeared" event, and Ctrl-C (wine turns SIGINT into it) ends the watch with exit 0.
#   tests/wine/ports_watch_under_wine.sh UPK_EXE
# Needs WINEPREFIX (set up by wineboot) with its wineserver kept running.
set -euo pipefail
# shellcheck source=tests/wine/loader.sh
. "$(dirname "$0")/loader.sh"
exe=$1
key='HKLM\HARDWARE\DEVICEMAP\SERIALCOMM'
value='\Device\UpkWatchTest'
watch=
cleanup() {
  [[ -z $watch ]] || kill "$watch" 2>/dev/null || true
  wine reg delete "$key" /v "$value" /f >/dev/null 2>&1 || true
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

wine reg delete "$key" /v "$value" /f >/dev/null 2>&1 || true
coproc WATCH { exec wine "$exe" ports --watch --json 2>&1; }
watch=$WATCH_PID
out=${WATCH[0]}

# The next line that holds `event`, within a generous minute; every line read is kept for the report.
seen=
expect() {
  local event=$1 line
  while IFS= read -r -t 60 -u "$out" line; do
    seen+="$line"$'\n'
    [[ $line == *"\"event\":\"$event\""* ]] && { last=$line; return 0; }
  done
  fail "no \"$event\" event; upk.exe printed: $seen"
}

expect watching
wine reg add "$key" /v "$value" /t REG_SZ /d COM42 /f >/dev/null || fail "wine reg add"
expect appeared
[[ $last == *'"port":"COM42"'* ]] || fail "appeared: $last"
wine reg delete "$key" /v "$value" /f >/dev/null || fail "wine reg delete"
expect disappeared
[[ $last == *'"port":"COM42"'* ]] || fail "disappeared: $last"
echo "ok: upk.exe ports --watch saw COM42 appear and disappear"

kill -INT "$watch"
code=0
wait "$watch" || code=$?
watch=
[[ $code == 0 ]] || fail "Ctrl-C: exit $code, expected 0; upk.exe printed: $seen"
echo "ok: upk.exe ports --watch ends on Ctrl-C with exit 0"
