#!/usr/bin/env bash
# Makes the release artefacts into build/dist/, with SHA256SUMS over them:
#   software-update_<version>_amd64.deb           Debian package (CPack; built in build/package)
#   software-update-<version>-setup.exe           Windows installer (NSIS)
#   software-update-<version>-windows-x64.zip     the installer's files, to run from any folder
# The Windows artefacts take the cross build's programs (build/windows/bin, made by
# scripts/build-windows.sh when upk.exe is missing there; UPK_WINDOWS_BUILD names another
# cross build): upk.exe, and software-update.exe when that build has it.
#   scripts/package.sh [deb] [windows]    (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dist=$root/build/dist
parts=("$@")
((${#parts[@]})) || parts=(deb windows)
mkdir -p "$dist"

make_deb() {
  scripts/deps.sh dpkg-dev file gzip
  local build=$root/build/package launcher=()
  ! command -v ccache >/dev/null || launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Debian's hardening (all of it: bindnow too) and optimisation flags, as a Debian package gets them.
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    -DUPK_BUILD_TESTS=OFF -DUPK_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
  cmake --build "$build" -j "${JOBS:-$(nproc)}"
  rm -f "$dist"/software-update_*.deb
  (cd "$build" && cpack -G DEB -B "$build/cpack" >/dev/null)
  mv "$build"/cpack/software-update_*.deb "$dist/"
  rm -rf "$build/cpack/_CPack_Packages"
  echo "made $(ls "$dist"/software-update_*.deb)"
}

make_windows() {
  scripts/install-missing.sh nsis zip
  local build=${UPK_WINDOWS_BUILD:-$root/build/windows}
  if [[ ! -f $build/bin/upk.exe || ! -f $build/packaging/version.nsh ]]; then
    [[ -z ${UPK_WINDOWS_BUILD:-} ]] || { echo "$build: no upk.exe or version.nsh; build it first" >&2; return 1; }
    scripts/build-windows.sh
  fi
  local version
  version=$(sed -n 's/^!define VERSION "\(.*\)"$/\1/p' "$build/packaging/version.nsh")
  [[ -n $version ]] || { echo "no version in $build/packaging/version.nsh" >&2; return 1; }

  local stage
  stage=$(mktemp -d)
  trap 'rm -rf "$stage"' RETURN
  cp "$build/bin/upk.exe" "$stage/"
  [[ ! -f $build/bin/software-update.exe ]] || cp "$build/bin/software-update.exe" "$stage/"

  local setup=$dist/software-update-$version-setup.exe zip=$dist/software-update-$version-windows-x64.zip
  rm -f "$dist"/software-update-*-setup.exe "$dist"/software-update-*-windows-x64.zip
  makensis -V2 -DSTAGE="$stage" -DVERSION_NSH="$build/packaging/version.nsh" -DOUTFILE="$setup" \
    -DICON="$root/resources/software-update.ico" packaging/windows/installer.nsi
  # The portable copy: the same programs in a folder of their own; -X: no owner or time extras.
  mkdir "$stage/software-update-$version"
  mv "$stage"/*.exe "$stage/software-update-$version/"
  (cd "$stage" && zip -qrX "$zip" "software-update-$version")
  echo "made $setup"
  echo "made $zip ($(cd "$stage" && ls "software-update-$version" | tr '\n' ' '))"
}

for part in "${parts[@]}"; do
  case $part in
    deb) make_deb ;;
    windows) make_windows ;;
    *) echo "usage: scripts/package.sh [deb] [windows]" >&2; exit 2 ;;
  esac
done

(cd "$dist" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' | LC_ALL=C sort |
  xargs -r sha256sum -- >SHA256SUMS)
echo "$dist/SHA256SUMS:"
cat "$dist/SHA256SUMS"
