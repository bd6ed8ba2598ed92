#!/usr/bin/env bash
# The tool's CPU per block round trip over a whole run: a 4032-block write and verify through
# the real executable against isp-devsim on a pseudo-terminal (answers at once, no line time).
#   bash bench/round-trip.sh [ROUNDS]      (default 5)
# Each round runs `isp 5 FULLAUTO` against a fresh simulator and divides the tool's CPU time
# (user and system) by the exchanges the simulator counted (the tool's sends that followed an
# answer: blocks, verify queries and the few commands around them). Prints each round and the
# median. Start-up is in the figure too (about 1 % of it). After each run, isp_pty_floor plays
# both ends bare at the run's own pace (one exchange every wall time / exchanges): its tool
# side's CPU an exchange is the least any tool pays at that pace on this machine, since a
# process woken from a sleep of milliseconds costs the kernel far more than one in a tight
# ping-pong. ISP_BENCH_TOOL_CPUS pins the tool (taskset), ISP_BENCH_SIM_CPUS the simulator.
# ISP_BENCH_BUILD names a build folder that already has isp, isp-devsim and isp-pack.
source "$(dirname "$0")/lib.sh"
rounds=${1:-5}
bench_build isp isp-devsim isp-pack isp_pty_floor
bench_work

pack=$build/tools/pack/isp-pack
"$pack" sample "$work/new.bin" --format 81F40 --kind 3 --code 61 --version 6.20 >/dev/null
"$pack" sample "$work/old.bin" --format 81F40 --kind 3 --code 61 --version 6.15 --seed 7 >/dev/null
"$pack" append "$build/cli/isp" "$work/isp" "$work/new.bin" >/dev/null
pin() { if [ -n "$1" ]; then taskset -c "$1" "${@:2}"; else "${@:2}"; fi; }

bench_machine
: >"$work/trip.t"
: >"$work/floor.t"
for round in $(seq "$rounds"); do
  rm -rf "$work/ports"
  bench_sim "$work/ports" 5 --type 61 --image "$work/old.bin" --report
  [ -z "${ISP_BENCH_SIM_CPUS:-}" ] || taskset -p -c "$ISP_BENCH_SIM_CPUS" "${bench_sims[0]}" >/dev/null
  t0=$(date +%s%N)
  cpu=$(ISP_PORTS_DIR=$work/ports cpu_us pin "${ISP_BENCH_TOOL_CPUS:-}" timeout 300 "$work/isp" 5 FULLAUTO)
  t1=$(date +%s%N)
  bench_sim_stop
  trips=$(sed -n 's/^exchanges: //p' "$work/ports/COM5.log")
  if [ -z "$trips" ] || [ "$trips" -lt 8064 ]; then
    echo "round $round: the run did not write and verify the 4032 blocks (${trips:-no} exchanges)" >&2
    exit 1
  fi
  pace=$(((t1 - t0) / 1000 / trips))
  floor=$(pin "${ISP_BENCH_TOOL_CPUS:-}" "${bench_rt[@]}" "$build/bench/isp_pty_floor" "$pace" 2000 |
    sed -n 's/.*CPU \([0-9.]*\) us an exchange.*/\1/p')
  awk -v r="$round" -v c="$cpu" -v t="$trips" -v p="$pace" -v f="$floor" \
    'BEGIN {printf "round %d: %d exchanges, one every %d us; tool CPU %.0f ms, %.1f us an exchange; a bare peer at that pace %.1f us\n", r, t, p, c / 1e3, c / t, f}'
  awk -v c="$cpu" -v t="$trips" 'BEGIN {printf "%.2f\n", c / t}' >>"$work/trip.t"
  echo "$floor" >>"$work/floor.t"
done
echo "median: $(median <"$work/trip.t") us of the tool's CPU a round trip;" \
  "$(median <"$work/floor.t") us for a bare peer at the same pace"
