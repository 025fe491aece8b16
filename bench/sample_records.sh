#!/usr/bin/env bash
# Writes the records of a production line's runs as JSON lines, the same every time: twelve
# sockets on three hubs over DAYS days ending on LAST (a date), of which socket 1-2.3 fails
# about one run in four and one day has an update file its instruments refuse.
#   bench/sample_records.sh [DAYS [LAST]] > runs.jsonl
set -euo pipefail
days=${1:-14}
last=${2:-2027-01-14}
[[ $days =~ ^[1-9][0-9]*$ ]] || { echo "sample_records.sh: DAYS must be a whole number above 0" >&2; exit 2; }
dates=()
for ((d = days - 1; d >= 0; d--)); do
  dates+=("$(date -u -d "$last - $d days" +%Y-%m-%d)") ||
    { echo "sample_records.sh: $last: not a date" >&2; exit 2; }
done

printf '%s\n' "${dates[@]}" | awk '
function pick(r, n) { return int(r * n) }
function normal(mean, sd,   u, v) {
  u = rand(); v = rand(); if (u < 1e-12) u = 1e-12
  return mean + sd * sqrt(-2 * log(u)) * cos(6.283185307 * v)
}
function clock(day, s,   h, m) {
  h = int(s / 3600); m = int((s - h * 3600) / 60)
  return sprintf("%sT%02d:%02d:%06.3fZ", day, h, m, s - h * 3600 - m * 60)
}
BEGIN {
  srand(20270114)
  split("1-1.1 1-1.2 1-1.3 1-1.4 1-2.1 1-2.2 1-2.3 1-2.4 1-3.1 1-3.2 1-3.3 1-3.4", sockets, " ")
  split("timeout page-error defective port-error hw-incompatible stopped", kinds, " ")
  sha = "3f9a6c1e0b7d24a85e6f1c0d9b2a7e4f6c8d0b1a2e3f4c5d6e7f8091a2b3c4d5"
  run = 0; day = 0
}
{
  date = $1; day++
  # A busy line: two shifts, more runs mid-week.
  runs = 70 + pick(rand(), 40) + (day % 7 == 3 || day % 7 == 4 ? 25 : 0)
  for (i = 0; i < runs; i++) {
    run++
    s = pick(rand(), 12) + 1
    socket = sockets[s]
    start = 6 * 3600 + (16 * 3600) * (i + rand()) / runs
    r = rand(); outcome = "done"
    if (socket == "1-2.3" && r < 0.26) {
      outcome = r < 0.15 ? "timeout" : (r < 0.22 ? "page-error" : "port-error")
    } else if (day == 9 && r < 0.12) {
      outcome = "hw-incompatible"
    } else if (r < 0.025) {
      outcome = kinds[pick(rand(), 6) + 1]
    }
    again = outcome == "done" ? (rand() < 0.1 ? pick(rand(), 3) + 1 : 0) : pick(rand(), 6)
    if (socket == "1-2.3") again += pick(rand(), 4)
    if (outcome == "done") elapsed = normal(41 + 0.6 * again, 2.2)
    else if (outcome == "timeout") elapsed = normal(58, 4)
    else if (outcome == "port-error" || outcome == "hw-incompatible") elapsed = 0.2 + rand() * 1.5
    else elapsed = 5 + rand() * 35
    if (elapsed < 0.05) elapsed = 0.05
    elapsed = int(elapsed * 1000 + 0.5) / 1000
    serial = sprintf("FT%06d", 400000 + run)
    printf "{\"start\":\"%s\",\"end\":\"%s\",\"port\":\"/dev/ttyUSB%d\",\"file\":\"/srv/firmware/meter-1.2.0.4.upk\"," \
           "\"sha256\":\"%s\",\"pages\":256,\"page_size\":264,\"hardware\":\"2.105.3\",\"software\":\"1.2.0.3\"," \
           "\"waivers\":{\"hardware\":false,\"software\":false},\"page_frames_sent\":%d," \
           "\"pages_requested_again\":%d,\"noise_bytes\":0,\"bytes_in\":%d,\"bytes_out\":%d,\"elapsed\":%.3f," \
           "\"outcome\":\"%s\",\"exit_code\":%d,\"message\":\"\",\"updater\":\"1.0.0\",\"serial\":\"%s\"," \
           "\"vendor_id\":\"0403\",\"product_id\":\"6001\",\"location\":\"%s\"," \
           "\"run_id\":\"00000000-0000-4000-8000-%012d\",\"station\":\"line-1\"}\n",
           clock(date, start), clock(date, start + elapsed), s - 1, sha, 256 + again, again, 12 * (256 + again),
           270 * (256 + again), elapsed, outcome, outcome == "done" ? 0 : 1, serial, socket, run
  }
}'
