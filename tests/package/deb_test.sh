#!/usr/bin/env bash
# The Debian package as a technician gets it, on this machine (as root, which installs it):
# lintian finds no error; it installs with apt-get; the installed upk prints the project's
# version and updates the simulator; the installed window, started by an ordinary user with an
# update file (as a double-click starts it), shows that file and keeps its settings in the
# user's configuration folder, while a portable copy keeps them beside itself and a file beside
# a copy is used; .upk files have their type and open with the window; dpkg -r leaves no file
# of the package behind.
#   tests/package/deb_test.sh [DEB]    (default: the one scripts/package.sh deb makes)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/xvfb.sh"
"$root/scripts/deps.sh" lintian shared-mime-info xdg-utils desktop-file-utils libfile-mimeinfo-perl >&2

deb=${1:-}
if [[ -z $deb ]]; then
  "$root/scripts/package.sh" deb
  deb=$(ls "$root"/build/dist/software-update_*_amd64.deb)
fi
deb=$(realpath "$deb")
project_version=$(sed -n 's/^project(software_update VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
user=65534  # nobody: an operator whom file permissions bind

scratch=$(mktemp -d)
chmod 755 "$scratch"
home=$scratch/home
SIM_PID= APP_PID= installed=
cleanup() {
  local pid
  for pid in "${APP_PID:-}" "${SIM_PID:-}"; do
    if [[ -n $pid ]]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  xvfb_stop
  [[ -z $installed ]] || dpkg -r software-update >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in "$scratch"/*.log; do
    [[ -s $log ]] && { echo "--- $log" >&2; cat "$log" >&2; }
  done
  exit 1
}
pass() { echo "PASS: $*"; }

# --- the package itself
[[ $(basename "$deb") == "software-update_${project_version}_amd64.deb" ]] ||
  fail "the package is $(basename "$deb"), expected software-update_${project_version}_amd64.deb"
[[ $(dpkg-deb -f "$deb" Version) == "$project_version" ]] || fail "the package's Version is not $project_version"
lintian --fail-on error --display-level '>=warning' "$deb" >"$scratch/lintian.log" 2>&1 ||
  fail "lintian reports errors"
grep -v 'running with root privileges' "$scratch/lintian.log" || true
pass "lintian reports no error"

dpkg-query -W software-update >/dev/null 2>&1 && dpkg -r software-update >/dev/null
installed=yes
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$scratch/apt.log" 2>&1 || fail "apt-get install $deb"
pass "installed with apt-get"

# --- upk from /usr/bin
[[ $(/usr/bin/upk --version) == "upk $project_version" ]] || fail "/usr/bin/upk --version: $(/usr/bin/upk --version)"
pass "/usr/bin/upk --version: $(/usr/bin/upk --version)"

mkdir -m 755 "$home"
head -c 6000 /dev/urandom >"$scratch/image.bin"
/usr/bin/upk pack --hw 2.105.3 --sw 1.2.0.3 "$scratch/image.bin" "$home/sample.upk" >/dev/null
exec {sim_out}< <(exec /usr/bin/upk simulate --pty --link "$scratch/instrument" --start-on-open \
  --expect "$home/sample.upk" --baud 0 --report "$scratch/report.json" 2>"$scratch/simulator.log")
SIM_PID=$!
read -r -t 30 -u "$sim_out" _ || fail "the simulator did not start"
/usr/bin/upk flash --yes --quiet --port "$scratch/instrument" --record "$scratch/record.jsonl" \
  "$home/sample.upk" >"$scratch/flash.log" 2>&1 || fail "the installed upk flash failed"
status=0
wait "$SIM_PID" || status=$?
SIM_PID=
exec {sim_out}<&-
[[ $status -eq 0 ]] || fail "the simulator's verdict: exit $status, $(cat "$scratch/report.json")"
grep -q "\"updater\":\"$project_version\"" "$scratch/record.jsonl" || fail "the record line has no updater $project_version"
pass "the installed upk updated the simulator, every page verified; record by updater $project_version"

# --- desktop integration
desktop-file-validate /usr/share/applications/software-update.desktop || fail "the desktop entry is not valid"
cp "$home/sample.upk" "$scratch/no-extension"
for file in "$home/sample.upk" "$scratch/no-extension"; do
  type=$(xdg-mime query filetype "$file")
  [[ $type == application/x-upk ]] || fail "xdg-mime query filetype $(basename "$file"): $type"
done
printf 'BOOT_FILX\0' >"$scratch/other"
[[ $(xdg-mime query filetype "$scratch/other") != application/x-upk ]] || fail "a file without the magic is typed as an update file"
default=$(xdg-mime query default application/x-upk)
[[ $default == software-update.desktop ]] || fail "update files open with '$default'"
pass "update files are application/x-upk by name and by content, and open with software-update.desktop"

# --- the installed window, as an ordinary user
xvfb_start "$scratch"
chown "$user:$user" "$home"
# A command as the user, in a clean environment: XDG_CONFIG_HOME unset, so the default applies.
as_user=(setpriv --reuid "$user" --regid "$user" --clear-groups
  env -i HOME="$home" DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$home/runtime"
  PATH=/usr/bin:/bin LANG=C.UTF-8)
"${as_user[@]}" mkdir -m 700 "$home/runtime"

# run_window PROGRAM [ARG]: starts the window as the user; WINDOW is its id.
run_window() {
  "${as_user[@]}" "$@" >"$scratch/window.log" 2>&1 &
  APP_PID=$!
  WINDOW=$(xvfb_window "$APP_PID" 60) || fail "$1: no window within 60 s"
}
# close_window: closes it as the close box does and waits for the program to end.
close_window() {
  wmctrl -i -c "$WINDOW"
  timeout 20 tail --pid="$APP_PID" -s 0.1 -f /dev/null || fail "the window was still running 20 s after its close"
  local status=0
  wait "$APP_PID" || status=$?
  APP_PID=
  [[ $status -eq 0 ]] || fail "the window exited with $status"
}
user_file=$home/.config/software-update/software-update.ini

run_window /usr/bin/software-update "$home/sample.upk"
caption=$(xdotool getwindowname "$WINDOW")
[[ $caption == "Software Update - 'sample.upk'" ]] || fail "the window's caption is '$caption'"
close_window
[[ -f $user_file ]] || fail "the installed window wrote no $user_file"
grep -qxF "FileName=$home/sample.upk" <(tr -d '\r' <"$user_file") ||
  fail "the file field held no $home/sample.upk at exit: $(cat "$user_file")"
[[ ! -e /usr/bin/software-update.ini ]] || fail "the installed window wrote beside itself"
pass "the installed window opened sample.upk from its argument and kept its settings in $user_file"

"${as_user[@]}" mkdir "$home/portable"
"${as_user[@]}" cp /usr/bin/software-update "$home/portable/"
before=$(sha256sum "$user_file")
run_window "$home/portable/software-update"
close_window
[[ -f $home/portable/software-update.ini ]] || fail "the portable copy wrote no settings beside itself"
[[ $(sha256sum "$user_file") == "$before" ]] || fail "the portable copy changed $user_file"
pass "a portable copy in a writable folder keeps its settings beside itself"

# A copy in a folder the user may not write, with a settings file beside it: that file is used.
shared=$scratch/shared
mkdir -m 755 "$shared"
cp /usr/bin/software-update /usr/bin/upk "$shared/"
printf '[Common]\r\nTitle=Bench 7\r\n[SerialComm]\r\nbench=/dev/bench7\r\n' >"$shared/software-update.ini"
chmod 644 "$shared/software-update.ini"
"${as_user[@]}" "$shared/upk" ports | grep -qxF "$(printf 'bench\t/dev/bench7')" || fail "upk ports beside the file did not list its port"
"${as_user[@]}" /usr/bin/upk ports | grep -q bench && fail "the installed upk listed a port of another copy's file"
run_window "$shared/software-update"
caption=$(xdotool getwindowname "$WINDOW")
[[ $caption == "Bench 7" ]] || fail "the copy beside its settings file shows '$caption'"
# Its folder takes no new file, so the exit says so in a box; the program still ends.
wmctrl -i -c "$WINDOW"
box=$(xvfb_other_window "$APP_PID" "$WINDOW" 20) || fail "no box at the exit of a copy that cannot write its settings"
xdotool windowactivate --sync "$box" key Return
timeout 20 tail --pid="$APP_PID" -s 0.1 -f /dev/null || fail "the window did not end after the box"
wait "$APP_PID" || true
APP_PID=
pass "a settings file beside a copy in a read-only folder is used (upk ports and the window)"
xvfb_stop

# --- removal
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }')
dpkg -r software-update >"$scratch/remove.log" 2>&1 || fail "dpkg -r software-update"
installed=
left=()
for f in $files /usr/share/mime/application/x-upk.xml; do
  [[ ! -e $f ]] || left+=("$f")
done
((${#left[@]} == 0)) || fail "dpkg -r left ${left[*]}"
[[ $(xdg-mime query filetype "$home/sample.upk") != application/x-upk ]] || fail "the update-file type outlived the package"
pass "dpkg -r removed every file of the package ($(wc -w <<<"$files") files) and its file type"
