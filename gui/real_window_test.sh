#!/usr/bin/env bash
# isp-gui in a real X server (Xvfb), driven by key presses as a technician drives it, against the
# simulator on a pseudo-terminal registered as COM5: a device that does not answer, a device
# that falls silent in the middle of the write (Yes to continue, No to the retry question), a
# downgrade answered by Return, which must leave the newer firmware in the device, and a
# termination signal while a question is open.
#   bash gui/real_window_test.sh BUILD_DIR
# Each wait has a bound; a scenario that does not end as it should fails the test with the
# window's title and the tool's output.
set -euo pipefail

build=$(cd "${1:?usage: real_window_test.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install xvfb xdotool)"; exit 1; }
done

work=$(mktemp -d)
sim=""
gui=""
xvfb=""
cleanup() {
  for p in $gui $sim $xvfb; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A server of its own on the first free display (several may run side by side on one machine).
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "Xvfb did not start:"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(cat "$work/display")"
# Under the leak checker: what the X and D-Bus client libraries keep until the process ends is
# theirs, not ours.
export LSAN_OPTIONS="suppressions=$here/x11-client-leaks.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

pack=$build/tools/pack/isp-pack
sample() { # FILE VERSION SEED
  "$pack" sample "$1" --format 1947 --kind 3 --code 19 --version "$2" \
    --description "DEMO CONTROL PANEL" --seed "$3" >/dev/null
}
sample "$work/new.bin" 6.20 1
sample "$work/old.bin" 6.15 7
sample "$work/newer.bin" 6.25 9
"$pack" append "$build/gui/isp-gui" "$work/isp-gui" "$work/new.bin" >/dev/null
mkdir "$work/ports"
export ISP_PORTS_DIR=$work/ports QT_QPA_PLATFORM=xcb

fail() {
  echo "FAILED: $*"
  [ -z "$gui" ] || echo "window title: $(xdotool search --name '^ISP' getwindowname 2>/dev/null | head -1)"
  echo "--- isp-gui"; cat "$work/gui.out" 2>/dev/null || true
  exit 1
}

# The id of the visible window whose name matches, waiting up to 20 s for it.
window() {
  local id
  for _ in $(seq 200); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1) || true
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}

# Keys to the window whose name matches, once it has the focus.
keys() {
  local id
  id=$(window "$1") || fail "no window \"$1\""
  timeout 10 xdotool windowfocus --sync "$id" || fail "window \"$1\" did not take the focus"
  sleep 0.3 # the toolkit takes a moment to hand the focus to a control
  shift
  xdotool key --clearmodifiers --delay 100 "$@"
}

# Waits up to $2 seconds for the main window's title to match the pattern $1.
title() {
  for _ in $(seq $(($2 * 10))); do
    # shellcheck disable=SC2254
    case "$(xdotool getwindowname "$main" 2>/dev/null)" in $1) return 0 ;; esac
    sleep 0.1
  done
  fail "the title did not become \"$1\""
}

start() { # DEVSIM-OPTIONS...
  "$build/tools/devsim/isp-devsim" --type 19 --format 0x1947 --port-dir "$work/ports" --com 5 \
    --dump "$work/device.bin" "$@" >"$work/devsim.log" 2>&1 &
  sim=$!
  for _ in $(seq 100); do [ -e "$work/ports/COM5" ] && break; sleep 0.05; done
  "$work/isp-gui" >"$work/gui.out" 2>&1 &
  gui=$!
  main=$(window '^ISP$') || fail "the window did not open"
  # Program is enabled once the packages are read, a moment after the window shows.
  for _ in $(seq 20); do
    keys '^ISP$' ctrl+p
    xdotool search --onlyvisible --name '^Choose port$' >/dev/null 2>&1 && break
    sleep 0.5
  done
  keys '^Choose port$' alt+5 Return
}

# SIGTERM ends the window with its exit line, which must name this end.
finish() { # EXPECTED-STATUS WORD
  kill -TERM "$gui"
  local status=0
  wait "$gui" || status=$?
  gui=""
  kill "$sim"; wait "$sim" 2>/dev/null || true
  sim=""
  [ "$status" -eq "$1" ] || fail "exit status $status, not $1"
  grep "^isp: exit code" "$work/gui.out" | tail -n 1 | grep -q "($2) region" ||
    fail "the exit line does not say ($2)"
}

echo "== a device that does not answer"
start --silent
title "ISP - no device answered" 60
finish 3 no-isp-mode

echo "== a device silent in the middle of the write: Yes to continue, No to the retry"
start --image "$work/old.bin" --silent-at write:10
keys '^Confirm$' alt+y
title "ISP - *Programming" 20
# The retry question comes once the four tries of the silent block have waited their time.
for _ in $(seq 600); do
  id=$(xdotool search --onlyvisible --name '^Confirm$' 2>/dev/null | head -1) || true
  [ -n "$id" ] && break
  sleep 0.1
done
[ -n "$id" ] || fail "no retry question"
keys '^Confirm$' alt+n
title "ISP - failed" 20
finish 4 failed
cmp -s "$work/device.bin" "$work/old.bin" && fail "the device was not written at all"

echo "== a downgrade answered by Return"
start --image "$work/newer.bin"
keys '^Warning$' Return
title "ISP - not changed" 20
finish 3 declined
cmp -s <(head -c 6400 "$work/device.bin") <(head -c 6400 "$work/newer.bin") ||
  fail "the newer firmware was written over"

echo "== SIGTERM while a question is open: it is answered as Esc would, and the window ends"
start --image "$work/old.bin"
window '^Confirm$' >/dev/null || fail "no question"
finish 4 declined

echo "all four ended as they should"
