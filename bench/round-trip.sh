#!/usr/bin/env bash
# The tool's CPU per block round trip over a whole run: a 4032-block write and verify through
# the real executable against isp-devsim on a pseudo-terminal (answers at once, no line time).
#   bash bench/round-trip.sh [ROUNDS]      (default 5)
# Each round runs `isp 5 FULLAUTO` against a fresh simulator and divides the tool's CPU time
# (user and system) by the exchanges the simulator counted (the tool's sends that followed an
# answer: blocks, verify queries and the few commands around them). Prints each round and the
# median. Start-up is in the figure too (about 1 % of it). ISP_BENCH_TOOL_CPUS pins the tool
# (taskset), ISP_BENCH_SIM_CPUS the simulator.
# ISP_BENCH_BUILD names a build folder that already has isp, isp-devsim and isp-pack.
source "$(dirname "$0")/lib.sh"
rounds=${1:-5}
bench_build isp isp-devsim isp-pack
bench_work

pack=$build/tools/pack/isp-pack
"$pack" sample "$work/new.bin" --format 81F40 --kind 3 --code 61 --version 6.20 >/dev/null
"$pack" sample "$work/old.bin" --format 81F40 --kind 3 --code 61 --version 6.15 --seed 7 >/dev/null
"$pack" append "$build/cli/isp" "$work/isp" "$work/new.bin" >/dev/null
pin() { if [ -n "$1" ]; then taskset -c "$1" "${@:2}"; else "${@:2}"; fi; }

bench_machine
: >"$work/trip.t"
for round in $(seq "$rounds"); do
  rm -rf "$work/ports"
  bench_sim "$work/ports" 5 --type 61 --image "$work/old.bin" --report
  [ -z "${ISP_BENCH_SIM_CPUS:-}" ] || taskset -p -c "$ISP_BENCH_SIM_CPUS" "${bench_sims[0]}" >/dev/null
  cpu=$(ISP_PORTS_DIR=$work/ports cpu_us pin "${ISP_BENCH_TOOL_CPUS:-}" timeout 300 "$work/isp" 5 FULLAUTO)
  bench_sim_stop
  trips=$(sed -n 's/^exchanges: //p' "$work/ports/COM5.log")
  if [ -z "$trips" ] || [ "$trips" -lt 8064 ]; then
    echo "round $round: the run did not write and verify the 4032 blocks (${trips:-no} exchanges)" >&2
    exit 1
  fi
  awk -v r="$round" -v c="$cpu" -v t="$trips" \
    'BEGIN {printf "round %d: %d exchanges, tool CPU %.0f ms, %.1f us an exchange\n", r, t, c / 1e3, c / t}'
  awk -v c="$cpu" -v t="$trips" 'BEGIN {printf "%.2f\n", c / t}' >>"$work/trip.t"
done
echo "median: $(median <"$work/trip.t") us of the tool's CPU a round trip"
