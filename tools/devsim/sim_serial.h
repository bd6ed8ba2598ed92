#pragma once
// The simulated device behind a serial port, in-process: a SerialSystem whose one port carries
// bytes to and from an Engine (or a bus of them) with the transmission time of the line speed. Time
// comes from the caller (a virtual clock's onAdvance, or every read); the device runs as time
// moves.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/serial.h"
#include "tools/devsim/engine.h"

namespace isp::devsim {

class SimSerialSystem final : public SerialSystem {
public:
  SimSerialSystem(LinePeer& engine, Clock& clock, std::string portName = "COM1");
  ~SimSerialSystem() override;

  // Runs the device and the line up to now (ms of the clock).
  void pump(std::uint32_t nowMs);

  // The port is listed while the device is on the bus (a USB serial device leaves it while it
  // restarts as its boot loader).
  std::vector<std::string> listPorts() override;
  std::unique_ptr<SerialLine> open(const std::string& name, std::uint32_t baud,
                                   Parity parity) override;

  // The port's state as the device sees it.
  bool hostOpen() const { return open_; }
  bool present() const { return present_; }
  static constexpr std::uint32_t kAwayMs = 1500;
  const LineSetting& hostSetting() const { return host_; }
  bool dtr() const { return dtr_; }
  bool rts() const { return rts_; }
  std::uint64_t bytesFromHost() const { return fromHost_; }
  std::uint64_t garbledToDevice() const { return garbledIn_; }
  // Everything the host wrote, in order (for tests that check what went on the line).
  const std::string& hostLog() const { return log_; }
  // When the host last read a byte, and when the port was unplugged (ms; 0 = not yet).
  std::uint32_t lastReadMs() const { return lastReadMs_; }
  std::uint32_t unpluggedMs() const { return unpluggedMs_; }
  void clearHostLog() { log_.clear(); }

private:
  class Line;
  struct Wire {
    std::uint8_t byte;
    std::uint64_t arriveUs;
    LineSetting setting;
  };
  std::uint64_t extend(std::uint32_t nowMs);
  static std::uint64_t byteUs(const LineSetting& s);
  void collectOutput();
  std::size_t write(const std::uint8_t* data, std::size_t size);
  bool readByte(std::uint8_t& b);

  LinePeer& engine_;
  Clock& clock_;
  std::string name_;
  bool open_ = false;
  LineSetting host_;
  bool dtr_ = false, rts_ = false;

  std::uint64_t nowUs_ = 0;
  std::uint32_t lastMs_ = 0;
  std::deque<Wire> toDevice_, toHost_;
  std::deque<std::uint8_t> rx_; // the host driver's receive buffer
  std::uint64_t freeToDeviceUs_ = 0, freeToHostUs_ = 0;
  std::uint64_t fromHost_ = 0, garbledIn_ = 0;
  std::string log_;
  bool pumping_ = false;
  Line* line_ = nullptr;
  bool present_ = true;
  bool unplugged_ = false;
  std::uint32_t lastReadMs_ = 0, unpluggedMs_ = 0;
  std::uint32_t backAt_ = 0;
  int seenReenumerations_ = 0;
};

} // namespace isp::devsim
