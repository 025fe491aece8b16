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

xvfb_install() {
  local p missing=()
  for p in "${xvfb_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}" >&2
    DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2
  fi
}

# Seconds left until a deadline set by `deadline=$((SECONDS + N))`.
xvfb_left() { local left=$(($1 - SECONDS)); ((left > 0)) && echo "$left" || echo 0; }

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

# xvfb_window_named NAME [SECONDS]: the same for a window whose title is exactly NAME.
xvfb_window_named() {
  local deadline=$((SECONDS + ${2:-30})) id
  while ((SECONDS < deadline)); do
    for id in $(xdotool search --onlyvisible --name . 2>/dev/null); do
      if [[ $(xdotool getwindowname "$id" 2>/dev/null) == "$1" ]]; then
        echo "$id"
        return 0
      fi
    done
    sleep 0.1
  done
  return 1
}

# xvfb_client_size ID: the window's client area, "WIDTHxHEIGHT" (the frame excluded).
xvfb_client_size() {
  xwininfo -id "$1" | awk '/^ *Width:/ { w = $2 } /^ *Height:/ { h = $2 } END { print w "x" h }'
}
