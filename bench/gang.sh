#!/usr/bin/env bash
# A gang of simulated devices against one: `isp --gang 1,2,...,N FULLAUTO` with N simulators
# that give every byte its line time (isp-devsim --line-time), and the same with one.
#   bash bench/gang.sh [N] [ROUNDS]       (default 32 and 3)
# Each round starts the simulators afresh (a written device would have nothing to do), times
# the gang of one and the gang of N in turn, and counts the gang's own CPU (the gang and its
# port processes; the simulators stand in for the devices and are not counted). Prints the
# medians, their ratio, which should stay within 1.05, and the gang's CPU a device.
# The gang runs on the processors of ISP_BENCH_GANG_CPUS (default 0,1: two cores, as a station
# PC), the simulators on the others where the machine has more than two (or on those of
# ISP_BENCH_SIM_CPUS).
# ISP_BENCH_DEVICE: TYPE:FORMAT of the devices (default 35:8000, 256 blocks at 115200 bit/s).
# ISP_BENCH_BUILD names a build folder that already has isp, isp-devsim and isp-pack.
source "$(dirname "$0")/lib.sh"
count=${1:-32}
rounds=${2:-3}
bench_build isp isp-devsim isp-pack
bench_work

IFS=: read -r type format <<<"${ISP_BENCH_DEVICE:-35:8000}"
cores=$(nproc)
gang_cpus=${ISP_BENCH_GANG_CPUS:-0,1}
sim_cpus=""
[ "$cores" -le 2 ] || sim_cpus="2-$((cores - 1))"
sim_cpus=${ISP_BENCH_SIM_CPUS:-$sim_cpus}
pin() { if [ -n "$1" ]; then taskset -c "$1" "${@:2}"; else "${@:2}"; fi; }

pack=$build/tools/pack/isp-pack
"$pack" sample "$work/new.bin" --format "$format" --kind 3 --code "$type" --version 6.20 >/dev/null
"$pack" sample "$work/old.bin" --format "$format" --kind 3 --code "$type" --version 6.15 \
  --seed 7 >/dev/null
"$pack" append "$build/cli/isp" "$work/isp" "$work/new.bin" >/dev/null

# Starts n simulators as COM1..COMn, runs the gang of them on its processors and prints
# "wall_us cpu_us exit_status".
gang() {
  local n=$1 ports t0 t1 cpu status
  rm -rf "$work/ports"
  for k in $(seq "$n"); do
    bench_sim "$work/ports" "$k" --type "$type" --image "$work/old.bin" --line-time
  done
  if [ -n "$sim_cpus" ]; then
    for pid in "${bench_sims[@]}"; do taskset -p -c "$sim_cpus" "$pid" >/dev/null; done
  fi
  ports=$(seq -s, 1 "$n")
  t0=$(date +%s%N)
  cpu=$( (
    status=0
    ISP_PORTS_DIR=$work/ports pin "$gang_cpus" timeout 900 "$work/isp" --gang "$ports" FULLAUTO \
      </dev/null >"$work/gang.log" 2>&1 || status=$?
    echo "$status" >"$work/status"
    times
  ) | awk 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/)
    printf "%d\n", ((u[1] + s[1]) * 60 + u[2] + s[2]) * 1e6 }')
  t1=$(date +%s%N)
  bench_sim_stop
  status=$(cat "$work/status")
  if [ "$status" != 0 ]; then
    echo "the gang of $n ended with $status:" >&2
    tail -n "$((n + 4))" "$work/gang.log" >&2
  fi
  echo "$(((t1 - t0) / 1000)) $cpu $status"
}

bench_machine
echo "devices: type $type, image format 0x$format; gang on processors $gang_cpus," \
  "simulators on ${sim_cpus:-the same}"
: >"$work/one.t"
: >"$work/many.t"
: >"$work/cpu.t"
for _ in $(seq "$rounds"); do
  read -r wall _ status < <(gang 1)
  [ "$status" = 0 ] || exit 1
  echo "$wall" >>"$work/one.t"
  read -r wall cpu status < <(gang "$count")
  [ "$status" = 0 ] || exit 1
  echo "$wall" >>"$work/many.t"
  echo $((cpu / count)) >>"$work/cpu.t"
done
awk -v n="$count" -v a="$(median <"$work/one.t")" -v b="$(median <"$work/many.t")" \
  -v c="$(median <"$work/cpu.t")" 'BEGIN {
  printf "one device: %.2f s; a gang of %d: %.2f s; ratio %.3f; the gang'"'"'s CPU a device: %.0f ms\n",
    a / 1e6, n, b / 1e6, b / a, c / 1e3 }'
