#!/usr/bin/env bash
# The demo: makes a sample update file, starts the instrument simulator on a
# pseudo-terminal, updates it and shows the simulator's verdict. With a display
# the update is the user's, through the window; without one `upk flash` runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
. scripts/window.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPK_BUILD_TESTS=OFF -DUPK_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
upk="$PWD/build/release/bin/upk"
program="$PWD/build/release/bin/software-update"
window=no
if [[ -n ${DISPLAY:-} ]] && xdpyinfo >/dev/null 2>&1; then window=yes; fi

work=$(mktemp -d)
cleanup() {
  if [[ -n "${sim_pid:-}" ]]; then kill "$sim_pid" 2>/dev/null || true; fi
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
# The coproc's variables go once it has ended; its pid still gives its status.
sim_pid=$SIM_PID
if ! read -r -t 10 -u "${SIM[0]}" port; then
  echo "the simulator did not start" >&2
  exit 1
fi
echo "instrument on $port (link $work/instrument)"

if [[ $window == yes ]]; then
  step "The window: a copy in $work with a settings file of its own"
  window_copy "$work" "$program" "$upk" "$work/instrument" "$work/sample.upk"
  echo "It opens with sample.upk and the simulator's port $work/instrument selected."
  echo "  1. Press Start and answer Yes (the instrument is switched off)."
  echo "  2. The instrument answers at once, so the prompt to switch it on closes by"
  echo "     itself; the progress bar runs for a few seconds."
  echo "  3. Press OK on \"Loading is successfully completed!\", then close the window."
  update_status=0
  "$work/software-update" || update_status=$?
  update="window exit $update_status"
  # An instrument still waiting for its pages ends its run and writes its report.
  if kill -0 "$sim_pid" 2>/dev/null; then kill -TERM "$sim_pid" 2>/dev/null || true; fi
else
  step "upk flash --port $work/instrument sample.upk"
  update_status=0
  "$upk" flash --port "$work/instrument" --yes sample.upk || update_status=$?
  update="upk flash exit $update_status"
fi

sim_status=0
wait "$sim_pid" || sim_status=$?
sim_pid=

step "The simulator's verdict"
cat report.json
echo
if [[ $update_status -eq 0 && $sim_status -eq 0 ]]; then
  echo "Every page arrived intact: the instrument holds exactly the image of sample.upk."
else
  echo "The update did not complete ($update, simulator exit $sim_status)." >&2
  exit 1
fi
