#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace isp {

// What the process arguments ask for. The port number and mode word start a run by
// themselves; the later arguments (region, serial number, overwrite) are read by the run.
struct CommandLine {
  std::vector<std::string> args; // the arguments, without the program name
  std::int32_t portNumber = 0;
  bool portValid = false;    // argument 1 is a whole decimal number in 1..256
  bool modeGiven = false;    // a second argument is present: automatic mode
  bool fullAuto = false;     // "FULLAUTO" or "FULLAUTODEFAULT"
  bool autoDefaults = false; // "AUTODEFAULT" or "FULLAUTODEFAULT"

  // "COM" and the port number, without leading zeros; empty when the port is not valid.
  std::string portName() const;
};

CommandLine ParseCommandLine(std::vector<std::string> args);

// Argument 1 as a port number: the whole text a decimal number in 1..256.
std::optional<std::int32_t> ParsePortNumber(const std::string& arg);

// The first argument is "OVERWRITE" in any letter case.
bool OverwriteRequested(const std::vector<std::string>& args);

} // namespace isp
