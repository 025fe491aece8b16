#!/usr/bin/env bash
# Makes the release artefacts into build/dist/, with SHA256SUMS over them:
#   software-update_<version>_amd64.deb           Debian package (CPack; built in build/package)
#   software-update-<version>-x64-setup.exe       Windows installer (NSIS) for 64-bit Windows
#   software-update-<version>-x86-setup.exe       the same for 32-bit Windows
#   software-update-<version>-windows-x64.zip     the 64-bit programs, to run from any folder
#   software-update-<version>-windows-x86.zip     the 32-bit programs, the same way
# The Windows artefacts take the cross builds' programs (build/windows/bin and
# build/windows-x86/bin, made by scripts/build-windows.sh when upk.exe is missing there;
# UPK_WINDOWS_BUILD and UPK_WINDOWS_BUILD_X86 name other cross builds): upk.exe, and
# software-update.exe when the builds have it.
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
  local build64=${UPK_WINDOWS_BUILD:-$root/build/windows} build32=${UPK_WINDOWS_BUILD_X86:-$root/build/windows-x86}
  local arch build
  for arch in x64 x86; do
    build=$build64
    [[ $arch == x64 ]] || build=$build32
    if [[ ! -f $build/bin/upk.exe || ! -f $build/packaging/version.nsh ]]; then
      [[ $build == "$root/build/windows" || $build == "$root/build/windows-x86" ]] ||
        { echo "$build: no upk.exe or version.nsh; build it first" >&2; return 1; }
      scripts/build-windows.sh "$arch"
    fi
  done
  local version
  version=$(sed -n 's/^!define VERSION "\(.*\)"$/\1/p' "$build64/packaging/version.nsh")
  [[ -n $version ]] || { echo "no version in $build64/packaging/version.nsh" >&2; return 1; }
  [[ $(sed -n 's/^!define VERSION "\(.*\)"$/\1/p' "$build32/packaging/version.nsh") == "$version" ]] ||
    { echo "$build32 is not version $version as $build64 is; build both again" >&2; return 1; }

  local stage
  stage=$(mktemp -d)
  trap 'rm -rf "$stage"' RETURN
  rm -f "$dist"/software-update-*-setup.exe "$dist"/software-update-*-windows-x64.zip \
    "$dist"/software-update-*-windows-x86.zip
  for arch in x64 x86; do
    build=$build64
    [[ $arch == x64 ]] || build=$build32
    local setup=$dist/software-update-$version-$arch-setup.exe zip=$dist/software-update-$version-windows-$arch.zip
    mkdir -p "$stage/$arch/software-update-$version"
    local programs=$stage/$arch/software-update-$version
    cp "$build/bin/upk.exe" "$programs/"
    [[ ! -f $build/bin/software-update.exe ]] || cp "$build/bin/software-update.exe" "$programs/"
    makensis -V2 -DARCH="$arch" -DSTAGE="$programs" -DVERSION_NSH="$build/packaging/version.nsh" \
      -DOUTFILE="$setup" -DICON="$root/resources/software-update.ico" packaging/windows/installer.nsi
    echo "made $setup"
    # The portable copy: the same programs in a folder of their own; -X: no owner or time extras.
    (cd "$stage/$arch" && zip -qrX "$zip" "software-update-$version")
    echo "made $zip ($(ls "$programs" | tr '\n' ' '))"
  done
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
