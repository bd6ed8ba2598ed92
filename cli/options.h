#pragma once
// The terminal front end's own options, taken out of the command line before the rest (port,
// mode word, REG=, SetSN) goes to the session, and the plain-words notes of the command line.
#include <optional>
#include <string>
#include <vector>

namespace isp::cli {

enum class Action { Run, Help, Version, List, Ports };

struct Options {
  Action action = Action::Run;
  bool strictSettings = false;   // a settings file with errors stops the tool (result 2)
  bool json = false;             // JSON events on stdout, people's text on stderr
  bool quiet = false;            // -q: people get the problems and the last line only
  bool verbose = false;          // -v: people get the link's frames and answers, with times
  std::string logFile;           // status lines appended here; empty: no log
  std::vector<std::string> gang; // --gang: the ports to program at once ("5", "/dev/ttyUSB0")
  bool station = false;          // --station: device after device on the port (or each of gang)
  int count = 0;                 // --count N: the station ends after N devices; 0: no limit
  bool stopOnFail = false;       // --stop-on-fail: the station ends at the first failure
  std::vector<std::string> args; // what is left, in order: port, mode word, ...
  std::string error;             // why the line is refused; the tool must not run
};

// Options may stand anywhere on the line. Any other word starting with "-" and a letter, or
// with "--", is refused: a mistyped option must never be taken for a mode word. "--log FILE"
// and "--log=FILE" name the log file.
Options ParseOptions(const std::vector<std::string>& args);

// Why no run starts by itself for these arguments, when a first argument was given that is no
// port number nor device path; nothing otherwise.
std::optional<std::string> NotAPortNote(const std::vector<std::string>& args);

// NO_COLOR set (not empty) or TERM=dumb: no colours, no title or redraw sequences; the panel
// writes plain lines as into a log. Arguments: the two variables, null when unset.
bool PlainTerminal(const char* noColor, const char* term);

// The port a command line names ("COM5", "/dev/ttyUSB0"); empty when none.
std::string PortOf(const std::vector<std::string>& args);

} // namespace isp::cli
