#!/usr/bin/env bash
# Whole runs against a simulator that gives every byte its time on the line both ways
# (isp-devsim --line-time), one slow device (type 19, 4800 bit/s) and one fast (type 61, its
# speed word's rate). The simulator reports the block phase, from the first block written to
# the last, against the line-time bound: the time the line carried the frames and answers, plus
# the device's own time to store each block. The ratio should stay within 1.03.
#   bash scripts/line-time-bench.sh
# ISP_BENCH_BUILD names a build folder that already has isp, isp-devsim and isp-pack.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=${ISP_BENCH_BUILD:-$root/build/startup-bench}
if [ -z "${ISP_BENCH_BUILD:-}" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DISP_BUILD_TESTS=OFF \
    -DISP_BUILD_BENCHMARKS=OFF -DISP_BUILD_GUI=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target isp isp-devsim isp-pack >/dev/null
fi

work=$(mktemp -d)
sim=""
cleanup() {
  [ -z "$sim" ] || kill "$sim" 2>/dev/null || true
  [ -z "$sim" ] || wait "$sim" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

pack=$build/tools/pack/isp-pack
for entry in 19:1947 61:8000; do
  type=${entry%%:*}
  format=${entry##*:}
  "$pack" sample "$work/new.bin" --format "$format" --kind 3 --code "$type" --version 6.20 >/dev/null
  "$pack" sample "$work/old.bin" --format "$format" --kind 3 --code "$type" --version 6.15 \
    --seed 7 >/dev/null
  "$pack" append "$build/cli/isp" "$work/isp" "$work/new.bin" >/dev/null
  rm -rf "$work/ports"
  mkdir "$work/ports"
  "$build/tools/devsim/isp-devsim" --type "$type" --image "$work/old.bin" --line-time \
    --port-dir "$work/ports" --com 5 >/dev/null 2>"$work/devsim.log" &
  sim=$!
  for _ in $(seq 100); do [ -e "$work/ports/COM5" ] && break; sleep 0.05; done
  status=0
  ISP_PORTS_DIR=$work/ports timeout 300 "$work/isp" 5 FULLAUTO </dev/null >"$work/run.log" 2>&1 ||
    status=$?
  kill "$sim"
  wait "$sim" 2>/dev/null || true
  sim=""
  echo "type $type: exit status $status; $(grep 'write phase' "$work/devsim.log" || echo 'no write phase')"
done
