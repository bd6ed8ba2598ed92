// The process arguments: the input split at NUL bytes into an argument list.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "run/serial_number.h"
#include "run/version_rules.h"
#include "shell/command_line.h"

// Splits the input into arguments, runs each command line parser over them and traps when the port
// results contradict one another or a number leaves its range; the last three parsers only have to
// return.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace isp;
  std::vector<std::string> args;
  const std::string_view all = fuzz::AsText(data, size);
  // The bound includes the end, so a trailing NUL adds an empty argument: "a\0" gives "a", then ""
  // at from = 2. Empty input gives no arguments.
  for (std::size_t from = 0; from <= all.size() && size != 0;) {
    std::size_t end = all.find('\0', from);
    if (end == std::string_view::npos) end = all.size();
    args.emplace_back(all.substr(from, end - from));
    from = end + 1;
  }

  const CommandLine cl = ParseCommandLine(args);
  const bool numbered = cl.portNumber >= 1 && cl.portNumber <= 256;
  // A port is a number or a path, never both.
  if (cl.portValid != (numbered != !cl.portPath.empty())) __builtin_trap();
  const std::string name = cl.portName();
  if (cl.portValid == name.empty()) __builtin_trap();
  if (!cl.portPath.empty() && (name != cl.portPath || name.size() > 255)) __builtin_trap();
  if (!args.empty()) {
    const auto port = ParsePortNumber(args.front());
    if (port && (*port < 1 || *port > 256)) __builtin_trap();
    // The first argument alone must decide the port; value_or turns "no name" into the empty name
    // of an invalid port.
    if (PortNameOf(args.front()).value_or("") != name) __builtin_trap();
  }
  const SerialNumberRequest sn = ParseSerialNumberRequest(args);
  if (sn.value > 1048575) __builtin_trap();
  (void)OverwriteRequested(args);
  (void)FindRegionParameter(args);
  for (const auto& a : args)
    (void)ParseRegionParameter(a);
  return 0;
}
