#!/usr/bin/env bash
# Whole runs against a simulator that gives every byte its time on the line both ways
# (isp-devsim --line-time), one device at each speed the families write at, from 4800 to
# 115200 bit/s. The simulator tells the block phase, from the first block written to the last,
# against the line-time bound (the time the line carried the frames and answers, plus the
# device's own time to store each block), and what lies between an answer and the tool's next
# frame. The line should be busy at least 98 % of the phase.
# A pseudo-terminal is no wire: after the tool has slept through a frame's line time, waking it
# and handing its next frame back costs tens to hundreds of microseconds on some machines (a
# virtual one's idle processors). So each speed also measures that floor (isp_pty_floor: a peer
# that does nothing between answer and frame, after the same sleep) and prints what the tool
# adds beyond it.
#   bash bench/line-time.sh
# ISP_BENCH_DEVICES replaces the devices: words of TYPE:FORMAT[:power-on] (power-on: only a
# power cycle starts its boot loader).
# ISP_BENCH_BUILD names a build folder that already has isp, isp-devsim and isp-pack.
source "$(dirname "$0")/lib.sh"
bench_build isp isp-devsim isp-pack isp_pty_floor
bench_work

# 4800: the control panel; 6400: a speed-table device at its own rate; 9600: family 7's raised speed; 19200: a speed-table keypad;
# 38400: a speed word to 38400; 57600: a speed word device; 115200: a module at its own speed.
devices=${ISP_BENCH_DEVICES:-"19:1947 21:1947 7:1947 49:1947 1:8000 61:8000 35:8000"}

pack=$build/tools/pack/isp-pack
bench_machine
printf '%-6s %8s %7s %7s %10s %10s %8s %12s %10s %8s\n' type "bit/s" blocks status "phase ms" \
  "bound ms" "of line" "answer->next" "pty floor" "tool"
for entry in $devices; do
  IFS=: read -r type format power <<<"$entry"
  "$pack" sample "$work/new.bin" --format "$format" --kind 3 --code "$type" --version 6.20 >/dev/null
  "$pack" sample "$work/old.bin" --format "$format" --kind 3 --code "$type" --version 6.15 \
    --seed 7 >/dev/null
  "$pack" append "$build/cli/isp" "$work/isp" "$work/new.bin" >/dev/null
  rm -rf "$work/ports"
  extra=()
  [ "$power" != power-on ] || extra=(--power-on)
  bench_sim "$work/ports" 5 --type "$type" --image "$work/old.bin" --line-time "${extra[@]}"
  status=0
  ISP_PORTS_DIR=$work/ports timeout 600 "$work/isp" 5 FULLAUTO </dev/null >"$work/run.log" 2>&1 ||
    status=$?
  bench_sim_stop
  line=$(grep 'write phase' "$work/ports/COM5.log" || true)
  if [ -z "$line" ]; then
    printf '%-6s %8s %7s %7s  no block phase (see below)\n' "$type" - - "$status"
    tail -n 5 "$work/run.log"
    continue
  fi
  # "write phase at B bit/s: N blocks; from the first to the last T ms against a line-time
  # bound of L ms (R); from an answer to the tool's next frame G us on average, ..."
  # The floor after a block's time asleep (at most 15 ms: beyond that it no longer grows).
  block_us=$(awk '{
    for (i = 1; i <= NF; ++i) {
      if ($i == "blocks;") blocks = $(i - 1)
      if ($i == "last") took = $(i + 1)
    }
    us = took * 1000 / blocks; printf "%d\n", (us > 15000 ? 15000 : us) }' <<<"$line")
  floor=$("${bench_rt[@]}" "$build/bench/isp_pty_floor" "$block_us" 100 | sed -n 's/.*mean \([0-9]*\) us.*/\1/p')
  awk -v type="$type" -v status="$status" -v floor="${floor:-0}" '{
    for (i = 1; i <= NF; ++i) {
      if ($i == "at" && $(i + 2) == "bit/s:") baud = $(i + 1)
      if ($i == "blocks;") blocks = $(i - 1)
      if ($i == "last") took = $(i + 1)
      if ($i == "of" && $(i + 2) == "ms") bound = $(i + 1)
      if ($i == "frame") gap = $(i + 1)
    }
    printf "%-6s %8s %7s %7s %10.1f %10.1f %7.2f%% %9s us %7s us %5d us\n", type, baud, blocks,
      status, took, bound, 100 * bound / took, gap, floor, gap - floor
  }' <<<"$line"
  [ -z "${ISP_BENCH_VERBOSE:-}" ] || echo "  $line"
done
