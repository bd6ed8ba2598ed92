#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace isp {

enum class Parity : std::uint8_t { None, Even, Odd };

// One open serial line. Reads never block; writes deliver the whole buffer or fail.
class SerialLine {
public:
  virtual ~SerialLine() = default;
  // Bits per second, e.g. 115200 or 6400; false when the line cannot run at that setting.
  virtual bool configure(std::uint32_t baud, Parity parity) = 0;
  // Number of bytes written (all of them unless the line failed).
  virtual std::size_t write(const std::uint8_t* data, std::size_t size) = 0;
  // One byte if one is waiting; false at once otherwise or when the line has failed.
  virtual bool readByte(std::uint8_t& byte) = 0;
  virtual void setDtr(bool on) = 0;
  virtual void setRts(bool on) = 0;
  virtual bool cts() = 0;
  // Descriptor that becomes readable when input arrives; -1 when there is none.
  virtual int pollFd() const = 0;
  // The device or its adapter went away (a hang-up, EIO or ENODEV, a failed write); stays true
  // for this handle.
  virtual bool hungUp() const = 0;
};

// The system's serial ports: listing and opening by port name (e.g. "COM3", "ttyUSB0").
class SerialSystem {
public:
  virtual ~SerialSystem() = default;
  // Port names as the system lists them, unsorted.
  virtual std::vector<std::string> listPorts() = 0;
  // The named port is there now (its adapter plugged in). A system whose names are more than
  // its list (device paths) says so itself.
  virtual bool portExists(const std::string& name) {
    const auto names = listPorts();
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  // Opens the named port exclusively, 8 data bits, 1 stop bit, no flow control, DTR and RTS
  // low. nullptr when it cannot be opened.
  virtual std::unique_ptr<SerialLine> open(const std::string& name, std::uint32_t baud,
                                           Parity parity) = 0;
};

} // namespace isp
