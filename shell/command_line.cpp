#include "shell/command_line.h"

#include "package/ispstd.h"

namespace isp {

namespace {

// A whole decimal number without sign or trailing text, at most max.
std::optional<std::uint32_t> ParseDecimal(std::string_view s, std::uint32_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10u + static_cast<std::uint64_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

} // namespace

std::optional<std::int32_t> ParsePortNumber(const std::string& arg) {
  const auto v = ParseDecimal(arg, 256);
  if (!v || *v < 1) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

std::string CommandLine::portName() const {
  return portValid ? "COM" + std::to_string(portNumber) : std::string();
}

CommandLine ParseCommandLine(std::vector<std::string> args) {
  CommandLine cl;
  cl.args = std::move(args);
  if (cl.args.empty()) return cl;
  if (const auto port = ParsePortNumber(cl.args[0])) {
    cl.portNumber = *port;
    cl.portValid = true;
  }
  if (cl.args.size() >= 2) {
    const std::string mode = UpperText(cl.args[1]).str();
    cl.modeGiven = true;
    cl.fullAuto = mode == "FULLAUTO" || mode == "FULLAUTODEFAULT";
    cl.autoDefaults = mode == "AUTODEFAULT" || mode == "FULLAUTODEFAULT";
  }
  return cl;
}

bool OverwriteRequested(const std::vector<std::string>& args) {
  return !args.empty() && UpperText(args[0]) == "OVERWRITE";
}

} // namespace isp
