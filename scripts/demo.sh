#!/usr/bin/env bash
# The demo: builds everything, packs a sample firmware into isp, starts the simulated device on a
# pseudo-terminal registered as COM5, and programs it from the command line.
#   bash scripts/demo.sh          (installs the build dependencies with apt-get when missing)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

need=(build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
      libhidapi-dev libudev-dev)
missing=()
for p in "${need[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "== installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build=$root/build/demo
echo "== building (this takes a few minutes the first time)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DISP_BUILD_TESTS=OFF \
  -DISP_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target isp isp-devsim isp-pack >/dev/null

work=$(mktemp -d)
sim=""
cleanup() {
  [ -z "$sim" ] || kill "$sim" 2>/dev/null || true
  [ -z "$sim" ] || wait "$sim" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

pack=$build/tools/pack/isp-pack
echo "== packing firmware 6.20 for device type 19 into isp"
"$pack" sample "$work/new.bin" --format 1947 --kind 3 --code 19 --version 6.20 \
  --description "DEMO CONTROL PANEL" >/dev/null
"$pack" sample "$work/old.bin" --format 1947 --kind 3 --code 19 --version 6.15 \
  --description "DEMO CONTROL PANEL" --seed 7 >/dev/null
"$pack" append "$build/cli/isp" "$work/isp" "$work/new.bin"

echo "== starting the simulated device (firmware 6.15, region W) on a pseudo-terminal as COM5"
mkdir "$work/ports"
"$build/tools/devsim/isp-devsim" --type 19 --image "$work/old.bin" --region 0100000000000000 \
  --port-dir "$work/ports" --com 5 --dump "$work/device.bin" >"$work/devsim.log" 2>&1 &
sim=$!
for _ in $(seq 100); do [ -e "$work/ports/COM5" ] && break; sleep 0.05; done
[ -e "$work/ports/COM5" ] || { echo "the simulator did not start:"; cat "$work/devsim.log"; exit 1; }

echo "== isp 5 FULLAUTO"
echo
set +e
ISP_PORTS_DIR=$work/ports "$work/isp" 5 FULLAUTO </dev/null
status=$?
set -e
echo
echo "process exit status: $status (6: written and verified; the last line adds the region)"
kill "$sim"
wait "$sim" 2>/dev/null || true
sim=""
if cmp -s <(head -c 6400 "$work/device.bin") <(head -c 6400 "$work/new.bin"); then
  echo "device memory now holds the new firmware"
else
  echo "device memory differs from the new firmware"
  exit 1
fi
