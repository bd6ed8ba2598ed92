/*
 * Surveys the serial ports and prints one line for each. SurveyPorts merges the system's listing
 * with the names in the alias folder, sorts them and probes each; ListPorts prints the reports,
 * passing their texts through printable.
 */
#include "cli/port_listing.h"

#include <algorithm>
#include <filesystem>

#include "cli/terminal_panel.h"
#include "link/serial_port.h"

namespace isp::cli {

namespace fs = std::filesystem;

std::vector<PortReport> SurveyPorts(PosixSerialSystem& serial, std::string& problem) {
  problem.clear();
  std::vector<std::string> ports = serial.listPorts();
  const std::string& aliasDir = serial.aliasDir();
  std::error_code ec;
  // An empty folder name skips both branches: no problem is set and no aliases are added.
  if (!aliasDir.empty() && !fs::is_directory(aliasDir, ec)) {
    problem = "isp: the port alias folder " + aliasDir +
              " does not exist, so there are no COMn ports; create it and link COMn to each "
              "device (ln -s /dev/ttyUSB0 " +
              aliasDir + "/COM5), or name the folder in ISP_PORTS_DIR";
  } else if (!aliasDir.empty()) {
    // The system's listing leaves out aliases whose device is gone; here they show why.
    for (fs::directory_iterator it(aliasDir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Skips hidden names and those already listed, so an alias is not reported twice.
      if (!name.empty() && name[0] != '.' &&
          std::find(ports.begin(), ports.end(), name) == ports.end())
        ports.push_back(name);
    }
  }
  // The arguments are swapped to turn "greater" into the ascending order std::sort needs.
  std::sort(ports.begin(), ports.end(), [](const std::string& a, const std::string& b) {
    return SerialPort::PortNameGreater(b, a);
  });
  std::vector<PortReport> reports;
  for (const auto& p : ports) {
    std::string target = serial.devicePath(p);
    // symlink_status looks at the link itself, so a dangling alias still shows its target. Only
    // one link is followed.
    if (fs::is_symlink(fs::symlink_status(target, ec)))
      target = fs::read_symlink(target, ec).string();
    reports.push_back({p, target, serial.probe(p)});
  }
  return reports;
}

int ListPorts(PosixSerialSystem& serial, std::ostream& out, std::ostream& err) {
  std::string problem;
  const auto reports = SurveyPorts(serial, problem);
  if (!problem.empty()) err << problem << '\n';
  if (reports.empty()) out << "No serial ports found.\n";
  for (const auto& r : reports)
    out << printable(r.name) << '\t' << printable(r.device) << '\t'
        << (r.why.empty() ? "opens" : "does not open: " + printable(r.why)) << '\n';
  return 0;
}

} // namespace isp::cli
