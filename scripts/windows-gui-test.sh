#!/usr/bin/env bash
# The Windows window under Wine, from the release zip as a user unpacks it: a few of its tests in
# Windows' own window system (in an X server of its own), whole runs of isp-gui.exe against the
# Linux isp-devsim on a pseudo-terminal that Wine maps as COM5, each ending as isp.exe's run on
# the same device does, and --screenshot.
#   bash scripts/windows-gui-test.sh [WINDOWS-BUILD] [LINUX-BUILD]   (default build/win, build/rel)
# The Windows build holds the zip (cpack -G ZIP) and the window's tests; the Linux build provides
# isp-devsim and isp-pack. ISP_WINDOWS_SHOTS=FOLDER keeps the pictures the window drew there.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
win=$(realpath "${1:-build/win}")
linux=$(realpath "${2:-build/rel}")
devsim=$linux/tools/devsim/isp-devsim
pack=$linux/tools/pack/isp-pack
zip=$(ls "$win"/isp-*-windows-x64.zip 2>/dev/null | head -n 1 || true)
for f in "$devsim" "$pack" "$win/gui/isp_gui_tests.exe" "$zip"; do
  [ -n "$f" ] && [ -e "$f" ] || {
    echo "missing ${f:-the release zip}: build both trees and run cpack -G ZIP in $win first"
    exit 1
  }
done
command -v Xvfb >/dev/null || { echo "Xvfb is missing (apt-get install xvfb)"; exit 1; }

work=$(mktemp -d)
sims=()
xvfb=""
cleanup() {
  # Wine's processes of this display end with it.
  ! declare -F wine_end >/dev/null || wine_end
  for p in "${sims[@]}" $xvfb; do kill "$p" 2>/dev/null || true; done
  for p in "${sims[@]}" $xvfb; do wait "$p" 2>/dev/null || true; done
  rm -f "$WINEPREFIX/dosdevices/com5"
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# An X server of its own on the first free display: Windows' window system under Wine draws
# there (without one it cannot make a window at all).
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "Xvfb did not start:"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(cat "$work/display")"
# Wine's desktop process starts with the prefix's server and keeps the display it found: a
# server started without one (the tests without a display) is ended first.
. scripts/wine-env.sh
wine_end
. scripts/wine-env.sh

# A Windows program, bounded, its output with Unix line ends in $work/out; its status in $status.
run() {
  set +e
  timeout 180 wine "$@" </dev/null >"$work/out.raw" 2>&1
  status=$?
  set -e
  tr -d '\r' <"$work/out.raw" >"$work/out"
}
last() { tail -n 1 "$work/out"; }

echo "== Windows window: tests in Windows' window system"
# The main window, a whole run through the port choice and the question, and every dialog
# against the references; the platform as isp-gui.exe takes it by itself.
tests='MainWindow.StartUpShowsTheLoadedFirmwareAndItsCommands'
tests+=':MainWindow.ProgramChoosesThePortAsksAndWrites:Dialogs.LookAsTheirReferences'
(
  cd "$win/gui"
  export WINEQT_QPA_PLATFORM=windows:fontengine=freetype ISP_SOURCE_DIR=$src ISP_BINARY_DIR=$win
  timeout 300 wine ./isp_gui_tests.exe --gtest_filter="$tests" </dev/null >"$work/tests.raw" 2>&1
) && status=0 || status=$?
tr -d '\r' <"$work/tests.raw" >"$work/tests.log"
if [ $status -ne 0 ] || ! grep -q '^\[  PASSED  \] 3 tests' "$work/tests.log"; then
  grep -E '^\[  FAILED|Failure|Expected|Which is|differs' "$work/tests.log" | head -n 40 || true
  fail "the window's tests in Windows' window system: status $status"
else
  echo "  $(grep '^\[==========\] 3 tests' "$work/tests.log")"
fi

# The release as a user unpacks it, with the demo's firmware packed into both programs.
mkdir -p "$work/zip" && (cd "$work/zip" && cmake -E tar xf "$zip")
app=$(ls -d "$work"/zip/isp-*-windows-x64)
"$pack" sample "$work/new.bin" --format 1947 --kind 3 --code 19 --version 6.20 \
  --description "DEMO CONTROL PANEL" >/dev/null
"$pack" sample "$work/old.bin" --format 1947 --kind 3 --code 19 --version 6.15 \
  --description "DEMO CONTROL PANEL" --seed 7 >/dev/null
for exe in isp isp-gui; do
  "$pack" append "$app/$exe.exe" "$app/$exe-packed.exe" "$work/new.bin" >/dev/null
  mv "$app/$exe-packed.exe" "$app/$exe.exe"
done

# COM5: a name in Wine's port list and its device link, both to the alias the simulator makes.
mkdir -p "$work/ports"
wine reg add 'HKLM\Software\Wine\Ports' /v COM5 /d "$work/ports/COM5" /f >/dev/null 2>&1
wine_end
. scripts/wine-env.sh
ln -sfn "$work/ports/COM5" "$WINEPREFIX/dosdevices/com5"
start_device() {
  rm -f "$work/ports/COM5"
  "$devsim" "$@" --port-dir "$work/ports" --com 5 >"$work/devsim.log" 2>&1 &
  sim=$!
  sims+=("$sim")
  for _ in $(seq 200); do [ -e "$work/ports/COM5" ] && return; sleep 0.05; done
  echo "the simulator did not start:"
  cat "$work/devsim.log"
  exit 1
}
stop_device() {
  kill "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
}

echo "== Windows window: whole runs of isp-gui.exe 5 FULLAUTO, as isp.exe's"
# name, then the simulator's arguments: isp.exe first, then the window, each on a fresh device.
compare_run() {
  local name=$1
  shift
  start_device "$@" --dump "$work/cli.bin"
  run "$app/isp.exe" 5 FULLAUTO
  local cli_status=$status cli_last
  cli_last=$(last)
  stop_device
  start_device "$@" --dump "$work/gui.bin"
  local began took
  began=$(date +%s)
  run "$app/isp-gui.exe" 5 FULLAUTO
  took=$(($(date +%s) - began))
  stop_device
  if [ $status -ne $cli_status ] || [ "$(last)" != "$cli_last" ]; then
    fail "$name: isp-gui.exe ended with $status and '$(last)'; isp.exe with $cli_status and '$cli_last'"
    sed 's/^/    /' "$work/out"
  elif ! cmp -s "$work/cli.bin" "$work/gui.bin"; then
    fail "$name: the device memory after isp-gui.exe differs from that after isp.exe"
  else
    echo "  $name: status $status, '$(last)' (isp-gui.exe $took s)"
  fi
}
compare_run written --type 19 --image "$work/old.bin" --region 0100000000000000
head -c 6400 "$work/gui.bin" | cmp -s - <(head -c 6400 "$work/new.bin") ||
  fail "written: the device does not hold the new firmware"
compare_run "no device" --type 19 --silent
compare_run "hang-up while writing" --type 19 --image "$work/old.bin" \
  --region 0100000000000000 --hangup-at write:5

echo "== Windows window: --screenshot"
shots=$work/shots
mkdir -p "$shots"
for after in startup program silent; do
  args=(--screenshot "$(winpath "$shots/main-$after.png")")
  [ $after = startup ] || args+=(--after $after)
  run "$app/isp-gui.exe" "${args[@]}"
  if [ $status -ne 0 ] || [ ! -s "$shots/main-$after.png" ]; then
    fail "--screenshot after $after: status $status, $(cat "$work/out")"
  fi
done
# In Windows' window system too.
WINEQT_QPA_PLATFORM=windows:fontengine=freetype run "$app/isp-gui.exe" \
  --screenshot "$(winpath "$shots/main-windows.png")" --after program
[ $status -eq 0 ] && [ -s "$shots/main-windows.png" ] ||
  fail "--screenshot in Windows' window system: status $status, $(cat "$work/out")"
echo "  $(ls "$shots" | wc -l) pictures"
if [ -n "${ISP_WINDOWS_SHOTS:-}" ]; then
  mkdir -p "$ISP_WINDOWS_SHOTS"
  cp "$shots"/*.png "$ISP_WINDOWS_SHOTS/"
fi

if [ $failures -ne 0 ]; then
  echo "$failures checks of the Windows window failed"
  exit 1
fi
echo "the Windows window ran as it should"
