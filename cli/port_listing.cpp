#include "cli/port_listing.h"

#include <algorithm>

#include "cli/terminal_panel.h"
#include "link/serial_port.h"

namespace isp::cli {

std::vector<PortReport> SurveyPorts(SerialSystem& serial, std::string& problem) {
  auto ports = serial.survey(problem);
  if (!problem.empty()) problem = "isp: " + problem;
  std::sort(ports.begin(), ports.end(),
            [](const SerialSystem::Surveyed& a, const SerialSystem::Surveyed& b) {
              return SerialPort::PortNameGreater(b.name, a.name);
            });
  std::vector<PortReport> reports;
  for (const auto& p : ports)
    reports.push_back({p.name, p.device, serial.probe(p.name)});
  return reports;
}

int ListPorts(SerialSystem& serial, std::ostream& out, std::ostream& err) {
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
