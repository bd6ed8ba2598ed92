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
  std::int32_t portNumber = 0;   // 0 when argument 1 is a device path
  std::string portPath;          // argument 1 when it is a device path ("/dev/ttyUSB0") or
                                 // a USB device's name ("usb:A1234")
  bool portValid = false;        // argument 1 names a port: a number 1..256, a device path or
                                 // a USB device's name
  bool modeGiven = false;        // a second argument is present: automatic mode
  bool fullAuto = false;         // "FULLAUTO" or "FULLAUTODEFAULT"
  bool autoDefaults = false;     // "AUTODEFAULT" or "FULLAUTODEFAULT"

  // "COM" and the port number without leading zeros, or the device path; empty when argument 1
  // names no port.
  std::string portName() const;
};

CommandLine ParseCommandLine(std::vector<std::string> args);

// Argument 1 as a port number: the whole text a decimal number in 1..256.
std::optional<std::int32_t> ParsePortNumber(const std::string& arg);

// Argument 1 as a device path: it starts with "/" (so no port number can look like one) and
// fits a port name (at most 255 bytes, no NUL).
bool IsPortPath(const std::string& arg);

// Argument 1 as a USB device's serial number: "usb:" and the number (USB types only listen to
// the device it names; a node path names one as well).
inline constexpr const char* kUsbNamePrefix = "usb:";
bool IsUsbName(const std::string& arg);

// The port an argument names: "COM5" for "5" or "005", the path itself for a device path, the
// argument itself for a USB device's name; nothing for anything else.
std::optional<std::string> PortNameOf(const std::string& arg);

// The first argument is "OVERWRITE" in any letter case.
bool OverwriteRequested(const std::vector<std::string>& args);

// Why an argument that starts with "REG=" (in any letter case) is no region parameter the run
// can take: "REG=", 16 hexadecimal digits and "=", or a preset (W, B, G, Y), upper case. The
// run would pass over it without a word and program the device in its old region. Nothing when
// every such argument is one.
std::optional<std::string> RegionArgumentProblem(const std::vector<std::string>& args);

} // namespace isp
