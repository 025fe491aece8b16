#!/usr/bin/env bash
# The page of `upk report --html` as a browser reads it: headless Chromium's DOM has the three
# views, and the markup in a record's location and port is text in it, no element.
#   report_html_in_chromium.sh UPK
set -euo pipefail
upk=$(realpath "$1")
export ASAN_OPTIONS=detect_leaks=0
chromium=$(command -v chromium || command -v chromium-browser || true)
if [[ -z $chromium ]]; then
  echo "report_html_in_chromium.sh: no chromium on PATH (scripts/deps.sh installs it)" >&2
  exit 1
fi

scratch=$(mktemp -d -t upk-html.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "report_html_in_chromium.sh: $*" >&2
  exit 1
}

# Three runs on a socket whose location is a script, and one on a port without a location
# whose name closes the attribute and opens an image.
record() {  # START LOCATION-JSON PORT-JSON OUTCOME ELAPSED
  printf '{"start":"%s","end":"%s","port":%s,"file":"f.upk","sha256":"%064d","pages":10,"page_size":264,' \
    "$1" "$1" "$3" 0
  printf '"hardware":null,"software":null,"waivers":{"hardware":false,"software":false},"page_frames_sent":10,'
  printf '"pages_requested_again":0,"noise_bytes":0,"bytes_in":120,"bytes_out":2700,"elapsed":%s,"outcome":"%s",' \
    "$5" "$4"
  printf '"exit_code":0,"message":"","updater":"1.0.0","serial":null,"vendor_id":null,"product_id":null,'
  printf '"location":%s,"station":"s"}\n' "$2"
}
{
  record 2027-03-01T09:00:00.000Z '"<script>document.title=\"run\"</script>"' '"/dev/ttyUSB0"' 'done' 41.5
  record 2027-03-01T10:00:00.000Z '"<script>document.title=\"run\"</script>"' '"/dev/ttyUSB0"' timeout 60
  record 2027-03-02T11:00:00.000Z '"<script>document.title=\"run\"</script>"' '"/dev/ttyUSB0"' 'done' 40.25
  record 2027-03-02T12:00:00.000Z null '"\"><img src=x onerror=alert(1)>"' 'done' 39
} >"$scratch/runs.jsonl"

"$upk" report "$scratch/runs.jsonl" --html "$scratch/report.html" || fail "upk report --html failed"

flags=(--headless --disable-gpu --no-first-run --disable-background-networking --disable-component-update
  --disable-sync --user-data-dir="$scratch/profile")
# Chromium's sandbox will not start as root; users are not root.
[[ $EUID -ne 0 ]] || flags+=(--no-sandbox)
timeout 90 "$chromium" "${flags[@]}" --dump-dom "file://$scratch/report.html" >"$scratch/dom.html" \
  2>"$scratch/chromium.log" || fail "chromium did not dump the page: $(tail -n 5 "$scratch/chromium.log")"
[[ -s $scratch/dom.html ]] || fail "chromium dumped nothing"

# Attribute values may hold anything; without them, every "<" left opens an element.
tags=$(sed -e 's/="[^"]*"//g' "$scratch/dom.html")
for element in '<svg id="yield-chart"' '<div class="sockets" id="socket-grid"' '<svg id="run-time-histogram"'; do
  grep -qF -- "$element" "$scratch/dom.html" || fail "the page has no $element"
done
[[ $(grep -o '<g class="bucket"' "$scratch/dom.html" | wc -l) -eq 4 ]] || fail "not one bar per hour of a run"
[[ $(grep -oE '<div class="socket( worst)?"' "$scratch/dom.html" | wc -l) -eq 2 ]] || fail "not two sockets"
grep -qF 'class="socket worst"' "$scratch/dom.html" || fail "no socket marked worst"
if grep -qiE '<(script|img)[ >/]' <<<"$tags"; then
  fail "the records' text became an element: $(grep -oiE '<(script|img)[^>]*>' <<<"$tags" | head -n 3)"
fi
grep -qF '&lt;script&gt;document.title="run"&lt;/script&gt;' "$scratch/dom.html" ||
  fail "the location is not shown as it is"
grep -qF '"&gt;&lt;img src=x onerror=alert(1)&gt;' "$scratch/dom.html" || fail "the port is not shown as it is"
grep -q '<title>Update runs: ' "$scratch/dom.html" || fail "the page's title changed"
echo "the page's DOM has its three views and no element from the records"
