#include "run/result.h"

#include <cstdio>

namespace isp {

const char* ResultWord(ResultCode r) {
  switch (r) {
  case ResultCode::NoRun: return "none";
  case ResultCode::NoImage: return "no-image";
  case ResultCode::PortFailed: return "port-failed";
  case ResultCode::NoIspMode: return "no-isp-mode";
  case ResultCode::Failed: return "failed";
  case ResultCode::TheSame: return "same";
  case ResultCode::Written: return "written";
  }
  return "unknown";
}

std::string ExitLine(std::uint32_t exitCode) {
  const char region = RegionOf(exitCode);
  const bool printable = region > ' ' && region < 127;
  std::string line = "isp: exit code " + std::to_string(exitCode) + " result " +
                     std::to_string(static_cast<unsigned>(ResultOf(exitCode))) + " (" +
                     ResultWord(ResultOf(exitCode)) + ") region ";
  if (region == 0)
    line += "-";
  else if (printable)
    line += region;
  else
    line += "?";
  return line;
}

std::optional<std::uint32_t> ParseExitLine(const std::string& line) {
  unsigned long value = 0;
  unsigned result = 0;
  char word[32] = {};
  char region[4] = {};
  int used = 0;
  if (std::sscanf(line.c_str(), "isp: exit code %lu result %u (%31[a-z-]) region %3s%n", &value,
                  &result, word, region, &used) != 4)
    return std::nullopt;
  if (static_cast<std::size_t>(used) != line.size() || value > 0xFFFFFFFFul ||
      (value & 0xFFu) != result)
    return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

} // namespace isp
