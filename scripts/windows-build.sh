#!/usr/bin/env bash
# Cross-builds isp.exe, isp-pack.exe and the unit tests for 64-bit Windows with mingw-w64
# (installing the compilers and Wine with apt-get when they are missing), into FOLDER; with a Qt
# for mingw-w64 the window isp-gui.exe and its tests too.
#   [ISP_QT_MINGW=QT] bash scripts/windows-build.sh [FOLDER]        (default build/win)
# QT: that Qt's folder or a .tar.xz of it (scripts/build-qt-mingw.sh builds one); without it the
# window is left out, as the configuration says.
# The tests' discovery runs them under Wine, so the Wine prefix is made first.
set -euo pipefail
qt=${ISP_QT_MINGW:+$(realpath "$ISP_QT_MINGW")}
cd "$(dirname "$0")/.."
build=${1:-build/win}

hidapi=$(bash scripts/windows-deps.sh "$(dirname "$build")/deps")
. scripts/wine-env.sh
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DISP_WERROR=ON -DISP_HIDAPI_SOURCE="$hidapi" \
  ${qt:+-DISP_QT_MINGW="$qt"} >/dev/null
cmake --build "$build" -j"${ISP_JOBS:-$(nproc)}"
