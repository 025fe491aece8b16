# The native simulator as a COM port of the wine prefix, for the scripts that drive upk.exe
# against it. Sourced once upk (the native upk) and WINEPREFIX are set and the current folder holds
# image.upk; the caller's cleanup kills sims and removes links.
sims=()
links=()

# simulator N [ARGS...]: `upk simulate` (with ARGS) on a pty of its own, reachable from wine as
# COM<N>, its report in reportN.json; its pid goes to sims, its link to links. What it prints goes
# to simN.port and simN.err.
simulator() {
  local n=$1
  shift
  rm -f "sim$n.port"
  "$upk" simulate --pty --start-on-open --expect image.upk --report "report$n.json" "$@" >"sim$n.port" \
    2>"sim$n.err" &
  sims+=($!)
  for _ in $(seq 100); do [[ -s sim$n.port ]] && break; sleep 0.1; done
  [[ -s sim$n.port ]] || fail "simulator $n did not start: $(cat "sim$n.err")"
  ln -sfn "$(head -n 1 "sim$n.port")" "$WINEPREFIX/dosdevices/com$n"
  links+=("$WINEPREFIX/dosdevices/com$n")
}
