#!/usr/bin/env bash
# A long fuzzing campaign: builds the libFuzzer targets with clang (optimised, ASan + UBSan) in
# build-fuzz/ and runs each target for SECONDS, one after the other, from the inputs it found
# before (build-fuzz/found/<target>/) plus the committed seeds. New inputs stay in that folder;
# a crash, leak or hang is kept as crash-*, leak-* or timeout-* in build-fuzz/found/<target>.bad/
# (apart, so that the next run does not start on it) and the next target runs.
# At the end a table: target, executions, new inputs, crashes.
#   scripts/fuzz-long.sh [SECONDS_PER_TARGET]   (default 3600)
# ISP_FUZZ_JOBS sets the build's parallel jobs (default 1); ISP_FUZZ_TARGETS a subset;
# ISP_FUZZ_RUNS ends each target at that many executions (the seconds still bound it).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-3600}
case $seconds in
'' | *[!0-9]*) echo "usage: $0 [SECONDS_PER_TARGET] (a whole number of seconds)" >&2; exit 2 ;;
esac
jobs=${ISP_FUZZ_JOBS:-1}
runs=()
if [ -n "${ISP_FUZZ_RUNS:-}" ]; then
  case $ISP_FUZZ_RUNS in
  *[!0-9]*) echo "ISP_FUZZ_RUNS is a whole number of executions: $ISP_FUZZ_RUNS" >&2; exit 2 ;;
  esac
  runs=(-runs="$ISP_FUZZ_RUNS")
fi
build="build-fuzz"
read -r -a targets <<<"${ISP_FUZZ_TARGETS:-$(sed -n 's/^ *"\([a-z_]*\)|.*/\1/p' fuzz/CMakeLists.txt | tr '\n' ' ')}"

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DISP_FUZZ=ON \
  -DISP_SANITIZE=ON -DISP_BUILD_TESTS=OFF -DISP_BUILD_BENCHMARKS=OFF -DISP_BUILD_GUI=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]/#/fuzz_}"

table=$(printf '%-14s %14s %11s %8s' target executions 'new inputs' crashes)
failed=0
for t in "${targets[@]}"; do
  found=$build/found/$t
  bad=$build/found/$t.bad
  mkdir -p "$found" "$bad"
  log=$build/found/$t.log
  stamp=$build/found/$t.start
  touch "$stamp"
  echo "== fuzz_$t for $seconds s (log: $log)"
  # -timeout: an input running this long counts as a hang; -rss_limit_mb: past it, out of memory.
  status=0
  nice "$build"/fuzz/fuzz_"$t" ${runs[@]+"${runs[@]}"} -max_total_time="$seconds" -timeout=25 \
    -rss_limit_mb=2048 -artifact_prefix="$bad/" -print_final_stats=1 "$found" fuzz/corpus/"$t" 2>"$log" ||
    status=$?
  done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  added=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -n 1)
  # Only those of this run: older ones stay in the folder until fixed and removed.
  crashes=$(find "$bad" -maxdepth 1 -newer "$stamp" \( -name 'crash-*' -o -name 'leak-*' \
    -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  if [ "$status" -ne 0 ]; then
    failed=1
    tail -n 30 "$log"
  fi
  table+=$(printf '\n%-14s %14s %11s %8s' "$t" "${done_runs:-?}" "${added:-?}" "$crashes")
done

echo
echo "$table"
echo
echo "Found inputs are in $build/found/<target>/, crashes in $build/found/<target>.bad/. Merge those that reach new paths into the seeds:"
echo "  $build/fuzz/fuzz_<target> -merge=1 fuzz/corpus/<target> $build/found/<target>"
exit "$failed"
