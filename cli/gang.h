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
  std::string reason;  // why the port's run failed, from its result object
  std::string failure; // what failed and where, when known ("verify: block 20 at ...")
  std::uint64_t startMs = 0, endMs = 0;

  // Takes one line of the port's JSON stream.
  void take(const std::string& object, std::uint64_t nowMs);
  bool succeeded() const { return result == 5 || result == 6; }
};

// The table after the gang: port, result, word, versions (their numbers), time; its columns as
// wide as their widest entry, so the header stands over them, in at most columns - 1
// characters (port names are cut at their start when the line is too long).
std::string GangTable(const std::vector<GangMember>& members, int columns = 80);

// Every port's last step on a terminal of columns: one line with the ports side by side while
// each gets room for its name and a few words, else a line a port; each line shorter than
// columns, a step's percentage kept when its words must be cut.
std::vector<std::string> GangView(const std::vector<GangMember>& members, int columns);

struct GangOptions {
  std::string executable;           // the isp to start for each port
  std::vector<std::string> ports;   // each port's first argument: "5", "/dev/ttyUSB0"
  std::vector<std::string> runArgs; // after the port: mode word, REG=, SetSN...
  std::vector<std::string> passOn;  // options for each process (--log FILE, --strict-settings)
  bool json = false;                // pass the ports' streams on, then the gang's object
  bool terminal = false;            // one line redrawn in place with every port's state
  bool quiet = false;               // people get the failed ports' reasons and the last line
  int columns = 0;                  // terminal: its width, which that line never reaches; 0 none
};

// Runs the gang to its end; returns the exit status (0 or 1). out: the ports' JSON objects
// and the gang's (with --json), else everything; people: the text for people (the table, the
// closing line) under --json. stop: asked between reads; true sends SIGTERM to every port's
// process, which stops its run and ends it with its last line.
int RunGang(const GangOptions& options, std::ostream& out, std::ostream& people, bool (*stop)());

} // namespace isp::cli
