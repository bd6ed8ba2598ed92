#pragma once
// Serial ports through the Win32 API. Port names are the system's own (COM5): no aliases.
#include <string>

#include "platform/serial.h"

namespace isp {

class Win32SerialSystem final : public SerialSystem {
public:
  // The ports the system lists in its serial device map.
  std::vector<std::string> listPorts() override;
  std::unique_ptr<SerialLine> open(const std::string& name, std::uint32_t baud,
                                   Parity parity) override;
  std::string lastOpenFailure() const override { return lastFailure_; }
  // Each listed port with the system's device behind it (\Device\Serial4).
  std::vector<Surveyed> survey(std::string& problem) override;
  // By the same checks as open(), which leaves lastOpenFailure() alone.
  std::string probe(const std::string& name) override;

private:
  std::unique_ptr<SerialLine> openLine(const std::string& name, std::uint32_t baud, Parity parity,
                                       std::string& why);
  std::string lastFailure_;
};

namespace win32_serial_detail {

// The path CreateFile opens for a port name ("\\.\COM12" for "COM12"); empty for a name that
// cannot be a port (a path, a name with separators).
std::string DevicePath(const std::string& name);
// Why opening the port failed with the system's error code, in plain words with what to do.
std::string OpenFailureText(unsigned long error, const std::string& name);

} // namespace win32_serial_detail

} // namespace isp
