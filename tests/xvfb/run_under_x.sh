#!/usr/bin/env bash
# Runs a program on an X server of its own with a window manager, so that Qt
# lays out and places its windows as on a desktop (the xcb platform).
#   run_under_x.sh PROGRAM [ARGUMENTS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/xvfb.sh"
xvfb_install

scratch=$(mktemp -d)
cleanup() {
  xvfb_stop
  rm -rf "$scratch"
}
trap cleanup EXIT

xvfb_start "$scratch"
status=0
# Qt and the X libraries (D-Bus among them) keep allocations until exit; only leaks are
# ignored, whatever else the caller asks of the sanitizer (a later option wins).
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$@" || status=$?
exit "$status"
