#!/usr/bin/env bash
# A Windows installer in a fresh wine prefix of its architecture (x64: a 64-bit Windows, x86:
# a 32-bit one): a silent install puts that architecture's programs into Program Files with
# their Start-menu entries and the entry in the list of programs; the installed upk.exe has the
# project's version and updates the native simulator through a COM port; .upk opens with the
# window when the installer carries it (and is left alone when it does not); the silent
# uninstaller removes every file and key it made. On the 64-bit Windows the 32-bit installer is
# refused with the name of the 64-bit one, and installs nothing.
#   tests/wine/installer_under_wine.sh NATIVE_UPK [x64|x86] [SETUP_EXE]
# Without SETUP_EXE the installers are made by scripts/package.sh windows.
set -euo pipefail
# shellcheck source=tests/wine/loader.sh
. "$(dirname "$0")/loader.sh"
upk=$(realpath "$1")
arch=${2:-x64}
root=$(cd "$(dirname "$0")/../.." && pwd)
setup=${3:-}
version=$(sed -n 's/^project(software_update VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
if [[ -z $setup ]]; then
  [[ -f $root/build/dist/software-update-$version-$arch-setup.exe ]] || "$root/scripts/package.sh" windows >/dev/null
  setup=$root/build/dist/software-update-$version-$arch-setup.exe
fi
setup=$(realpath "$setup")
[[ $(basename "$setup") == "software-update-$version-$arch-setup.exe" ]] || {
  echo "FAILED: the installer is $(basename "$setup"), expected software-update-$version-$arch-setup.exe" >&2
  exit 1
}
case $arch in
  x64) export WINEARCH=win64 pe="PE32+ executable" view=/reg:64 ;;
  x86) export WINEARCH=win32 pe="PE32 executable" view= ;;
  *) echo "usage: $0 NATIVE_UPK [x64|x86] [SETUP_EXE]" >&2; exit 2 ;;
esac

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
work=$(mktemp -d "${TMPDIR:-/tmp}/upk-installer.XXXXXX")
export WINEPREFIX=$work/prefix
sim=
cleanup() {
  [[ -z $sim ]] || { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }
cd "$work"

# The system's native registry as text: "reg query" lines without their CR, or nothing for a missing key.
reg_query() {
  local out
  if out=$(wine reg query "$@" $view 2>/dev/null); then tr -d '\r' <<<"$out"; fi
}
reg_value() { reg_query "$1" "${@:2}" | awk -F'    ' 'NF >= 4 { print $4; exit }'; }

mkdir -p "$WINEPREFIX"
wineboot -i >/dev/null 2>&1
program_files=$WINEPREFIX/drive_c/Program\ Files/Software\ Update
menu=$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/Software\ Update
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\SoftwareUpdate'
keys=("$uninstall_key" 'HKLM\Software\Classes\.upk' 'HKLM\Software\Classes\SoftwareUpdate.UpdateFile'
  'HKLM\Software\Classes\Applications\software-update.exe'
  'HKLM\Software\Microsoft\Windows\CurrentVersion\App Paths\software-update.exe')

if [[ $arch == x64 ]]; then
  x86_setup=$(dirname "$setup")/software-update-$version-x86-setup.exe
  code=0
  wine "$x86_setup" /S || code=$?
  wineserver -w
  [[ $code == 2 ]] || fail "the 32-bit installer on a 64-bit Windows exited $code, expected 2"
  [[ ! -e $program_files && ! -e ${program_files/Program Files/Program Files (x86)} ]] ||
    fail "the refused 32-bit installer installed something"
  [[ -z $(reg_query "$uninstall_key") ]] && ! wine reg query "$uninstall_key" /reg:32 >/dev/null 2>&1 ||
    fail "the refused 32-bit installer entered itself in the list of programs"
  ok "the 32-bit installer on a 64-bit Windows: refused, nothing installed"
fi

wine "$setup" /S || fail "the silent install exited $?"
wineserver -w
[[ -f $program_files/upk.exe && -f $program_files/uninstall.exe ]] || fail "nothing installed in $program_files"
for program in "$program_files"/*.exe; do
  [[ $(basename "$program") == uninstall.exe || $(file -b "$program") == "$pe"* ]] ||
    fail "$(basename "$program") is not a $pe: $(file -b "$program")"
done
installed=$(cd "$program_files" && ls)
with_window=
[[ ! -f $program_files/software-update.exe ]] || with_window=yes
[[ -f "$menu/upk Command Prompt.lnk" && -f "$menu/Uninstall Software Update.lnk" ]] ||
  fail "Start menu: $(ls "$menu" 2>&1)"
[[ -z $with_window || -f "$menu/Software Update.lnk" ]] || fail "no Start-menu entry for the window"
[[ $(reg_value "$uninstall_key" /v DisplayVersion) == "$version" ]] || fail "the list of programs: $(reg_query "$uninstall_key")"
[[ $(reg_value "$uninstall_key" /v QuietUninstallString) == *'uninstall.exe" /S' ]] || fail "no silent uninstall entry"
ok "silent install ($arch): $(echo $installed) in Program Files, Start menu, list of programs at $version"

if [[ -n $with_window ]]; then
  [[ $(reg_value 'HKLM\Software\Classes\.upk' /ve) == SoftwareUpdate.UpdateFile ]] || fail ".upk: $(reg_query 'HKLM\Software\Classes\.upk')"
  command=$(reg_value 'HKLM\Software\Classes\SoftwareUpdate.UpdateFile\shell\open\command' /ve)
  [[ $command == '"C:\Program Files\Software Update\software-update.exe" "%1"' ]] || fail "open command: $command"
  ok ".upk opens with $command"
else
  [[ -z $(reg_query 'HKLM\Software\Classes\.upk') ]] || fail "upk.exe alone associated .upk"
  ok "upk.exe alone: .upk left without an association"
fi

# The installed upk.exe: its version, in the output and in its version resource, and an update.
exe='C:\Program Files\Software Update\upk.exe'
[[ $(wine "$exe" --version | tr -d '\r') == "upk $version" ]] || fail "upk.exe --version: $(wine "$exe" --version)"
strings -e l "$program_files/upk.exe" | grep -qxF "$version" || fail "upk.exe has no version resource of $version"
head -c $((16 * 256)) /dev/urandom >image.bin
"$upk" pack --hw 2.105.3 --sw 1.2.0.3 image.bin image.upk >/dev/null
exec {sim_out}< <(exec "$upk" simulate --pty --start-on-open --expect image.upk --baud 0 --report report.json 2>sim.err)
sim=$!
read -r -t 30 -u "$sim_out" pty || fail "the simulator did not start: $(cat sim.err)"
ln -sfn "$pty" "$WINEPREFIX/dosdevices/com5"
code=0
wine "$exe" flash --port COM5 --yes --quiet --record record.jsonl image.upk >flash.out 2>&1 || code=$?
status=0
wait "$sim" || status=$?
sim=
exec {sim_out}<&-
rm -f "$WINEPREFIX/dosdevices/com5"
[[ $code == 0 && $status == 0 ]] || fail "the update: upk.exe exited $code, the simulator $status: $(cat flash.out report.json)"
grep -q "\"updater\":\"$version\"" record.jsonl || fail "the record line: $(cat record.jsonl)"
ok "the installed upk.exe $version updated the simulator through COM5, every page verified"

# The uninstaller copies itself away and returns at once; the copy ends with the prefix's last process.
wine "$program_files/uninstall.exe" /S || fail "the silent uninstall exited $?"
wineserver -w
[[ ! -e $program_files ]] || fail "left in Program Files: $(ls -A "$program_files")"
[[ ! -e $menu ]] || fail "left in the Start menu: $(ls -A "$menu")"
for key in "${keys[@]}"; do
  [[ -z $(reg_query "$key") ]] || fail "the key $key is still there"
done
ok "the silent uninstall removed every file and key"
