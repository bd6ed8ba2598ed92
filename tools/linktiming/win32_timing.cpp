#include <windows.h>

#include "tools/linktiming/timing.h"

namespace isp::timing {

double ProcessCpuSeconds() {
  FILETIME created{}, exited{}, kernel{}, user{};
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  const auto ticks = [](FILETIME t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                               t.dwLowDateTime);
  };
  return (ticks(kernel) + ticks(user)) / 1e7; // 100 ns units
}

bool AnswerFrames(const std::string&, int, std::string& why) {
  why = "the answering device runs on Linux (a pseudo-terminal)";
  return false;
}

} // namespace isp::timing
