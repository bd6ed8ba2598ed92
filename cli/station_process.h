#pragma once
// `isp --station PORT` and `isp --station --gang PORT,PORT,...` as processes: the presence
// checks on a session of the station's own, each device's run as an isp process of its own
// (`isp PORT FULLAUTO --json`), each port of a gang as a station process of its own
// (`isp --station PORT --json`) whose stream the gang reads.
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "package/container.h"
#include "package/opened_packages.h"
#include "package/settings.h"

namespace isp::cli {

class StationLog;

struct StationCommand {
  std::string executable;           // this isp: each device's run starts it
  std::string portArg;              // as given: "5", "/dev/ttyUSB0"
  std::vector<std::string> gang;    // --gang: the ports, each a station of its own
  std::vector<std::string> runArgs; // after the port: the mode word (FULLAUTO when none), REG=
  std::vector<std::string> passOn;  // for each run: --log FILE, --strict-settings
  int count = 0;
  bool stopOnFail = false;
  bool json = false;  // the station's objects on stdout, the person's text on human
  bool fancy = false; // human is a terminal that takes colours and redrawn lines
  int columns = 80;   // its width
  std::ostream* human = nullptr;
  StationLog* log = nullptr;
  bool (*stop)() = nullptr; // Ctrl+C or a termination signal came
};

// The mode word a station's runs take: FULLAUTO, or FULLAUTODEFAULT when given; nothing for
// any other word (a station has nobody to answer questions, and ends no run early).
bool StationMode(const std::vector<std::string>& runArgs);

// Runs the station (or the gang of stations); returns the exit status.
int RunStationCommand(const StationCommand& command, const Settings& settings,
                      std::shared_ptr<const ExecutableBytes> executable,
                      std::shared_ptr<OpenedPackages> opened);

} // namespace isp::cli
