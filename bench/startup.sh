#!/usr/bin/env bash
# Start-up with large firmware packages, timed side by side with md5sum reading the same file.
#   bash scripts/startup-bench.sh [ROUNDS]       (default 15)
# Builds executables carrying 6, 12 and 18 packages of 1 MB (a stripped isp with sample images
# appended), then times, round after round and in turn, `isp --list` (reads, unscrambles and
# checks every package, as start-up does) and `md5sum` on the same file. Prints the median
# wall time of each and their ratio; start-up should be linear in the size and at most as slow
# as md5sum. A busy machine spoils the figures: run it alone.
# ISP_BENCH_BUILD names a build folder that already has isp and isp-pack.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
rounds=${1:-15}

build=${ISP_BENCH_BUILD:-$root/build/startup-bench}
if [ -z "${ISP_BENCH_BUILD:-}" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DISP_BUILD_TESTS=OFF \
    -DISP_BUILD_BENCHMARKS=OFF -DISP_BUILD_GUI=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target isp isp-pack >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$build/cli/isp" "$work/isp"
strip "$work/isp"
for code in $(seq 20 37); do
  "$build/tools/pack/isp-pack" sample "$work/img$code.bin" --format 100CC0 --code "$code" \
    --seed "$code" >/dev/null
done

# Median wall time in ms of a command over the rounds, each round timing both in turn.
median() { sort -n | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
ms() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1 || true
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000))
}

printf '%-10s %10s %12s %12s %7s\n' packages "file MB" "isp ms" "md5sum ms" ratio
for count in 6 12 18; do
  images=()
  for code in $(seq 20 $((19 + count))); do images+=("$work/img$code.bin"); done
  exe="$work/isp-$count"
  "$build/tools/pack/isp-pack" append "$work/isp" "$exe" "${images[@]}" >/dev/null
  "$exe" --list >/dev/null # warm the page cache
  : >"$work/isp.t"
  : >"$work/md5.t"
  for _ in $(seq "$rounds"); do
    ms "$exe" --list >>"$work/isp.t"
    ms md5sum "$exe" >>"$work/md5.t"
  done
  a=$(median <"$work/isp.t")
  b=$(median <"$work/md5.t")
  size=$(stat -c %s "$exe")
  awk -v c="$count" -v s="$size" -v a="$a" -v b="$b" \
    'BEGIN {printf "%-10d %10.1f %12.1f %12.1f %7.2f\n", c, s / 1048576, a / 1000, b / 1000, a / b}'
done
