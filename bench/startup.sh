#!/usr/bin/env bash
# Start-up with large firmware packages, timed side by side with md5sum reading the same file.
#   bash bench/startup.sh [ROUNDS]        (default 15)
# Each shape is an executable carrying packages of the sizes it names (a stripped isp with
# sample images appended); every round times `isp --list` (reads, unscrambles and checks every
# package, as start-up does) and then `md5sum` on the same file. Prints the median wall time of
# each and the median of the rounds' ratios: start-up should be no slower than md5sum at any
# count of packages and any mix of sizes. A busy machine spoils the figures: run it alone.
# ISP_BENCH_SHAPES replaces the shapes: words of COUNTxSIZE joined by '+', sizes 2m (2.1 MB),
# 1m (1 MB), 512k, 256k, 64k (their image formats), e.g. "9x2m 1x2m+8x1m".
# ISP_BENCH_BUILD names a build folder that already has isp and isp-pack.
# `taskset -c A,B bash bench/startup.sh` gives a two-processor machine's figures: the tool takes
# its thread count from the processors it may use.
source "$(dirname "$0")/lib.sh"
rounds=${1:-15}
bench_build isp isp-pack
bench_work

shapes=${ISP_BENCH_SHAPES:-"1x1m 2x1m 3x1m 4x1m 6x1m 8x1m 9x1m 12x1m 16x1m 17x1m 18x1m 24x1m
  1x2m 4x2m 8x2m 9x2m 1x2m+8x1m 1x2m+16x256k 4x2m+4x1m+8x512k 6x2m+6x1m+6x512k+6x256k"}
format_of() {
  case $1 in
  2m) echo 20BE40 ;;
  1m) echo 100CC0 ;;
  512k) echo 81F40 ;;
  256k) echo 3FF40 ;;
  64k) echo 10000 ;;
  *) echo "unknown size $1 (2m, 1m, 512k, 256k, 64k)" >&2 && return 1 ;;
  esac
}

cp "$build/cli/isp" "$work/isp"
strip "$work/isp"
pack=$build/tools/pack/isp-pack
code=20

bench_machine
printf '%-28s %7s %10s %12s %7s\n' shape "file MB" "isp ms" "md5sum ms" ratio
for shape in $shapes; do
  images=()
  for part in ${shape//+/ }; do
    count=${part%%x*}
    format=$(format_of "${part#*x}")
    for _ in $(seq "$count"); do
      img="$work/img-$format-$code.bin"
      "$pack" sample "$img" --format "$format" --code "$code" --seed "$code" >/dev/null
      images+=("$img")
      code=$((code + 1))
      [ "$code" -le 60 ] || code=20
    done
  done
  exe="$work/isp-$shape"
  "$pack" append "$work/isp" "$exe" "${images[@]}" >/dev/null 2>&1
  rm -f "${images[@]}"
  "$exe" --list >/dev/null # warm the page cache
  md5sum "$exe" >/dev/null
  : >"$work/isp.t"
  : >"$work/md5.t"
  : >"$work/ratio.t"
  for _ in $(seq "$rounds"); do
    a=$(wall_us "$exe" --list)
    b=$(wall_us md5sum "$exe")
    echo "$a" >>"$work/isp.t"
    echo "$b" >>"$work/md5.t"
    awk -v a="$a" -v b="$b" 'BEGIN {printf "%.4f\n", a / b}' >>"$work/ratio.t"
  done
  size=$(stat -c %s "$exe")
  rm -f "$exe"
  awk -v s="$shape" -v f="$size" -v a="$(median <"$work/isp.t")" -v b="$(median <"$work/md5.t")" \
    -v r="$(median <"$work/ratio.t")" \
    'BEGIN {printf "%-28s %7.1f %10.1f %12.1f %7.2f\n", s, f / 1048576, a / 1000, b / 1000, r}'
done
