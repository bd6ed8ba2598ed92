#!/usr/bin/env bash
# Cross-builds isp.exe, isp-pack.exe and the unit tests for 64-bit Windows with mingw-w64
# (installing the compilers and Wine with apt-get when they are missing), into FOLDER.
#   bash scripts/windows-build.sh [FOLDER]        (default build/win)
# The tests' discovery runs them under Wine, so the Wine prefix is made first.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/win}

hidapi=$(bash scripts/windows-deps.sh "$(dirname "$build")/deps")
. scripts/wine-env.sh
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DISP_WERROR=ON -DISP_HIDAPI_SOURCE="$hidapi" >/dev/null
cmake --build "$build" -j"${ISP_JOBS:-$(nproc)}"
