# What the window tests on a real X server share. Source it after scripts/xvfb.sh.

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
