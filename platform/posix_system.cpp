#include <poll.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "platform/system.h"

namespace isp {

std::uint32_t SystemClock::nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                  static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

void SystemClock::sleepMs(std::uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void WaitForInput(std::span<const WaitHandle> handles, std::uint32_t ms) {
  if (ms == 0) return;
  std::vector<pollfd> pfds;
  pfds.reserve(handles.size());
  for (const WaitHandle h : handles)
    pfds.push_back(pollfd{static_cast<int>(h.native()), POLLIN, 0});
  poll(pfds.data(), pfds.size(), static_cast<int>(std::min<std::uint32_t>(ms, INT_MAX)));
}

} // namespace isp
