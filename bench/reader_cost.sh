#!/usr/bin/env bash
# Time and peak memory of reading update files with `upk info`: 1 MB, 16 MB and
# the largest the format allows (65535 pages of 65532 bytes, the largest page a frame can carry; about 4.3 GB).
#   bench/reader_cost.sh [BUILD_DIR] [--no-largest]
# BUILD_DIR defaults to build/release (built here). The files are made in a
# scratch folder under /var/tmp (the largest needs about 4.3 GB of disk) and
# removed at the end. Target: peak RSS within 1.5 × the file size plus a small
# constant (the process's own baseline is printed for that constant).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
largest=yes
[[ ${2:-} == --no-largest ]] && largest=no
bench/build-upk.sh "$build"
upk=$PWD/$build/bin/upk
work=$(mktemp -d /var/tmp/upk-reader-XXXXXX)
trap 'rm -rf "$work"' EXIT

u16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8)))"; }

# An update file of `pages` pages of `size` bytes: header, one hardware and one
# software entry, the ignored word, then zero-filled pages.
make_file() {
  local pages=$1 size=$2 path=$3
  {
    printf 'BOOT_FILE\0\0\0'
    u16 "$pages"; u16 "$size"; u16 0
    u16 105; printf '\x03\x02'   # hardware 2.105, revision 3
    u16 1; u16 1                 # one entry in each list
    u16 3; u16 0x1203; u16 0
    head -c $((pages * (size - size % 2))) /dev/zero
    head -c 300 /dev/zero        # the reader's minimum length for small files
  } >"$path"
}

measure() {
  local label=$1 path=$2
  local bytes
  bytes=$(stat -c %s "$path")
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "$upk" info "$path" >/dev/null
  read -r seconds rss_kib <"$work/time.txt"
  awk -v l="$label" -v b="$bytes" -v s="$seconds" -v r="$rss_kib" -v base="$baseline" 'BEGIN {
    mb = b / 1048576; rss = r / 1024; limit = 1.5 * mb + base / 1024
    printf "%-28s %10.1f MB %8.2f s %10.1f MB %10.1f MB %6.2f x  %s\n", l, mb, s, rss, limit, (r - base) / 1024 / mb,
      (rss <= limit ? "ok" : "OVER")
  }'
}

make_file 1 8 "$work/tiny.upk"
/usr/bin/time -f '%M' -o "$work/base.txt" "$upk" info "$work/tiny.upk" >/dev/null
baseline=$(cat "$work/base.txt")
printf '%-28s %13s %10s %13s %13s %8s\n' "file" "size" "time" "peak RSS" "1.5 x + base" "RSS/size"
echo "baseline (a one-page file): $((baseline / 1024)) MB"
make_file 4096 256 "$work/1mb.upk" && measure "4096 pages x 256" "$work/1mb.upk"
make_file 4096 4096 "$work/16mb.upk" && measure "4096 pages x 4096" "$work/16mb.upk"
rm -f "$work"/*mb.upk
if [[ $largest == yes ]]; then
  make_file 65535 65532 "$work/largest.upk" && measure "65535 pages x 65532 (largest)" "$work/largest.upk"
fi
