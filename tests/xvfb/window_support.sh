# What the window tests on a real X server share. Source it after scripts/xvfb.sh;
# the functions that run upk read its path from $upk.

# frame_centred ID: whether window ID's frame (the window manager's decoration
# included) has its middle on the work area's middle, to a pixel of rounding.
# Sets frame to "WxH+X+Y in WxH+X+Y" for the failure message.
frame_centred() {
  local id=$1 extents work client
  extents=$(xprop -id "$id" _NET_FRAME_EXTENTS | sed -n 's/.*= *//p' | tr -d ' ')
  work=$(xprop -root _NET_WORKAREA | sed -n 's/.*= *//p' | tr -d ' ' | cut -d, -f1-4)
  client=$(xwininfo -id "$id" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
    /^ *Width:/ { w = $2 } /^ *Height:/ { h = $2 } END { print x "," y "," w "," h }')
  [[ -n $extents && -n $work ]] || return 1
  local l r t b wx wy ww wh cx cy cw ch
  IFS=, read -r l r t b <<<"$extents"
  IFS=, read -r wx wy ww wh <<<"$work"
  IFS=, read -r cx cy cw ch <<<"$client"
  local fx=$((cx - l)) fy=$((cy - t)) fw=$((cw + l + r)) fh=$((ch + t + b))
  local dx=$(((2 * fx + fw) - (2 * wx + ww))) dy=$(((2 * fy + fh) - (2 * wy + wh)))
  frame="${fw}x${fh}+${fx}+${fy} in ${ww}x${wh}+${wx}+${wy}"
  ((dx >= -2 && dx <= 2 && dy >= -2 && dy <= 2))
}

# wait_centred ID: frame_centred, given up to five seconds to settle.
wait_centred() {
  local _
  for _ in $(seq 50); do
    frame_centred "$1" && return 0
    sleep 0.1
  done
  frame_centred "$1"
}

# window_test_begin: the scratch folder ($scratch), the program's folder ($app),
# fail (with the program's output), and a clean-up at exit that ends the program
# ($APP_PID) and the simulator ($SIM_PID) and stops the X server it starts.
window_test_begin() {
  scratch=$(mktemp -d)
  app=$(mktemp -d)
  SIM_PID= APP_PID=
  trap window_test_end EXIT
  xvfb_start "$scratch"
}

window_test_end() {
  local pid
  for pid in "${APP_PID:-}" "${SIM_PID:-}"; do
    if [[ -n $pid ]]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  xvfb_stop
  rm -rf "$scratch" "$app"
}

fail() {
  echo "FAIL: $*" >&2
  if [[ -s $scratch/program.log ]]; then
    echo "--- the program's output" >&2
    cat "$scratch/program.log" >&2
  fi
  exit 1
}

# start_silent_instrument: a simulated instrument that never answers, on a pty
# linked as $scratch/instrument; a port the window lists from its settings file.
start_silent_instrument() {
  coproc SIM { exec "$upk" simulate --pty --link "$scratch/instrument" --start-on-open --silent --pages 4 2>"$scratch/simulator.log"; }
  read -r -t 30 -u "${SIM[0]}" _ || fail "the simulator did not start"
}

# pack_sample PATH: a small update file of four pages.
pack_sample() {
  head -c 256 /dev/zero >"$scratch/image.bin"
  "$upk" pack --page-size 72 --hw 2.105.3 --sw 1.2.0.3 "$scratch/image.bin" "$1" >/dev/null ||
    fail "upk pack could not make $1"
}

# expect_clean_exit: the program ends within 20 s of its window's closing, with 0.
expect_clean_exit() {
  timeout 20 tail --pid="$APP_PID" -s 0.1 -f /dev/null ||
    fail "the program was still running 20 s after its window was closed"
  local status=0
  wait "$APP_PID" || status=$?
  APP_PID=
  [[ $status -eq 0 ]] || fail "the program exited with $status"
}
