#pragma once
// Serial ports over POSIX termios. Port names are the system's tty names (ttyUSB0, ttyS0) plus
// the entries of an alias folder: a symlink COM5 there names a port COM5 whose device is the
// link's target, so COMn names from production scripts and pseudo-terminals of tests and the
// simulator are ports like any other.
#include <string>

#include "platform/serial.h"

namespace isp {

class PosixSerialSystem final : public SerialSystem {
public:
  // aliasDir may be empty or missing (no aliases). The other two folders are for tests.
  explicit PosixSerialSystem(std::string aliasDir, std::string sysTtyDir = "/sys/class/tty",
                             std::string devDir = "/dev");
  std::vector<std::string> listPorts() override;
  // Listed names, and device paths whose device is there.
  bool portExists(const std::string& name) override;
  std::unique_ptr<SerialLine> open(const std::string& name, std::uint32_t baud,
                                   Parity parity) override;
  // The path a port name opens: a device path ("/dev/ttyUSB0") as it stands, a name through
  // the alias folder or the device folder; empty for a name that cannot be a port (a relative
  // path, say).
  std::string devicePath(const std::string& name) const;
  std::string lastOpenFailure() const override { return lastFailure_; }
  // The listed ports and every entry of the alias folder, with the alias's target; a missing
  // alias folder is the problem.
  std::vector<Surveyed> survey(std::string& problem) override;
  // By the same checks as open(), which leaves lastOpenFailure() alone.
  std::string probe(const std::string& name) override;
  // The folder of the COMn aliases.
  const std::string& aliasDir() const { return aliasDir_; }

private:
  std::unique_ptr<SerialLine> openLine(const std::string& name, std::uint32_t baud, Parity parity,
                                       std::string& why);

  std::string lastFailure_;
  std::string aliasDir_;
  std::string sysTtyDir_;
  std::string devDir_;
};

namespace posix_serial_detail {

// What a line setting turned out to be after the driver had its say.
struct LineState {
  std::uint32_t baud = 0;
  Parity parity = Parity::None;
};

// Raw 8 data bits, 1 stop bit, no flow control, reads that never wait, at any bit rate (the
// kernel's arbitrary-rate interface). Retries without parity when the driver refuses parity.
// False when the descriptor is no terminal or refuses the setting; actual is read back.
bool ApplyLine(int fd, std::uint32_t baud, Parity parity, LineState& actual);
// Reads the current setting back.
bool ReadLine(int fd, LineState& actual);
// Why open(2) of a port's path failed with err, in plain words with what to do.
std::string OpenFailureText(int err, const std::string& name, const std::string& path,
                            const std::string& aliasDir);

} // namespace posix_serial_detail

} // namespace isp
