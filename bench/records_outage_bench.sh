#!/usr/bin/env bash
# PostgreSQL away in the middle of a series: PORTS ports (default 32), each a `upk simulate` at
# 38400 baud serving RUNS runs of 16 pages of 264 bytes, served by one `upk flash --repeat` that
# records into a PostgreSQL server of its own (a throwaway cluster in a temporary folder, run as
# the `postgres` user when this runs as root). The same series runs twice: once with the server
# up throughout, once with the server stopped for AWAY seconds (default 60) from 15 s in.
#   bench/records_outage_bench.sh [BUILD_DIR] [PORTS] [RUNS] [AWAY]
# Per series: the wall time, the records in the database and how many distinct run ids, the
# longest gap between two runs' ends on one port while the server was away against the same
# with it up, and what the spool held at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
ports=${2:-32}
runs=${3:-60}
away=${4:-60}
bench/build-upk.sh "$build"
upk=$PWD/$build/bin/upk
pg=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
[[ -x $pg/initdb ]] || { echo "no PostgreSQL server programs (Debian's postgresql)" >&2; exit 1; }
work=$(mktemp -d)
chmod 755 "$work"
as_postgres=()
[[ $(id -u) != 0 ]] || { as_postgres=(runuser -u postgres --); chown postgres "$work"; }
port=$((20000 + RANDOM % 20000))
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  "${as_postgres[@]}" "$pg/pg_ctl" -D "$work/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
"${as_postgres[@]}" "$pg/initdb" -D "$work/data" -A trust -U postgres >/dev/null
server() {
  "${as_postgres[@]}" "$pg/pg_ctl" -D "$work/data" -w -l "$work/server.log" \
    -o "-p $port -k $work -c listen_addresses=127.0.0.1" "$@" >/dev/null
}
server start
export XDG_STATE_HOME=$work/state
head -c $((16 * 256)) /dev/urandom >"$work/image.bin"
"$upk" pack --page-size 264 --hw 2.105.3 --sw 1.2.0.3 "$work/image.bin" "$work/f.upk" >/dev/null

# series NAME OUTAGE: one series into database NAME, the server stopped OUTAGE seconds (0: never).
series() {
  local name=$1 outage=$2 dir=$work/$1 n list= start end
  mkdir -p "$dir"
  "${as_postgres[@]}" psql -q -h 127.0.0.1 -p "$port" -U postgres -c "CREATE DATABASE $name" postgres
  local uri="postgresql://postgres@127.0.0.1:$port/$name"
  pids=()
  for ((n = 0; n < ports; n++)); do
    "$upk" simulate --pty --start-on-open --expect "$work/f.upk" --runs "$runs" >"$dir/sim$n.out" 2>/dev/null &
    pids+=($!)
  done
  for ((n = 0; n < ports; n++)); do
    while [[ ! -s $dir/sim$n.out ]]; do sleep 0.05; done
    list+=${list:+,}$(head -n 1 "$dir/sim$n.out")
  done
  start=$(date +%s.%N)
  ("$upk" flash --yes --json --repeat --count "$runs" --ports "$list" --record "$uri" "$work/f.upk" >"$dir/events" 2>&1 ||
    true; date +%s.%N >"$dir/end") &
  local flash=$!
  if ((outage > 0)); then
    sleep 15
    server stop -m fast
    sleep "$outage"
    server start
  fi
  wait "$flash" || true
  end=$(cat "$dir/end")
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  local records distinct gap
  records=$("${as_postgres[@]}" psql -qtA -h 127.0.0.1 -p "$port" -U postgres -c "SELECT count(*) FROM runs" "$name")
  distinct=$("${as_postgres[@]}" psql -qtA -h 127.0.0.1 -p "$port" -U postgres \
    -c "SELECT count(DISTINCT run_id) FROM runs" "$name")
  gap=$(python3 - "$dir/events" <<'PY'
import json, sys
from datetime import datetime
ends = {}
for line in open(sys.argv[1]):
    try:
        e = json.loads(line)
    except ValueError:
        continue
    if e.get("event") == "end":
        ends.setdefault(e["port"], []).append(datetime.fromisoformat(e["time"].replace("Z", "+00:00")))
gaps = [(b - a).total_seconds() for t in ends.values() for a, b in zip(t, t[1:])]
print("%.2f" % max(gaps) if gaps else "-")
PY
)
  printf '%-10s %8.1f %8s %9s %9s %s\n' "$name" "$(echo "$end - $start" | bc)" "$records" "$distinct" "$gap" \
    "$(grep -c '"topic":"record"' "$dir/events" || true) note(s)"
}

echo "$ports ports x $runs runs = $((ports * runs)) records; the server away for $away s in the second series"
printf '%-10s %8s %8s %9s %9s %s\n' series "wall (s)" records distinct "max gap" notes
series steady 0
series outage "$away"
echo "spool left: $(cat "$XDG_STATE_HOME"/upk/spool-*.jsonl 2>/dev/null | wc -l) line(s)"
