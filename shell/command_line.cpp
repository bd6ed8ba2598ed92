#include "shell/command_line.h"

#include <cctype>

#include "package/ispstd.h"
#include "run/version_rules.h"

namespace isp {

namespace {

// A whole decimal number without sign or trailing text, at most max.
std::optional<std::uint32_t> ParseDecimal(std::string_view s, std::uint32_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10u + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps v small, so a number of any length is refused before it can
    // overflow. Leading zeros do no harm: "007" gives 7.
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

std::optional<std::string> RegionArgumentProblem(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.size() < 4 || std::toupper(static_cast<unsigned char>(a[0])) != 'R' ||
        std::toupper(static_cast<unsigned char>(a[1])) != 'E' ||
        std::toupper(static_cast<unsigned char>(a[2])) != 'G' || a[3] != '=')
      continue;
    if (ParseRegionParameter(a)) continue;
    std::string shown;
    for (const char c : a.substr(0, 40))
      shown += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c;
    return "\"" + shown + (a.size() > 40 ? "..." : "") +
           "\" is no region: give REG= with 16 hexadecimal digits and = (REG=0100000000000000=) or "
           "a preset, REG=W=, REG=B=, REG=G= or REG=Y=, in capitals";
  }
  return std::nullopt;
}

} // namespace isp
