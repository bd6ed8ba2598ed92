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

bool IsPortPath(const std::string& arg) {
  return !arg.empty() && arg[0] == '/' && arg.size() <= 255 && arg.find('\0') == std::string::npos;
}

bool IsUsbName(const std::string& arg) {
  const std::size_t n = std::string_view(kUsbNamePrefix).size();
  return arg.size() > n && arg.size() <= 255 && arg.compare(0, n, kUsbNamePrefix) == 0 &&
         arg.find('\0') == std::string::npos && arg.find(',') == std::string::npos;
}

std::optional<std::string> PortNameOf(const std::string& arg) {
  if (IsPortPath(arg) || IsUsbName(arg)) return arg;
  if (const auto n = ParsePortNumber(arg)) return "COM" + std::to_string(*n);
  return std::nullopt;
}

std::string CommandLine::portName() const {
  if (!portValid) return {};
  return portPath.empty() ? "COM" + std::to_string(portNumber) : portPath;
}

CommandLine ParseCommandLine(std::vector<std::string> args) {
  CommandLine cl;
  cl.args = std::move(args);
  if (cl.args.empty()) return cl;
  if (const auto port = ParsePortNumber(cl.args[0])) {
    cl.portNumber = *port;
    cl.portValid = true;
  } else if (IsPortPath(cl.args[0]) || IsUsbName(cl.args[0])) {
    cl.portPath = cl.args[0];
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
