#pragma once
// `isp --ports`: every port with the device it names, whether it opens now, and why not.
#include <ostream>
#include <string>
#include <vector>

#include "platform/serial.h"

namespace isp::cli {

struct PortReport {
  std::string name;   // "COM5", "ttyUSB0"
  std::string device; // what the name leads to: an alias's target, else the device's path
  std::string why;    // why it does not open now; empty when it opens
};

// Every listed port and every alias, dangling ones included, sorted as the port dialog sorts
// them. Each port is opened and closed again, so nothing may be using it for a run. problem:
// set when the system's port names are not set up (the alias folder is missing), with what to
// do.
std::vector<PortReport> SurveyPorts(SerialSystem& serial, std::string& problem);

// One line a port, "COM5  /dev/ttyUSB0  opens" or "... does not open: why"; the problem on
// err. Returns 0.
int ListPorts(SerialSystem& serial, std::ostream& out, std::ostream& err);

} // namespace isp::cli
