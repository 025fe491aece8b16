#!/usr/bin/env bash
# The screenshot of the station page for the README, docs/station-page.png: a station on a
# device tree of its own (a sysfs tree in a scratch folder, as the kernel lays it out) serving six
# adapters with simulators behind them, one defective, taken by headless Chromium while the
# others' bars move.
#   scripts/station-page-screenshot.sh [BUILD_DIR]   (default build/release, built first)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh >/dev/null
build=${1:-build/release}
bench/build-upk.sh "$build"
upk=$(realpath "$build/bin/upk")
mkdir -p docs

work=$(mktemp -d -t upk-page.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "station-page-screenshot.sh: $*" >&2
  exit 1
}

cd "$work"
mkdir -p dev sys/class/tty sys/bus/ftdi_sio
head -c $((128 * 256)) /dev/urandom >image.bin
"$upk" pack --page-size 264 --hw 2.105.3 --sw 1.2.0.3 image.bin line-4.upk >/dev/null

# An FTDI adapter in hub socket LOCATION, its tty NAME on interface 0.
adapter() {  # NAME LOCATION SERIAL
  local usb=sys/devices/pci0000:00/0000:00:14.0/usb1/$2
  local tty=$usb/$2:1.0/$1/tty/$1
  mkdir -p "$tty"
  printf '%s\n' 0403 >"$usb/idVendor"
  printf '%s\n' 6001 >"$usb/idProduct"
  printf '%s\n' FTDI >"$usb/manufacturer"
  printf '%s\n' "FT232R USB UART" >"$usb/product"
  printf '%s\n' "$3" >"$usb/serial"
  ln -s "$work/$usb/$2:1.0/$1" "$tty/device"
  ln -s "$work/sys/bus/ftdi_sio" "$usb/$2:1.0/$1/driver"
  ln -s "$work/$tty" "sys/class/tty/$1"
}

"$upk" flash --watch --dev dev --sysfs sys --yes --timeout 5 --serve 127.0.0.1:0 line-4.upk >station.txt 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "Watching" station.txt && break; sleep 0.1; done
port=$(sed -n 's|.*Station page at http://127.0.0.1:\([0-9]*\)/.*|\1|p' station.txt | head -n 1)
[[ -n $port ]] || fail "the station did not start: $(cat station.txt)"

i=0
for serial in A10K3F2 A10K3F7 A10K3G1 A10K3G4 A10K3H0 A10K3H9; do
  adapter "ttyUSB$i" "1-1.$((i + 1))" "$serial"
  faults=()
  [[ $i -ne 2 ]] || faults=(--defective-at 40)
  "$upk" simulate --pty --link "dev/ttyUSB$i" --start-on-open --expect line-4.upk --runs 3 "${faults[@]}" \
    >/dev/null 2>&1 &
  pids+=($!)
  i=$((i + 1))
done

# Taken once every bar but the failed one's is under way and one socket has finished a run.
/usr/bin/python3 - "http://127.0.0.1:$port/" "$work/profile" "$root/docs/station-page.png" <<'PY'
import os, sys
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait
url, profile, out = sys.argv[1:4]
options = webdriver.ChromeOptions()
for flag in ("--headless=new", "--disable-gpu", "--no-first-run", "--hide-scrollbars", "--force-device-scale-factor=1",
             "--window-size=1280,760", "--user-data-dir=" + profile):
    options.add_argument(flag)
if os.geteuid() == 0:
    options.add_argument("--no-sandbox")
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
try:
    driver.get(url)
    WebDriverWait(driver, 120, poll_frequency=0.05).until(lambda d: d.execute_script("""
        const tiles = [...document.querySelectorAll('#tiles .tile')];
        const moving = tiles.filter(t => t.dataset.state === 'updating' &&
            /page ([1-9][0-9]*) of/.test(t.querySelector('.pages').textContent));
        return tiles.length === 6 && moving.length >= 4 &&
            tiles.some(t => t.querySelector('.result').dataset.outcome === 'defective') &&
            document.querySelector('#runs tbody tr') !== null;"""))
    driver.save_screenshot(out)
finally:
    driver.quit()
PY
echo "docs/station-page.png"
