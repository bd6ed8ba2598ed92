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

const char* OutcomeWord(ResultCode r, RunEnd end) {
  if (r == ResultCode::TheSame || r == ResultCode::Written || r == ResultCode::NoRun ||
      r == ResultCode::NoImage || r == ResultCode::PortFailed)
    return ResultWord(r);
  switch (end) {
  case RunEnd::None: break;
  case RunEnd::Stopped: return "stopped";
  case RunEnd::Disconnected: return "disconnected";
  case RunEnd::Silent: return "device silent";
  case RunEnd::Conflict: return "conflict";
  case RunEnd::Declined: return "declined";
  case RunEnd::NotSupported: return "not supported";
  case RunEnd::SpeedRefused: return "speed refused";
  }
  return ResultWord(r);
}

std::string ExitLine(std::uint32_t exitCode, const char* word) {
  const char region = RegionOf(exitCode);
  const bool printable = region > ' ' && region < 127;
  std::string line = "isp: exit code " + std::to_string(exitCode) + " result " +
                     std::to_string(static_cast<unsigned>(ResultOf(exitCode))) + " (" +
                     (word != nullptr ? word : ResultWord(ResultOf(exitCode))) + ") region ";
  if (region == 0)
    line += "-";
  else if (printable)
    line += region;
  else
    line += "?";
  return line;
}

std::optional<std::uint32_t> ParseExitLine(const std::string& line) {
  unsigned long long value = 0;
  unsigned result = 0;
  char word[32] = {};
  char region[4] = {};
  int used = 0;
  if (std::sscanf(line.c_str(), "isp: exit code %llu result %u (%31[a-z -]) region %3s%n", &value,
                  &result, word, region, &used) != 4)
    return std::nullopt;
  if (static_cast<std::size_t>(used) != line.size() || value > 0xFFFFFFFFull ||
      (value & 0xFFu) != result)
    return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

} // namespace isp
