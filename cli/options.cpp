#include "cli/options.h"

#include <cctype>
#include <string_view>

#include "cli/gang.h"
#include "cli/station_process.h"
#include "cli/terminal_panel.h"
#include "shell/command_line.h"

namespace isp::cli {

Options ParseOptions(const std::vector<std::string>& args) {
  Options o;
  auto act = [&o](Action a) {
    if (o.action == Action::Run) o.action = a;
  };
  auto refuse = [&o](const std::string& why) {
    if (o.error.empty()) o.error = why;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      o.action = Action::Help; // wherever it stands, and whatever else the line holds
    } else if (a == "--version" || a == "-V") {
      act(Action::Version);
    } else if (a == "--list") {
      act(Action::List);
    } else if (a == "--ports") {
      act(Action::Ports);
    } else if (a == "--strict-settings") {
      o.strictSettings = true;
    } else if (a == "--gang" || a.rfind("--gang=", 0) == 0) {
      const std::string list = a == "--gang" ? (i + 1 < args.size() ? args[++i] : "") : a.substr(7);
      const auto ports = ParseGangList(list);
      if (ports)
        o.gang = *ports;
      else
        refuse("--gang needs port numbers 1 to 256 or device paths, each once, separated by "
               "commas (--gang 5,6,7 or --gang /dev/ttyUSB0,/dev/ttyUSB1)");
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--station") {
      o.station = true;
    } else if (a == "--stop-on-fail") {
      o.stopOnFail = true;
    } else if (a == "--count" || a.rfind("--count=", 0) == 0) {
      const std::string n = a == "--count" ? (i + 1 < args.size() ? args[++i] : "") : a.substr(8);
      o.count =
          !n.empty() && n.size() <= 7 && n.find_first_not_of("0123456789") == std::string::npos
              ? std::stoi(n)
              : 0;
      if (o.count < 1) refuse("--count needs a number of devices, 1 to 9999999");
    } else if (a == "--quiet" || a == "-q") {
      o.quiet = true;
    } else if (a == "--verbose" || a == "-v") {
      o.verbose = true;
    } else if (a == "--log" || a.rfind("--log=", 0) == 0) {
      o.logFile = a == "--log" ? (i + 1 < args.size() ? args[++i] : "") : a.substr(6);
      if (o.logFile.empty()) refuse("--log needs a file name");
    } else if (a.rfind("--", 0) == 0 ||
               (a.size() > 1 && a[0] == '-' && std::isalpha(static_cast<unsigned char>(a[1])))) {
      refuse("unknown option " + printableInput(a, 80));
    } else {
      o.args.push_back(a);
    }
  }
  if (o.quiet && o.verbose) refuse("--quiet and --verbose ask for opposites; give one of them");
  // Checked before anything runs: the run itself passes over a region it cannot read.
  if (const auto problem = RegionArgumentProblem(o.args)) refuse(*problem);
  if ((o.count > 0 || o.stopOnFail) && !o.station)
    refuse("--count and --stop-on-fail belong to --station (isp --station 5 --count 10)");
  if (o.station && o.error.empty()) {
    // The mode word after the port (or first, for a gang), if any.
    const std::size_t mode = o.gang.empty() ? 1 : 0;
    if (o.gang.empty() && (o.args.empty() || !PortNameOf(o.args[0])))
      refuse("--station needs the port of the fixture: a port number 1 to 256 or a device path "
             "(isp --station 5)");
    else if (!o.gang.empty() && !o.args.empty() && PortNameOf(o.args[0]))
      refuse("--station --gang takes its ports from its list only; \"" + printable(o.args[0]) +
             "\" stands where the mode word belongs");
    else if (o.args.size() > mode &&
             !StationMode({o.args.begin() + static_cast<long>(mode), o.args.end()}))
      refuse("a station runs every device as FULLAUTO (or FULLAUTODEFAULT) would; \"" +
             printable(o.args[mode]) + "\" stands where that mode word belongs");
  }
  if (!o.gang.empty() && !o.station && o.error.empty()) {
    if (o.args.empty())
      refuse("--gang needs a mode word (AUTO, FULLAUTO, ...): nobody can answer the questions of "
             "several devices");
    else if (PortNameOf(o.args[0]))
      refuse("--gang takes its ports from its list only; \"" + printableInput(o.args[0], 80) +
             "\" stands where the mode word belongs");
  }
  return o;
}

std::optional<std::string> NotAPortNote(const std::vector<std::string>& args) {
  if (args.empty() || PortNameOf(args[0]) || OverwriteRequested(args)) return std::nullopt;
  if (args[0].size() > 255 && args[0][0] == '/')
    return "isp: the device path \"" + printableInput(args[0], 40) +
           "\" is longer than a port name may be (255 bytes), so no run started; give a "
           "shorter link to the device, such as a COMn alias (isp --ports lists them)";
  return "isp: \"" + printableInput(args[0], 80) +
         "\" is not a port number (1 to 256) nor a device path (starting with /), so no run "
         "started; for example \"isp 5 AUTO\" programs the device on COM5, \"isp /dev/ttyUSB0 "
         "AUTO\" the one on that port";
}

bool PlainTerminal(const char* noColor, const char* term) {
  return (noColor != nullptr && *noColor != '\0') ||
         (term != nullptr && std::string_view(term) == "dumb");
}

std::string PortOf(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  return PortNameOf(args[0]).value_or("");
}

} // namespace isp::cli
