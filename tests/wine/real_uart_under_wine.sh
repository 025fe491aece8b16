#!/usr/bin/env bash
# upk.exe under wine on a real UART with nothing connected (DEVICE, default
# /dev/ttyS0, linked as COM19 of the wine prefix): a run ends at its --timeout
# with the time-out's message, and Ctrl-C while it waits for the instrument ends
# it within a second. Skipped, with the reason, when DEVICE is no working UART.
# Each upk.exe is killed after a deadline, so a hang fails the test instead of
# holding up the run.
#   tests/wine/real_uart_under_wine.sh UPK_EXE [DEVICE]
# Needs WINEPREFIX (set up by wineboot) with its wineserver kept running.
set -euo pipefail
# shellcheck source=tests/wine/loader.sh
. "$(dirname "$0")/loader.sh"
exe=$1
device=${2:-/dev/ttyS0}
deadline=20
link=$WINEPREFIX/dosdevices/com19
work=$(mktemp -d "${TMPDIR:-/tmp}/upk-wine-uart.XXXXXX")
runner=
cleanup() {
  [[ -n $runner ]] && kill -9 "$runner" 2>/dev/null || true
  rm -f "$link"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
cd "$work"

# A UART answers for its modem lines (a pseudo-terminal does not), and nobody else may hold it.
if ! why=$(python3 - "$device" <<'PY'
import fcntl, os, struct, sys, termios
try:
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    fcntl.ioctl(fd, termios.TIOCMGET, struct.pack("I", 0))
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
except OSError as e:
    print(f"{sys.argv[1]}: {e.strerror}")
    sys.exit(1)
PY
); then
  echo "skipped: $device is no working UART here ($why)"
  exit 0
fi
ln -sfn "$device" "$link"

head -c $((4 * 256)) /dev/urandom >image.bin
wine "$exe" pack --page-size 264 --hw 2.105.3 --sw 1.2.0.3 image.bin image.upk >/dev/null || fail "upk.exe pack"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Starts `upk.exe flash ARGS` into NAME.out and NAME.err, killed after the deadline; sets upk (its pid).
start_flash() {
  local name=$1
  shift
  timeout -s KILL "$deadline" wine "$exe" flash "$@" image.upk >"$name.out" 2>"$name.err" &
  runner=$!
  upk=
  for _ in $(seq 100); do
    upk=$(pgrep -P "$runner" || true)
    [[ -n $upk ]] && break
    sleep 0.05
  done
  [[ -n $upk ]] || fail "$name: upk.exe did not start"
}
# Waits for the run; sets code. 137: killed at the deadline.
finish() {
  code=0
  wait "$runner" || code=$?
  runner=
  [[ $code != 137 ]] || fail "$1: upk.exe still ran after ${deadline} s: $(cat "$1.out" "$1.err")"
}

# The time limit: nothing answers, so the run ends 3 s after the port opened.
started=$(now_ms)
start_flash timeout --port COM19 --yes --timeout 3
finish timeout
elapsed=$(($(now_ms) - started))
[[ $code == 1 ]] || fail "--timeout 3: exit $code, expected 1: $(cat timeout.out timeout.err)"
grep -q "no valid frame from the instrument within 3 s" timeout.err ||
  fail "--timeout 3: $(cat timeout.out timeout.err)"
((elapsed < 5000)) || fail "--timeout 3 ended after $elapsed ms"
echo "ok: upk.exe flash --port COM19 ($device) --timeout 3 ends after $elapsed ms with the time-out"

# Ctrl-C while the port is open and the instrument silent.
start_flash interrupt --port COM19 --yes --timeout 30
for _ in $(seq 200); do grep -q "is open" interrupt.out && break; sleep 0.05; done
grep -q "is open" interrupt.out || fail "Ctrl-C: the port did not open: $(cat interrupt.out interrupt.err)"
signalled=$(now_ms)
kill -INT "$upk"
while kill -0 "$upk" 2>/dev/null && (($(now_ms) - signalled < deadline * 1000)); do sleep 0.02; done
elapsed=$(($(now_ms) - signalled))
finish interrupt
[[ $code == 1 ]] || fail "Ctrl-C: exit $code, expected 1: $(cat interrupt.out interrupt.err)"
grep -q "interrupted" interrupt.err || fail "Ctrl-C: $(cat interrupt.out interrupt.err)"
((elapsed < 1000)) || fail "Ctrl-C: upk.exe ended $elapsed ms after it"
echo "ok: Ctrl-C ends upk.exe flash --port COM19 ($device) waiting for the instrument after $elapsed ms"
