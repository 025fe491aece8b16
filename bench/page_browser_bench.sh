#!/usr/bin/env bash
# The station page in real browsers: N ports at once (default 128), each a `upk simulate` on its
# own pseudo-terminal paced at 38400 baud, 128 pages of 264 bytes, as in bench/page_bench.sh; first
# without --serve, then with it and PAGES headless Chromium pages (default 8) open on the page,
# each its own browser (bench/page_browsers.py).
#   bench/page_browser_bench.sh [BUILD_DIR] [PORTS] [PAGES]
#   UPK_BENCH_BROWSER_CPUS=0-3 bench/page_browser_bench.sh ...   the browsers on these cores only
#   UPK_BENCH_WINDOW=1920,1080                                   the browsers' window size
#   UPK_BENCH_PAGE_LOGS=FILE                                     the pages' own logs, as JSON
#
# Per row: the wall time of `upk flash` and as a multiple of the first row's, the parent
# process's own CPU time as a share of the wall time, the Chromium processes' CPU time as cores
# over the time the pages were open, the machine's busy cores over the run (from /proc/stat) and
# of these the ones this script's processes did not use (other work on the machine); and
# for the pages the delay from a progress event's own time (written by the port's process) to its
# arrival in the page and to the end of the first frame the page drew after the event's tile
# showed its page: median and 99th percentile over every page's events together. Both ends are
# this machine's wall clock: the event's time, and the browser's performance.timeOrigin +
# performance.now().
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
ports=${2:-128}
pages=${3:-8}
cpus=${UPK_BENCH_BROWSER_CPUS:-}
window=${UPK_BENCH_WINDOW:-1920,1080}
scripts/install-missing.sh chromium chromium-driver python3-selenium
bench/build-upk.sh "$build"
upk=$PWD/$build/bin/upk
work=$(mktemp -d)
sims=()
flash=
helper=
browser_pids=()

# The processes under PID, each after its parent.
descendants() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END { n = 1; todo[1] = root
          while (n > 0) { p = todo[n--]; for (c in parent) if (parent[c] == p) { print c; todo[++n] = c } } }'
}
cleanup() {
  for pid in "${sims[@]}" $flash; do kill "$pid" 2>/dev/null || true; done
  if [[ -n $helper ]]; then
    # Chromium outlives its driver when killed from outside: every process of it is ended by id.
    local all
    all=$(descendants "$helper")
    for pid in $helper $all "${browser_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in $all "${browser_pids[@]}"; do
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "page_browser_bench.sh: $*" >&2
  exit 1
}

# shellcheck source=bench/page_station.sh
. bench/page_station.sh
make_update_file

# The machine's busy and total clock ticks so far, all cores.
machine_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 }' /proc/stat; }
# The CPU seconds of everything this script started, ended or still running: the children it has
# waited for (its own cutime and cstime), and each process under it with the children that
# process has waited for.
ours_cpu() {
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v root=$$ -v hz="$(getconf CLK_TCK)" '
    { pid = $1; rest = $0; sub(/^.*\) /, "", rest); split(rest, f, " ")
      parent[pid] = f[2]; own[pid] = f[12] + f[13]; waited[pid] = f[14] + f[15] }
    END { sum = waited[root]; n = 1; todo[1] = root
          while (n > 0) { p = todo[n--]; for (c in parent) if (parent[c] == p) { sum += own[c] + waited[c]; todo[++n] = c } }
          print sum / hz }'
}

# The browsers come up on about:blank before the served run starts, so that the run waits only for
# their pages to load.
start_browsers() {
  local pin=()
  [[ -z $cpus ]] || pin=(taskset -c "$cpus")
  coproc BROWSERS { exec "${pin[@]}" /usr/bin/python3 bench/page_browsers.py "$pages" "$work/profiles" "$window" \
    2>"$work/browsers.err"; }
  helper=$BROWSERS_PID
  to_browsers=${BROWSERS[1]}
  from_browsers=${BROWSERS[0]}
  local answer
  read -r -t 180 -u "$from_browsers" answer || fail "the browsers did not start: $(tail -n 5 "$work/browsers.err")"
  [[ $answer == ready* ]] || fail "the browsers: $answer"
  read -r -a browser_pids <<<"${answer#ready}"
}

printf '%-21s %6s %7s %7s %8s %6s %6s %7s %7s %6s %7s %6s\n' "run" "wall" "x plain" "parent" "chromium" "busy" \
  "others" "events" "arrived" "p99" "drawn" "p99"
printf '%-21s %6s %7s %7s %8s %6s %6s %7s %7s %6s %7s %6s\n' "" "s" "<= 1.02" "CPU" "cores" "cores" "cores" "/page" \
  "med ms" "ms" "med ms" "ms"
plain=
for mode in plain browsers; do
  [[ $mode == plain ]] || start_browsers
  start_sims 1
  serve=()
  [[ $mode == plain ]] || serve=(--serve 127.0.0.1:0)
  read -r busy0 total0 < <(machine_ticks)
  ours0=$(ours_cpu)
  start=$(date +%s.%N)
  "$upk" flash "${args[@]}" "${serve[@]}" --yes "$work/f.upk" >"$work/out.txt" 2>&1 &
  flash=$!
  if [[ $mode == browsers ]]; then
    url=$(page_url "$work/out.txt")
    [[ -n $url ]] || fail "the station did not start: $(tail -n 3 "$work/out.txt")"
    echo "open $url" >&"$to_browsers"
    read -r -t 60 -u "$from_browsers" answer || fail "the pages did not open: $(tail -n 5 "$work/browsers.err")"
    [[ $answer == open ]] || fail "the pages: $answer"
  fi
  follow_cpu "$flash"
  wait "$flash" || fail "upk flash failed: $(tail -n 3 "$work/out.txt")"
  flash=
  end=$(date +%s.%N)
  read -r busy1 total1 < <(machine_ticks)
  ours1=$(ours_cpu)
  for pid in "${sims[@]}"; do wait "$pid" || fail "a simulator did not pass"; done
  sims=()
  wall=$(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }')
  [[ -n $plain ]] || plain=$wall
  busy=$(awk -v b="$((busy1 - busy0))" -v t="$((total1 - total0))" -v n="$(nproc)" 'BEGIN { print n * b / t }')
  figures="- - - - - -"
  if [[ $mode == browsers ]]; then
    echo "done" >&"$to_browsers"
    read -r -t 180 -u "$from_browsers" answer || fail "the pages gave no figures: $(tail -n 5 "$work/browsers.err")"
    wait "$helper" || fail "the browsers: $(tail -n 5 "$work/browsers.err")"
    helper=
    printf '%s\n' "$answer" >"$work/pages.json"
    figures=$(python3 - "$work/pages.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
print("%.2f %.0f %.1f %.1f %.1f %.1f" % (r["chromium_cpu_s"] / r["chromium_wall_s"], r["progress"] / r["pages"],
      r["arrived_median_ms"], r["arrived_p99_ms"], r["drawn_median_ms"], r["drawn_p99_ms"]))
PY
)
  fi
  read -r chromium events arrived arrived99 drawn drawn99 <<<"$figures"
  # What ran beside this run: the machine's busy cores less this script's own processes.
  others=$(awk -v b="$busy" -v a="$ours0" -v o="$ours1" -v w="$wall" 'BEGIN { print b - (o - a) / w }')
  awk -v m="$mode, $ports ports" -v w="$wall" -v p="$plain" -v c="$cpu" -v k="$chromium" -v b="$busy" -v o="$others" \
    -v e="$events" -v a="$arrived" -v a9="$arrived99" -v d="$drawn" -v d9="$drawn99" 'BEGIN {
      printf "%-21s %6.2f %7.3f %6.2f%% %8s %6.2f %6.2f %7s %7s %6s %7s %6s\n", m, w, w / p, 100 * c / w, k, b, o, e, a, a9, d, d9 }'
done

# What else the pages saw.
python3 - "$work/pages.json" "${cpus:-all}" "$ports" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
pp = r["per_page"]
print("%d pages (browsers on cores %s, %s tiles each, %s of them in the window): %d progress events drawn, "
      "%d never; %d sent before the page was open left out" % (
          r["pages"], sys.argv[2], "/".join(str(t) for t in sorted({p["tiles"] for p in pp})),
          "/".join(str(t) for t in sorted({p["in_view"] for p in pp})), r["progress"], r["undrawn"], r["before_open"]))
print("runs' end events a page: %s (of %d runs)" % ("/".join(str(e) for e in sorted({p["ends"] for p in pp})),
                                                   int(sys.argv[3])))
print("delay to the tile's data in the page: median %.1f ms, p99 %.1f ms; from there to the frame drawn: "
      "median %.1f ms, p99 %.1f ms, max %.1f ms" % (r["tile_data_median_ms"], r["tile_data_p99_ms"],
                                                    r["render_median_ms"], r["render_p99_ms"], r["render_max_ms"]))
print("drawn, per page: median %.1f-%.1f ms, p99 %.1f-%.1f ms; largest %.1f ms" % (
    min(p["median_ms"] for p in pp), max(p["median_ms"] for p in pp), min(p["p99_ms"] for p in pp),
    max(p["p99_ms"] for p in pp), r["drawn_max_ms"]))
print("Chromium CPU %.2f s over %.2f s with the pages open (%.1f %% of a core a page)" % (
    r["chromium_cpu_s"], r["chromium_wall_s"], 100 * r["chromium_cpu_s"] / r["chromium_wall_s"] / r["pages"]))
tasks = [p["long_tasks"] for p in pp if p["long_tasks"]]
if tasks:
    print("long tasks (over 50 ms) a page: %s" % ", ".join("%d (%.0f ms)" % (n, ms) for n, ms in tasks))
drift = [p["clock_offset_ms"][1] - p["clock_offset_ms"][0] for p in pp]
print("the pages' performance clock against Date.now() over the run: %+.1f to %+.1f ms" % (min(drift), max(drift)))
policy = r["policy"]
refused = not any(p["inline_ran"] for p in policy) and all(p["refused_by"] for p in policy)
observed = all(p["observer"] and p["streams"] >= 1 for p in policy)
print("the page's CSP: an inline script added to each page %s (%s); the injected observer ran in every page: %s" % (
    "was refused" if refused else "RAN OR WAS NOT REPORTED",
    ", ".join(sorted({d for p in policy for d in p["refused_by"]})) or "no violation", "yes" if observed else "NO"))
sys.exit(0 if refused and observed else 1)
PY
