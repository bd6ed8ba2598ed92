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
  // A run waits on one or two sources many times a second: no allocation for those.
  constexpr std::size_t kOnStack = 8;
  pollfd few[kOnStack];
  std::vector<pollfd> many;
  pollfd* pfds = few;
  if (handles.size() > kOnStack) {
    many.resize(handles.size());
    pfds = many.data();
  }
  for (std::size_t i = 0; i < handles.size(); ++i)
    pfds[i] = pollfd{static_cast<int>(handles[i].native()), POLLIN, 0};
  poll(pfds, handles.size(), static_cast<int>(std::min<std::uint32_t>(ms, INT_MAX)));
}

} // namespace isp
