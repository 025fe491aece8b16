#!/usr/bin/env bash
# The demo: makes a sample update file, starts the instrument simulator on a
# pseudo-terminal, updates it with `upk flash` and shows the simulator's verdict.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPK_BUILD_TESTS=OFF -DUPK_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
upk="$PWD/build/release/bin/upk"

work=$(mktemp -d)
cleanup() {
  if [[ -n "${SIM_PID:-}" ]]; then kill "$SIM_PID" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

step() { printf '\n== %s\n' "$*"; }

step "A 16 KiB firmware image, packed into an update file"
head -c 16384 < <(yes 'firmware 1.2.0.4 for hardware 2.105 ') > image.bin
"$upk" pack --page-size 264 --hw 2.105.3 --hw-list 3,7 --sw 1.2.0.3,1.2.0.4 \
  --page-header 0011223344556677 image.bin sample.upk
"$upk" info sample.upk

step "The simulated instrument (hardware 2.105.3, software 1.2.0.3) on a pseudo-terminal, 38400 baud"
coproc SIM { exec "$upk" simulate --pty --link "$work/instrument" --start-on-open \
  --hw 2.105.3 --sw 1.2.0.3 --expect sample.upk --report report.json; }
if ! read -r -t 10 -u "${SIM[0]}" port; then
  echo "the simulator did not start" >&2
  exit 1
fi
echo "instrument on $port (link $work/instrument)"

step "upk flash --port $work/instrument sample.upk"
flash_status=0
"$upk" flash --port "$work/instrument" --yes sample.upk || flash_status=$?

sim_status=0
wait "$SIM_PID" || sim_status=$?
SIM_PID=

step "The simulator's verdict"
cat report.json
echo
if [[ $flash_status -eq 0 && $sim_status -eq 0 ]]; then
  echo "Every page arrived intact: the instrument holds exactly the image of sample.upk."
else
  echo "The update did not complete (upk flash exit $flash_status, simulator exit $sim_status)." >&2
  exit 1
fi
