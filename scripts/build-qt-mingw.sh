#!/usr/bin/env bash
# Builds the Qt the Windows window needs: Qt 6 qtbase (Core, Gui, Widgets, Test; the windows,
# offscreen and minimal platform plugins) for 64-bit Windows with mingw-w64 (POSIX threads), as
# DLLs, from Debian's own source of the qt6-base this machine has, whose moc, rcc and uic
# (qt6-base-dev) serve the cross build.
#   bash scripts/build-qt-mingw.sh [FOLDER]      (default build/qt6-mingw)
# About 30 minutes on 2 cores (ISP_QT_JOBS build jobs, all cores unless set); the source and the
# build stay in FOLDER-build, so that a build stopped half way goes on from there. Afterwards:
#   cmake ... -DISP_QT_MINGW=FOLDER      (or ISP_QT_MINGW=FOLDER bash scripts/windows-build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/qt6-mingw}")
work=$out-build
jobs=${ISP_QT_JOBS:-$(nproc)}

export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
need=(qt6-base-dev g++-mingw-w64-x86-64-posix ninja-build cmake dpkg-dev)
missing=()
for p in "${need[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing ${missing[*]}" >&2
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The host's tools and the Windows libraries must be of one version.
version=$(dpkg-query -W -f='${Version}' qt6-base-dev)

mkdir -p "$work"
src=$(ls -d "$work"/qt6-base-*/ 2>/dev/null | head -n 1 || true)
if [ -z "$src" ]; then
  echo "== fetching Debian's source of qt6-base $version" >&2
  # A private apt configuration with a source line, so that the system's stays as it is.
  apt="$work/apt"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
  . /etc/os-release
  {
    for suite in "${VERSION_CODENAME:-bookworm}" "${VERSION_CODENAME:-bookworm}-updates"; do
      echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]" \
        "http://deb.debian.org/debian $suite main"
    done
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]" \
      "http://deb.debian.org/debian-security ${VERSION_CODENAME:-bookworm}-security main"
  } >"$apt/sources.list"
  cat >"$apt/apt.conf" <<CONF
Dir::Etc::SourceList "$apt/sources.list";
Dir::Etc::SourceParts "/nonexistent";
Dir::State::Lists "$apt/lists";
Dir::Cache "$apt/cache";
CONF
  APT_CONFIG="$apt/apt.conf" apt-get update -qq
  (cd "$work" && APT_CONFIG="$apt/apt.conf" apt-get source -qq "qt6-base=$version" >/dev/null)
  src=$(ls -d "$work"/qt6-base-*/ | head -n 1)
fi
src=${src%/}

echo "== configuring Qt from $src" >&2
# Only what the window uses; FreeType draws the fonts the window carries. Bundled zlib, libpng,
# FreeType, HarfBuzz and PCRE2: Debian has no mingw builds of them.
cmake -S "$src" -B "$work/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_STRIP=/usr/bin/x86_64-w64-mingw32-strip \
  -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_SHARED_LIBS=ON \
  -DCMAKE_INSTALL_PREFIX="$out" \
  -DQT_HOST_PATH=/usr \
  -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
  -DQT_BUILD_MANUAL_TESTS=OFF \
  -DQT_QPA_DEFAULT_PLATFORM=windows \
  -DFEATURE_gui=ON -DFEATURE_widgets=ON -DFEATURE_testlib=ON \
  -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF \
  -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
  -DINPUT_opengl=no -DFEATURE_opengl=OFF \
  -DFEATURE_vulkan=OFF \
  -DFEATURE_direct2d=OFF -DFEATURE_directwrite3=OFF \
  -DFEATURE_tabletevent=OFF \
  -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF \
  -DFEATURE_system_freetype=OFF -DFEATURE_freetype=ON \
  -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_pcre2=OFF \
  -DFEATURE_system_doubleconversion=OFF \
  -DFEATURE_jpeg=OFF -DFEATURE_system_jpeg=OFF \
  -DFEATURE_zstd=OFF -DFEATURE_icu=OFF -DFEATURE_pkg_config=OFF \
  -DFEATURE_openssl=OFF >"$work/configure.log" 2>&1 ||
  { tail -n 40 "$work/configure.log"; echo "Qt's configuration failed: $work/configure.log"; exit 1; }

echo "== building Qt ($jobs jobs)" >&2
nice -n 19 cmake --build "$work/build" -j"$jobs"
cmake --install "$work/build" --strip >/dev/null
# The licences go with the DLLs.
mkdir -p "$out/LICENSES"
for f in "$src"/LICENSES/* "$src"/LICENSE.*; do
  [ -f "$f" ] && cp "$f" "$out/LICENSES/"
done
cp "$src/debian/copyright" "$out/LICENSES/debian-copyright"
echo "$out"
