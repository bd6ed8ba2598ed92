#pragma once
// `isp --ports`: every port with the device it names, whether it opens now, and why not.
#include <ostream>

#include "platform/posix_serial.h"

namespace isp::cli {

// One line a port, "COM5  /dev/ttyUSB0  opens" or "... does not open: why", sorted as the port
// dialog sorts them; dangling aliases included. A missing alias folder is said on err. Each
// port is opened and closed again, so nothing may be using it for a run. Returns 0.
int ListPorts(PosixSerialSystem& serial, std::ostream& out, std::ostream& err);

} // namespace isp::cli
