#!/usr/bin/env bash
# The Windows build under Wine: its unit tests through ctest, then whole runs of isp.exe against
# the Linux isp-devsim on pseudo-terminals that Wine maps as COM5 and COM6.
#   bash scripts/windows-test.sh [WINDOWS-BUILD] [LINUX-BUILD]   (default build/win, build/rel)
# The Linux build provides isp-devsim; both are built before (scripts/windows-build.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
win=$(realpath "${1:-build/win}")
linux=$(realpath "${2:-build/rel}")
devsim=$linux/tools/devsim/isp-devsim
[ -x "$devsim" ] || { echo "no $devsim: build the Linux tree first"; exit 1; }
. scripts/wine-env.sh

if [ -z "${ISP_WINDOWS_SKIP_UNIT:-}" ]; then
  echo "== Windows: unit tests under Wine"
  ctest --test-dir "$win" --output-on-failure -j"${ISP_JOBS:-$(nproc)}" --timeout 300
fi

echo "== Windows: whole runs of isp.exe under Wine"
work=$(mktemp -d)
sims=()
cleanup() {
  for p in "${sims[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${sims[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
  rm -f "$WINEPREFIX/dosdevices/com5" "$WINEPREFIX/dosdevices/com6"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# A Unix path as Windows programs under Wine name it (drive Z: is the root).
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# A Windows program, bounded, its output with Unix line ends in $work/out (stdout) and
# $work/err; its exit status in $status.
run() {
  set +e
  timeout 120 wine "$@" </dev/null >"$work/out.raw" 2>"$work/err.raw"
  status=$?
  set -e
  tr -d '\r' <"$work/out.raw" >"$work/out"
  tr -d '\r' <"$work/err.raw" >"$work/err"
}
last() { tail -n 1 "$work/${1:-out}"; }
expect_last() { # name, expected last line, [stream]
  [ "$(last "${3:-out}")" = "$2" ] || fail "$1: last line '$(last "${3:-out}")', not '$2'"
}
said() { echo "  $1: $(last)"; }

# The ports: each name in Wine's port list (for --ports) and its device link, both to the alias
# a simulator makes in $work/ports.
mkdir -p "$work/ports"
for n in 5 6; do
  wine reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /d "$work/ports/COM$n" /f >/dev/null 2>&1
done
wineserver -k >/dev/null 2>&1 || true
. scripts/wine-env.sh
for n in 5 6; do ln -sfn "$work/ports/COM$n" "$WINEPREFIX/dosdevices/com$n"; done

# A simulated device on COM$1 with the rest of the arguments; its pid in $sim.
start_device() {
  local n=$1
  shift
  rm -f "$work/ports/COM$n"
  "$devsim" "$@" --port-dir "$work/ports" --com "$n" >"$work/devsim$n.log" 2>&1 &
  sim=$!
  sims+=("$sim")
  for _ in $(seq 200); do [ -e "$work/ports/COM$n" ] && return; sleep 0.05; done
  echo "the simulator did not start:"
  cat "$work/devsim$n.log"
  exit 1
}
stop_device() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# The firmware, packed into isp.exe by isp-pack.exe.
pack=$win/tools/pack/isp-pack.exe
run "$pack" sample "$(winpath "$work/new.bin")" --format 1947 --kind 3 --code 19 --version 6.20 \
  --description "DEMO CONTROL PANEL"
run "$pack" sample "$(winpath "$work/old.bin")" --format 1947 --kind 3 --code 19 --version 6.15 \
  --description "DEMO CONTROL PANEL" --seed 7
run "$pack" append "$(winpath "$win/cli/isp.exe")" "$(winpath "$work/isp.exe")" \
  "$(winpath "$work/new.bin")"
[ $status -eq 0 ] || { cat "$work/err"; fail "isp-pack.exe append on isp.exe: status $status"; }
run "$pack" append "$(winpath "$work/new.bin")" "$(winpath "$work/x.exe")" "$(winpath "$work/new.bin")"
[ $status -ne 0 ] && grep -q "is not an isp executable" "$work/err" ||
  fail "isp-pack.exe append took an image for an executable"
isp=$work/isp.exe
run "$isp" --list
grep -q "6.20 2026-01-15 DEMO CONTROL PANEL" "$work/out" || fail "--list: $(cat "$work/out")"
# In a folder named beyond ASCII: the executable reads itself and finds its settings file.
mkdir "$work/Jürgen"
cp "$isp" "$work/Jürgen/isp.exe"
printf '[server]\nport = 1\nno setting\n' >"$work/Jürgen/isp.ini"
run "$work/Jürgen/isp.exe" --list
grep -q "6.20 2026-01-15 DEMO CONTROL PANEL" "$work/out" &&
  grep -qF 'Jürgen\isp.ini:3: malformed line' "$work/err" ||
  fail "a folder beyond ASCII: $(cat "$work/out" "$work/err")"

# Commands on standard input, read by its own thread while the events go on.
set +e
printf 'help\nquit\n' | timeout 60 wine "$isp" >"$work/out.raw" 2>&1
status=$?
set -e
tr -d '\r' <"$work/out.raw" >"$work/out"
[ $status -eq 0 ] && grep -q "^commands: program, info, quit$" "$work/out" ||
  fail "commands on the input: status $status, $(cat "$work/out")"
said "commands on the input"

# Result 6, with the log; then result 5 on the device just written.
start_device 5 --type 19 --image "$work/old.bin" --region 0100000000000000 --dump "$work/device.bin"
run "$isp" 5 FULLAUTO --log "$(winpath "$work/station.log")"
[ $status -eq 6 ] || fail "written: status $status"
expect_last written "isp: exit code 22278 result 6 (written) region W"
said written
stop_device "$sim"
cmp -s <(head -c 6400 "$work/device.bin") <(head -c 6400 "$work/new.bin") ||
  fail "written: the device memory differs from the firmware"
grep -q " COM5 Erasing .* ok$" "$work/station.log" && grep -q " COM5 isp: exit code 22278 result 6" \
  "$work/station.log" || fail "the log: $(cat "$work/station.log")"

start_device 5 --type 19 --image "$work/new.bin" --region 0100000000000000
run "$isp" 5 FULLAUTO
[ $status -eq 5 ] || fail "the same: status $status"
expect_last same "isp: exit code 22277 result 5 (same) region W"
said same
stop_device "$sim"

# --json: one object a line, the result last; --ports sees the port open.
start_device 5 --type 19 --image "$work/old.bin" --region 0100000000000000
run "$isp" --ports
grep -q "^COM5	.*	opens$" "$work/out" || fail "--ports: $(cat "$work/out" "$work/err")"
run "$isp" --json 5 FULLAUTO
[ $status -eq 6 ] || fail "--json: status $status"
grep -qv '^{"event":"' "$work/out" && fail "--json: a line that is no event: $(grep -v '^{"event":"' "$work/out" | head -n 1)"
case $(last) in
'{"event":"result","port":"COM5","exit_code":22278,"result":6,"word":"written","region":"W",'*) ;;
*) fail "--json: last line '$(last)'" ;;
esac
said --json
stop_device "$sim"

# Result 3: a device that never answers.
start_device 5 --type 19 --silent
run "$isp" 5 FULLAUTO
[ $status -eq 3 ] || fail "no device: status $status"
grep -q "^isp: exit code 3 result 3 " "$work/out" || fail "no device: $(last)"
said "no device"
stop_device "$sim"

# The adapter unplugged while blocks are written: "disconnected", well within the silence limit.
start_device 5 --type 19 --image "$work/old.bin" --region 0100000000000000 --hangup-at write:5
began=$(date +%s)
run "$isp" 5 FULLAUTO
took=$(($(date +%s) - began))
[ $status -ne 5 ] && [ $status -ne 6 ] || fail "hang-up: status $status, a success"
last | grep -q "(disconnected)" || fail "hang-up: $(last)"
[ $took -lt 30 ] || fail "hang-up: the run took $took s"
said "hang-up after $took s"
stop_device "$sim"

# Ctrl+C (Wine turns SIGINT into the console's Ctrl+C) stops a run that waits for a device; the
# last line still comes.
start_device 5 --type 19 --silent
set +e
timeout 60 wine "$isp" 5 AUTO </dev/null >"$work/out.raw" 2>&1 &
runner=$!
sleep 3
kill -INT $(pgrep -P $runner) 2>/dev/null # the run itself, timeout's child
wait $runner
status=$?
set -e
tr -d '\r' <"$work/out.raw" >"$work/out"
[ $status -eq 3 ] && last | grep -q "(stopped)" || fail "Ctrl+C: status $status, $(last)"
said Ctrl+C
stop_device "$sim"

# A gang of two through CreateProcess: both written, exit 0; then a gang stopped by Ctrl+C
# stops each port's process by its stop request, each with its result.
start_device 5 --type 19 --image "$work/old.bin" --region 0100000000000000
sim5=$sim
start_device 6 --type 19 --image "$work/old.bin" --region 0100000000000000
run "$isp" --gang 5,6 FULLAUTO
[ $status -eq 0 ] || fail "gang: status $status"
expect_last gang "isp: gang of 2: 2 succeeded, 0 failed; exit status 0"
said gang
stop_device "$sim5"
stop_device "$sim"
start_device 5 --type 19 --silent
sim5=$sim
start_device 6 --type 19 --silent
set +e
timeout 60 wine "$isp" --gang 5,6 AUTO </dev/null >"$work/out.raw" 2>&1 &
runner=$!
sleep 4
kill -INT $(pgrep -P $runner) 2>/dev/null # the run itself, timeout's child
wait $runner
status=$?
set -e
tr -d '\r' <"$work/out.raw" >"$work/out"
[ $status -eq 1 ] && [ "$(grep -c " stopped " "$work/out")" -eq 2 ] ||
  fail "gang stopped: status $status, $(cat "$work/out")"
said "gang stopped"
stop_device "$sim5"
stop_device "$sim"

if [ $failures -ne 0 ]; then
  echo "$failures whole-run checks failed"
  exit 1
fi
echo "every whole run under Wine ended as expected"
