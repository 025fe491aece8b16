#!/usr/bin/env bash
# The screenshot of `upk report --html` for the README, docs/report.png: two weeks of a line's
# runs (bench/sample_records.sh) copied into an SQLite database, the page made from it and
# taken by headless Chromium.
#   scripts/report-screenshot.sh [BUILD_DIR]   (default build/release, built first)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh >/dev/null
build=${1:-build/release}
bench/build-upk.sh "$build"
upk=$(realpath "$build/bin/upk")
mkdir -p docs

work=$(mktemp -d -t upk-report.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "report-screenshot.sh: $*" >&2
  exit 1
}

# Short names, as an operator at the line would give them.
cd "$work"
"$root/bench/sample_records.sh" 14 2027-01-14 >line-1.jsonl
"$upk" records copy line-1.jsonl line-1.db >/dev/null || fail "the records were not copied into line-1.db"
"$upk" report line-1.db --html report.html || fail "upk report --html failed"

flags=(--headless --disable-gpu --no-first-run --disable-background-networking --disable-component-update
  --disable-sync --hide-scrollbars --user-data-dir="$work/profile")
# Chromium's sandbox will not start as root; users are not root.
[[ $EUID -ne 0 ]] || flags+=(--no-sandbox)
timeout 90 chromium "${flags[@]}" --window-size=1200,1400 --screenshot="$root/docs/report.png" \
  "file://$work/report.html" >/dev/null 2>"$work/chromium.log" ||
  fail "chromium took no screenshot: $(tail -n 5 "$work/chromium.log")"
[[ -s $root/docs/report.png ]] || fail "docs/report.png is empty"
echo "docs/report.png written."
