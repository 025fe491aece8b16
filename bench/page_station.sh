# What bench/page_bench.sh and bench/page_browser_bench.sh share: the update file, the simulated
# ports and the station's own figures. Sourced once upk, work and ports are set.

# The update file, $work/f.upk: 128 pages of 264 bytes.
make_update_file() {
  head -c $((128 * 256)) /dev/urandom >"$work/image.bin"
  "$upk" pack --page-size 264 --hw 2.105.3 --sw 1.2.0.3 "$work/image.bin" "$work/f.upk" >/dev/null
}

# A process's own CPU seconds (utime + stime of /proc/PID/stat) and resident set in KiB.
own_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat" 2>/dev/null || true; }
own_rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || true; }

# RUNS: a `upk simulate` of that many runs on each of the ports' pseudo-terminals, paced at the
# line's speed; their pids in sims, the `upk flash` arguments that name them in args.
start_sims() {
  sims=()
  args=()
  for ((i = 0; i < ports; i++)); do
    "$upk" simulate --pty --link "$work/tty$i" --start-on-open --expect "$work/f.upk" --runs "$1" \
      >/dev/null 2>&1 &
    sims+=($!)
    args+=(--port "$work/tty$i")
  done
  for ((i = 0; i < ports; i++)); do
    for _ in $(seq 100); do [[ -e $work/tty$i ]] && break; sleep 0.1; done
  done
}

# The station page's address once the station (its output in FILE) has printed it; empty if it
# does not within 5 s.
page_url() {
  for _ in $(seq 100); do grep -q "Station page at" "$1" && break; sleep 0.05; done
  sed -n 's|.*Station page at \(http://127.0.0.1:[0-9]*/\).*|\1|p' "$1" | head -n 1
}

# PID until it ends, its own CPU seconds as last read left in cpu.
follow_cpu() {
  local c
  cpu=0
  while kill -0 "$1" 2>/dev/null; do
    c=$(own_cpu "$1")
    [[ -z $c ]] || cpu=$c
    sleep 0.2
  done
}
