# Helpers for scripts and tests that need an X server of their own. Source it:
#   . scripts/xvfb.sh
#   xvfb_install                # the Debian packages, when missing
#   xvfb_start "$scratch"       # Xvfb on a free display and a window manager; exports DISPLAY
#   ...
#   xvfb_stop                   # also safe in an EXIT trap, and when nothing was started
#
# openbox is the window manager: it draws a close box and turns a close request
# (_NET_CLOSE_WINDOW, as wmctrl -c sends) into WM_DELETE_WINDOW, as on a desktop.

xvfb_packages=(xvfb xauth x11-utils xdotool wmctrl imagemagick openbox)

# The one list of packages is deps.sh's, which takes these in.
xvfb_install() {
  "$(dirname "${BASH_SOURCE[0]}")/deps.sh" >&2
}

# xvfb_start SCRATCH: SCRATCH is a folder of the caller's that holds the
# display's hand-over pipe and the window manager's config and cache.
xvfb_start() {
  local scratch=$1 display=
  mkfifo "$scratch/displayfd"
  # Xvfb writes the display number it chose to the pipe once it accepts clients.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/displayfd" \
    >"$scratch/xvfb.log" 2>&1 &
  XVFB_PID=$!
  if ! read -r -t 30 display <"$scratch/displayfd" || [[ -z $display ]]; then
    echo "Xvfb did not start:" >&2
    cat "$scratch/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=":$display"
  unset WAYLAND_DISPLAY
  export QT_QPA_PLATFORM=xcb
  export XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime"
  mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" && mkdir -m 700 -p "$XDG_RUNTIME_DIR"

  openbox --sm-disable >"$scratch/openbox.log" 2>&1 &
  XWM_PID=$!
  # The window manager is ready once it has announced itself on the root window;
  # a window mapped before that would get no frame and no close handling.
  local deadline=$((SECONDS + 30))
  until wmctrl -m >/dev/null 2>&1; do
    if ! kill -0 "$XWM_PID" 2>/dev/null || ((SECONDS >= deadline)); then
      echo "the window manager did not start:" >&2
      cat "$scratch/openbox.log" >&2
      return 1
    fi
    sleep 0.1
  done
}

xvfb_stop() {
  local pid
  for pid in "${XWM_PID:-}" "${XVFB_PID:-}"; do
    if [[ -n $pid ]]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  XWM_PID= XVFB_PID=
}

# xvfb_window PID [SECONDS]: prints the id of the first visible window of process
# PID, waiting for it up to SECONDS (default 30).
xvfb_window() {
  local id
  id=$(timeout "${2:-30}" xdotool search --sync --onlyvisible --pid "$1" 2>/dev/null | head -n 1) || true
  [[ -n $id ]] && echo "$id"
}

# xvfb_other_window PID ID [SECONDS]: prints the id of a visible window of
# process PID other than ID (a dialog over the main window), waiting up to SECONDS.
xvfb_other_window() {
  local deadline=$((SECONDS + ${3:-30})) w
  while ((SECONDS < deadline)); do
    for w in $(xdotool search --onlyvisible --pid "$1" 2>/dev/null); do
      if [[ $w != "$2" ]]; then
        echo "$w"
        return 0
      fi
    done
    sleep 0.1
  done
  return 1
}

# xvfb_gone ID [SECONDS]: waits until window ID is no longer shown.
xvfb_gone() {
  local deadline=$((SECONDS + ${2:-30}))
  while xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# xvfb_click ID X Y: a left click at client position X,Y of window ID. The
# pointer comes from elsewhere, so the widget under it sees it enter first.
xvfb_click() {
  xdotool mousemove 0 0 mousemove --window "$1" "$2" "$3" click 1
}

# xvfb_pixel ID X Y: the colour at client position X,Y of window ID, as #RRGGBB.
xvfb_pixel() {
  import -window "$1" -crop "1x1+$2+$3" -depth 8 txt:- | awk 'NR == 2 { print $3 }'
}

# xvfb_capture ID PNG [frame] [moving]: a screenshot of window ID, taken once two
# captures in a row agree, so nothing is caught half repainted. With "frame"
# it includes the window manager's title bar. With "moving" (a window whose
# progress goes on) the first capture is taken, a moment after the call.
# The picture is cut out of the whole screen, as it shows: a window's own contents, as import
# asks the server for them, can still hold the black of a window that has just closed over it.
xvfb_capture() {
  local a="$2.a.ppm" b="$2.b.ppm" deadline=$((SECONDS + 30)) window=$1 crop
  # The frame is the window manager's window that holds the program's.
  [[ ${3:-} != frame ]] || window=$(xwininfo -children -id "$1" | awk '/Parent window id:/ { print $4 }')
  crop=$(xwininfo -id "$window" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 }
    /^ *Width:/ { w = $2 } /^ *Height:/ { h = $2 } END { print w "x" h "+" x "+" y }')
  if [[ ${4:-} == moving ]]; then
    sleep 0.3
    import -window root -crop "$crop" +repage "$a"
    convert "$a" -strip "$2"
    rm -f "$a"
    return
  fi
  import -window root -crop "$crop" +repage "$a"
  while :; do
    sleep 0.2
    import -window root -crop "$crop" +repage "$b"
    if cmp -s "$a" "$b" || ((SECONDS >= deadline)); then break; fi
    mv "$b" "$a"
  done
  # No time stamps in the file: the same picture gives the same bytes.
  convert "$b" -strip "$2"
  rm -f "$a" "$b"
}

# xvfb_client_size ID: the window's client area, "WIDTHxHEIGHT" (the frame excluded).
xvfb_client_size() {
  xwininfo -id "$1" | awk '/^ *Width:/ { w = $2 } /^ *Height:/ { h = $2 } END { print w "x" h }'
}
