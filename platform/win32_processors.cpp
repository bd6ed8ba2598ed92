/*
 * Counts the processors this process may use, and runs a job once per index on parallel threads,
 * returning after the last ends.
 */
#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>
#include <vector>

#include "platform/processors.h"

namespace isp {

unsigned UsableProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0)
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
  // hardware_concurrency() may return 0 when unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

// The start processor is left to the scheduler here.
void RunSideBySide(unsigned count, const std::function<void(unsigned)>& work) {
  if (count == 0) return;
  std::vector<std::thread> helpers;
  // A count of 4 starts threads for 1 to 3; the caller itself takes 0.
  for (unsigned t = 1; t < count; ++t)
    helpers.emplace_back(work, t);
  work(0);
  for (auto& h : helpers)
    h.join();
}

} // namespace isp
