#!/usr/bin/env bash
# The update benchmark of bench/update_bench.sh once more with upk.exe under
# wine: full updates through `wine upk.exe flash --port COM5` against the native
# `upk simulate` paced at 38400 baud, its pseudo-terminal linked as COM5 in a
# scratch wine prefix. Three page sizes in page order, standard and low-latency.
#   bench/wine_bench.sh [NATIVE_BUILD_DIR]
# Builds upk.exe (scripts/build-windows.sh) and the native upk (Release, into
# build/release unless another build folder is given).
#
# Per row: the simulator's elapsed time, the floor of bench/update_bench.sh (line
# time of every frame at 3840 B/s, plus 20 ms per request for the standard read
# interval) or, for --low-latency, the bare line time; floor / elapsed; and the
# CPU time of the wine process tree of `upk.exe flash` (upk.exe and the wine
# processes it starts; the wineserver, shared and already running, is counted
# separately) as a share of the elapsed time.
set -euo pipefail
# shellcheck source=tests/wine/loader.sh
. "$(dirname "$0")/../tests/wine/loader.sh"
cd "$(dirname "$0")/.."
build=${1:-build/release}
scripts/build-windows.sh >/dev/null
bench/build-upk.sh "$build"
upk=$PWD/$build/bin/upk
exe=$PWD/build/windows/bin/upk.exe
[[ -f $exe ]] || { echo "no $exe" >&2; exit 1; }

work=$(mktemp -d)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEPREFIX=$work/prefix
unset DISPLAY WAYLAND_DISPLAY
sim_pid=
cleanup() {
  [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
wineserver -p >/dev/null 2>&1  # one server for every run, as on a running Windows
wineboot -i >/dev/null 2>&1

json_number() { sed -n "s/^ *\"$1\": *\([0-9.]*\).*/\1/p" "$2" | head -n 1; }
# The prefix's own server: it works in a folder named server-DEV-INODE of the prefix folder.
server_dir=server-$(printf '%x' "$(stat -c %d "$WINEPREFIX")")-$(printf '%x' "$(stat -c %i "$WINEPREFIX")")
server_pid=
for pid in $(pgrep wineserver); do
  [[ $(readlink "/proc/$pid/cwd" 2>/dev/null) == */"$server_dir" ]] && server_pid=$pid
done
[[ -n $server_pid ]] || { echo "the prefix's wineserver was not found" >&2; exit 1; }
server_ticks() { awk '{ print $14 + $15 }' "/proc/$server_pid/stat"; }

printf '%-12s %-13s %9s %9s %8s %8s %10s\n' "pages" "mode" "elapsed" "floor" "ratio" "CPU" "wineserver"
for shape in 264x256 1032x128 4104x32; do
  size=${shape%x*} pages=${shape#*x}
  head -c $((pages * (size - 8))) /dev/urandom >"$work/image.bin"
  "$upk" pack --page-size "$size" --hw 2.105.3 --sw 1.2.0.3 "$work/image.bin" "$work/f.upk" >/dev/null
  for mode in standard low-latency; do
    option=()
    [[ $mode == low-latency ]] && option=(--low-latency)
    rm -f "$work/report.json"
    coproc SIM { exec "$upk" simulate --pty --start-on-open --expect "$work/f.upk" --report "$work/report.json" 2>/dev/null; }
    sim_pid=$SIM_PID  # bash forgets SIM_PID once the coprocess has ended
    read -r -t 30 -u "${SIM[0]}" pty
    ln -sfn "$pty" "$WINEPREFIX/dosdevices/com5"
    before=$(server_ticks)
    /usr/bin/time -f '%U %S' -o "$work/time.txt" \
      wine "$exe" flash --port COM5 --yes --quiet "${option[@]}" "$(winepath -w "$work/f.upk")" >/dev/null
    after=$(server_ticks)
    wait "$sim_pid" || { echo "the simulator did not pass ($shape, $mode)" >&2; exit 1; }
    sim_pid=
    elapsed_ms=$(json_number elapsed_ms "$work/report.json")
    read -r user sys <"$work/time.txt"
    awk -v p="$pages" -v z="$size" -v m="$mode" -v e="$elapsed_ms" -v u="$user" -v s="$sys" \
      -v w="$((after - before))" -v hz="$(getconf CLK_TCK)" 'BEGIN {
      line = p * (12 + (z + 6) + 12) / 3840; floor = (m == "standard") ? line + p * 0.020 : line; el = e / 1000
      printf "%-12s %-13s %9.2f %9.2f %8.3f %7.2f%% %9.2f%%\n", p " x " z, m, el, floor, floor / el,
        100 * (u + s) / el, 100 * w / hz / el
    }'
  done
done
