#!/usr/bin/env bash
# The link's costs under Wine (docs/performance.md): CPU while waiting for a device that says
# nothing, and CPU and time a block round trip against a device that answers at once, measured
# by isp-link-timing.exe over a pseudo-terminal mapped as COM9, the Wine server's own CPU added
# (every system call of a Windows program goes through it). Run on a quiet machine.
#   bash scripts/windows-bench.sh [WINDOWS-BUILD] [LINUX-BUILD] [TRIPS]
set -euo pipefail
cd "$(dirname "$0")/.."
win=$(realpath "${1:-build/win}")
linux=$(realpath "${2:-build/rel}")
trips=${3:-2000}
. scripts/wine-env.sh
work=$(mktemp -d)
answer=""
cleanup() {
  [ -z "$answer" ] || kill "$answer" 2>/dev/null || true
  rm -rf "$work"
  rm -f "$WINEPREFIX/dosdevices/com9"
}
trap cleanup EXIT

"$linux/tools/linktiming/isp-link-timing" answer "$work" 9 >/dev/null 2>&1 &
answer=$!
for _ in $(seq 100); do [ -e "$work/COM9" ] && break; sleep 0.05; done
ln -sfn "$work/COM9" "$WINEPREFIX/dosdevices/com9"

# The server of this prefix: it works in a folder named for the prefix's device and inode.
server_dir="server-$(printf %x "$(stat -c %d "$WINEPREFIX")")-$(printf %x "$(stat -c %i "$WINEPREFIX")")"
server_cpu() { # clock ticks of user and system time
  local pid
  for pid in $(pgrep '^wineserver'); do
    if [ "$(basename "$(readlink "/proc/$pid/cwd")")" = "$server_dir" ]; then
      awk '{ print $14 + $15 }' "/proc/$pid/stat"
      return
    fi
  done
  echo 0
}
hz=$(getconf CLK_TCK)
timing=$win/tools/linktiming/isp-link-timing.exe


# What the server spends on starting and ending a program, taken off the figures below: the
# median of five starts of the program that only prints its usage.
starts=()
for _ in 1 2 3 4 5; do
  s0=$(server_cpu)
  wine "$timing" >/dev/null 2>&1 || true
  starts+=($(($(server_cpu) - s0)))
done
start=$(printf '%s\n' "${starts[@]}" | sort -n | sed -n 3p)
echo "== Wine server for starting and ending the program: $start ticks of 1/$hz s"

echo "== waits of 3 s, nothing arriving (isp-link-timing.exe, then the Wine server's share)"
s0=$(server_cpu)
t0=$(date +%s.%N)
wine "$timing" wait COM9 | tr -d '\r'
t1=$(date +%s.%N)
s1=$(server_cpu)
awk -v s=$((s1 - s0 - start)) -v hz="$hz" -v t0="$t0" -v t1="$t1" \
  'BEGIN { t = t1 - t0; printf "Wine server: %.3f s of CPU in %.1f s (%.2f %%)\n", s / hz, t, 100 * s / hz / t }'

echo "== $trips block round trips"
s0=$(server_cpu)
wine "$timing" roundtrip COM9 "$trips" | tr -d '\r'
s1=$(server_cpu)
awk -v s=$((s1 - s0 - start)) -v hz="$hz" -v n="$trips" \
  'BEGIN { printf "Wine server: %.1f us of CPU a round trip\n", 1e6 * s / hz / n }'

# Last: the Linux port stays exclusive while the device holds its side open.
echo "== the same on Linux at this moment, for comparison"
ISP_PORTS_DIR=$work "$linux/tools/linktiming/isp-link-timing" wait COM9
ISP_PORTS_DIR=$work "$linux/tools/linktiming/isp-link-timing" roundtrip COM9 "$trips"
