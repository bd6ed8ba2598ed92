#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/events.h"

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
  // What becomes ready when input arrives; none when the line cannot be waited on (then
  // waits poll it) or has failed.
  virtual WaitHandle waitHandle() const { return {}; }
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
  // Why the last open() failed, in plain words with what to do about it; empty after a
  // success, and where the system cannot tell.
  virtual std::string lastOpenFailure() const { return {}; }

  // What a port listing for people shows of one name.
  struct Surveyed {
    std::string name;   // "COM5", "ttyUSB0"
    std::string device; // what the name leads to (an alias's target, a device path), else name
  };
  // Every name a person might give as a port, those that do not open now included (an alias
  // whose device is gone), unsorted. problem: set when the system's port names are not set up,
  // with what to do; empty otherwise.
  virtual std::vector<Surveyed> survey(std::string& problem) {
    problem.clear();
    std::vector<Surveyed> all;
    for (auto& n : listPorts())
      all.push_back({n, n});
    return all;
  }
  // Why the named port would not open now (empty when it would). The port is opened and
  // closed again, so a run on it must not be going on.
  virtual std::string probe(const std::string& name) {
    if (open(name, 9600, Parity::None)) return {};
    const std::string why = lastOpenFailure();
    return why.empty() ? name + " did not open" : why;
  }
};

} // namespace isp
