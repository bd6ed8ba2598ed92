# The bench scripts' shared parts; sourced by them, never run by itself.
#
# bench_build TARGET...   a Release build without tests into $build, or ISP_BENCH_BUILD when it
#                         names a build folder that already has the targets
# bench_work              a temporary folder in $work, removed at exit with every simulator
#                         that bench_sim started
# bench_machine           one line with the machine's state, to go beside the figures
# bench_sim DIR COM ARG...  isp-devsim on a pseudo-terminal as COMn in DIR; waits for its alias.
#                         Where the scheduler allows it, at a real-time priority (chrt -f): a
#                         device's UART does not slow down with the machine's load, and the
#                         simulator's own lateness is no part of what the tool is measured by;
#                         ISP_BENCH_SIM_RT=0 leaves it at the ordinary priority
# bench_sim_stop          ends the simulators bench_sim started and waits for their reports
# median                  the median of the numbers on standard input, one a line
# wall_us CMD...          runs CMD (output dropped) and prints its wall time in microseconds
# cpu_us CMD...           runs CMD (output dropped) and prints its CPU time (user and system,
#                         its children included) in microseconds
set -euo pipefail
bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ISP_BENCH_BUILD:-$bench_root/build/bench-rel}
bench_sims=()
bench_rt=()
if [ "${ISP_BENCH_SIM_RT:-1}" != 0 ] && chrt -f 20 true 2>/dev/null; then bench_rt=(chrt -f 20); fi

bench_build() {
  if [ -n "${ISP_BENCH_BUILD:-}" ]; then return; fi
  cmake -S "$bench_root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DISP_BUILD_TESTS=OFF \
    -DISP_BUILD_BENCHMARKS=OFF -DISP_BUILD_GUI=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target "$@" >/dev/null
}

bench_cleanup() {
  bench_sim_stop
  [ -z "${work:-}" ] || rm -rf "$work"
}

bench_work() {
  work=$(mktemp -d)
  trap bench_cleanup EXIT
}

bench_machine() {
  local commit
  commit=$(git -C "$bench_root" rev-parse --short HEAD 2>/dev/null || echo unknown)
  echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(uname -r), tool at $commit," \
    "simulators ${bench_rt[*]:-at the ordinary priority}"
}

bench_sim() {
  local dir=$1 com=$2
  shift 2
  mkdir -p "$dir"
  "${bench_rt[@]}" "$build/tools/devsim/isp-devsim" --port-dir "$dir" --com "$com" "$@" >/dev/null \
    2>"$dir/COM$com.log" &
  bench_sims+=($!)
  for _ in $(seq 200); do [ -e "$dir/COM$com" ] && return 0; sleep 0.05; done
  echo "isp-devsim did not make $dir/COM$com:" >&2
  cat "$dir/COM$com.log" >&2
  return 1
}

bench_sim_stop() {
  local pid
  for pid in "${bench_sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${bench_sims[@]}"; do wait "$pid" 2>/dev/null || true; done
  bench_sims=()
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }

wall_us() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1 || true
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000))
}

# The children's times as bash counts them, from a subshell that has run nothing else.
cpu_us() {
  (
    "$@" >/dev/null 2>&1 || true
    times
  ) | awk 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/)
    printf "%d\n", ((u[1] + s[1]) * 60 + u[2] + s[2]) * 1e6
  }'
}
