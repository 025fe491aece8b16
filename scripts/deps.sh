#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing, and those
# of the X server that the window's tests, the demo and the screenshots run on;
# packages named as arguments are added to them.
#   scripts/deps.sh [PACKAGE...]
set -euo pipefail
. "$(dirname "$0")/xvfb.sh"
packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libcli11-dev nlohmann-json3-dev libboost-dev libssl-dev libsqlite3-dev sqlite3 libpq-dev postgresql util-linux qt6-base-dev chromium chromium-driver python3-selenium python3-prometheus-client
  "${xvfb_packages[@]}" "$@")
"$(dirname "$0")/install-missing.sh" "${packages[@]}"
