#!/usr/bin/env bash
# Soak: N whole programming runs of the real isp against isp-devsim on a pseudo-terminal, each
# with a random mix of faults, then one clean run that must finish whatever the faults left
# half-written. Prints a table of counts and fails on a false success, an overrun, or a clean
# run that does not finish the device.
#   bash scripts/soak.sh [N [SEED]]        (default 30 runs, seed 1)
# A run is a false success when it ends 5 or 6 while the device memory differs from the image;
# an overrun when it takes longer than its bound (the silence limit is 5 s here).
# ISP_SOAK_KEEP=1 keeps the work folder (runs.log lists each run, its result and faults);
# ISP_SOAK_BUILD names a build folder that already has isp, isp-devsim and isp-pack.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-30}
seed=${2:-1}
RANDOM=$seed

build=${ISP_SOAK_BUILD:-$root/build/soak}
if [ -z "${ISP_SOAK_BUILD:-}" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DISP_BUILD_TESTS=OFF \
    -DISP_BUILD_BENCHMARKS=OFF -DISP_BUILD_GUI=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target isp isp-devsim isp-pack >/dev/null
fi

work=$(mktemp -d)
sim=""
stop_sim() {
  [ -z "$sim" ] || kill "$sim" 2>/dev/null || true
  [ -z "$sim" ] || wait "$sim" 2>/dev/null || true
  sim=""
}
trap 'stop_sim; [ -n "${ISP_SOAK_KEEP:-}" ] || rm -rf "$work"' EXIT

pack=$build/tools/pack/isp-pack
"$pack" sample "$work/new.bin" --format 1947 --kind 3 --code 19 --version 6.20 \
  --description "SOAK PANEL" >/dev/null
"$pack" sample "$work/old.bin" --format 1947 --kind 3 --code 19 --version 6.15 \
  --description "SOAK PANEL" --seed 7 >/dev/null
"$pack" append "$build/cli/isp" "$work/isp" "$work/new.bin" >/dev/null
printf '[run]\nsilence_limit = 5\n' >"$work/isp.ini"
cp "$work/old.bin" "$work/device.bin"
# The option registers are no part of the memory a dump holds, and an erase leaves them alone:
# every run's device keeps those the shipped program set (its last 7 bytes, each with its
# complement), or a device erased by a fault would come back with blank registers.
options=$(od -An -v -tu1 -j $((0x1947 - 7)) -N 7 "$work/old.bin" |
  awk '{for (i = 1; i <= NF; i++) printf "%02X%02X", $i, 255 - $i}')
mkdir "$work/ports"
written=6400 # the bytes of the blocks of this format that a run writes
bound=60     # seconds for one run, faults included
phases=(entry identify version erase blank write verify options restart)

# Sets f; not run in a subshell, which would draw from a reseeded RANDOM.
faults() {
  f=(--seed "$RANDOM")
  case $((RANDOM % 10)) in
  0) ;;
  1) f+=(--loss "0.00$((RANDOM % 9 + 1))") ;;
  2) f+=(--corrupt "0.00$((RANDOM % 9 + 1))") ;;
  3) f+=(--in-loss "0.00$((RANDOM % 5 + 1))" --loss "0.00$((RANDOM % 5 + 1))") ;;
  4) f+=(--late "$((RANDOM % 300))") ;;
  5) f+=(--silent-at "${phases[$((RANDOM % 9))]}:$((RANDOM % 3 + 1))") ;;
  6) f+=(--hangup-at "${phases[$((RANDOM % 9))]}:$((RANDOM % 3 + 1))") ;;
  7) f+=(--withhold "$((RANDOM % 4))" --bad-write "$((RANDOM % 50))") ;;
  8) f+=(--dup "0.00$((RANDOM % 5 + 1))" --in-dup "0.00$((RANDOM % 3))") ;;
  9) f+=(--reset-at-write "$((RANDOM % (written / 128) + 1))") ;;
  esac
}

head -c $written /dev/zero | tr '\0' '\377' >"$work/blank.bin"
declare -A codes=()
false_ok=0 overruns=0 retries=0 blank_runs=0 blank_done=0
times=()
one_run() { # $@: fault options; sets status, secs, out
  "$build/tools/devsim/isp-devsim" --type 19 --image "$work/device.bin" \
    --region 0100000000000000 --options "$options" --port-dir "$work/ports" --com 5 \
    --dump "$work/dump.bin" "$@" \
    >"$work/devsim.log" 2>&1 &
  sim=$!
  for _ in $(seq 200); do [ -e "$work/ports/COM5" ] && break; sleep 0.02; done
  local start end
  start=$(date +%s%N)
  set +e
  ISP_PORTS_DIR=$work/ports ISP_SETTINGS=$work/isp.ini timeout $((bound * 3)) \
    "$work/isp" 5 FULLAUTO </dev/null >"$work/out.txt" 2>&1
  status=$?
  set -e
  end=$(date +%s%N)
  secs=$(((end - start) / 1000000))
  stop_sim
  # An unplugged device leaves no dump; its memory is what it had.
  [ -s "$work/dump.bin" ] && cp "$work/dump.bin" "$work/device.bin"
  rm -f "$work/dump.bin"
}

for i in $(seq "$runs"); do
  faults
  # An earlier run may have left the device erased: it waits in its boot loader.
  blank=0
  cmp -s -n $written "$work/device.bin" "$work/blank.bin" && blank=1
  one_run "${f[@]}"
  codes[$status]=$((${codes[$status]:-0} + 1))
  echo "run $i: $status in $secs ms$([ $blank = 1 ] && echo ' (erased device)'): ${f[*]}" \
    >>"$work/runs.log"
  times+=("$secs")
  attempts=$(grep -c '^Erasing' "$work/out.txt" || true)
  [ "$attempts" -gt 1 ] && retries=$((retries + attempts - 1))
  same=0
  cmp -s -n $written "$work/device.bin" "$work/new.bin" && same=1
  blank_runs=$((blank_runs + blank))
  [ $blank = 1 ] && [ $same = 1 ] && blank_done=$((blank_done + 1))
  if { [ "$status" = 5 ] || [ "$status" = 6 ]; } && [ $same = 0 ]; then
    false_ok=$((false_ok + 1))
    echo "run $i: FALSE SUCCESS ($status) with ${f[*]}"
  fi
  if [ "$secs" -gt $((bound * 1000)) ]; then
    overruns=$((overruns + 1))
    echo "run $i: OVERRUN ${secs} ms with ${f[*]}"
  fi
  # A device that holds the new firmware starts the next run with the old one again.
  [ $same = 1 ] && cp "$work/old.bin" "$work/device.bin"
done

# Whatever the last run left, a clean run finishes the device.
cp "$work/device.bin" "$work/before-clean.bin"
one_run
clean=$status
cmp -s -n $written "$work/device.bin" "$work/new.bin" && clean_ok=1 || clean_ok=0

sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(echo "$sorted" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
max=$(echo "$sorted" | tail -1)
echo
echo "soak: $runs runs, seed $seed"
printf '  %-26s' "exit codes:"
for c in $(printf '%s\n' "${!codes[@]}" | sort -n); do printf '%s:%s ' "$c" "${codes[$c]}"; done
echo
printf '  %-26s%s\n' "false successes:" "$false_ok"
printf '  %-26s%s\n' "runs beyond ${bound} s:" "$overruns"
printf '  %-26s%s\n' "programming retries:" "$retries"
printf '  %-26s%s (%s of them finished it)\n' "runs on an erased device:" "$blank_runs" \
  "$blank_done"
printf '  %-26s%s ms / %s ms\n' "median / maximum time:" "$median" "$max"
printf '  %-26s%s (%s)\n' "clean run afterwards:" "$clean" \
  "$([ $clean_ok = 1 ] && echo 'device holds the image' || echo 'device differs')"
[ "$false_ok" = 0 ] && [ "$overruns" = 0 ] || exit 1
# Whatever the faults left, even an erased device, the next run finishes it.
[ $clean_ok = 1 ] && { [ "$clean" = 5 ] || [ "$clean" = 6 ]; }
