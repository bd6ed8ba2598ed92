#pragma once
// `isp --gang 5,6,7 MODE`: several devices at once, each port by its own isp process whose
// JSON stream the gang reads. Lines are tagged with their port; a table ends the gang. The
// gang exits 0 only when every device ended with result 5 or 6, and 1 otherwise.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace isp::cli {

// "5,6,7" or "/dev/ttyUSB0,/dev/ttyUSB1" (mixed as well) as the ports' arguments, in order;
// nothing when an entry is no port number 1..256 nor a device path, or names a port twice.
std::optional<std::vector<std::string>> ParseGangList(const std::string& list);

// The text of a string field of one of our JSON objects, unescaped; nothing when absent or null.
std::optional<std::string> JsonStringField(const std::string& object, const std::string& name);
// A number field; nothing when absent.
std::optional<long long> JsonNumberField(const std::string& object, const std::string& name);

// What the gang knows of one port.
struct GangMember {
  std::string port;          // "COM5", "/dev/ttyUSB0"
  std::string state;         // the last status line
  std::string before, after; // device versions
  std::string fileVersion;   // what the port's run was to write
  int result = -1;           // -1 until its result object came
  std::string word;
  std::uint64_t startMs = 0, endMs = 0;

  // Takes one line of the port's JSON stream.
  void take(const std::string& object, std::uint64_t nowMs);
  bool succeeded() const { return result == 5 || result == 6; }
};

// The table after the gang: port, result, word, versions, time.
std::string GangTable(const std::vector<GangMember>& members);

struct GangOptions {
  std::string executable;           // the isp to start for each port
  std::vector<std::string> ports;   // each port's first argument: "5", "/dev/ttyUSB0"
  std::vector<std::string> runArgs; // after the port: mode word, REG=, SetSN...
  std::vector<std::string> passOn;  // options for each process (--log FILE, --strict-settings)
  bool json = false;                // pass the ports' streams on, then the gang's object
  bool terminal = false;            // one line redrawn in place with every port's state
  int columns = 0;                  // terminal: its width, which that line never reaches; 0 none
};

// Runs the gang to its end; returns the exit status (0 or 1). stop: asked between reads; true
// sends SIGTERM to every port's process, which stops its run and ends it with its last line.
int RunGang(const GangOptions& options, std::ostream& out, bool (*stop)());

} // namespace isp::cli
