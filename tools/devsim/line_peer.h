#pragma once
// What a transport (the pseudo-terminal, the in-process serial port) drives: one device, or
// several sharing one line (the expanders of an RS-485 bus), and the bytes between them.
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "platform/serial.h"

namespace isp::devsim {

struct LineSetting {
  std::uint32_t baud = 115200;
  Parity parity = Parity::None;
  friend bool operator==(const LineSetting&, const LineSetting&) = default;
};

// What a byte looks like to a receiver whose line setting differs from the sender's.
inline std::uint8_t Garble(std::uint8_t b) {
  const auto rotated = static_cast<std::uint8_t>(b << 1 | b >> 7);
  return static_cast<std::uint8_t>((0xFFu ^ rotated) ^ 0x35u);
}

// One byte on its way to the tool.
struct OutByte {
  std::uint8_t byte;
  std::uint32_t notBefore; // ms
  LineSetting setting;
  bool endOfMessage = false; // last byte of one answer (USB reports carry whole answers)
};

class LinePeer {
public:
  virtual ~LinePeer() = default;
  // The line setting the device's UART is at now.
  virtual const LineSetting& line() const = 0;
  // A byte is about to arrive at this setting; false when it will read as garbage.
  virtual bool hears(const LineSetting& setting) = 0;
  // A byte arrived at time now (ms), as the device's UART read it.
  virtual void receive(std::uint8_t b, std::uint32_t now) = 0;
  // The transport is up at now: the device has been switched on for a while.
  virtual void connected(std::uint32_t now) { (void)now; }
  // Time of the next internal event, if any.
  virtual std::optional<std::uint32_t> nextTimer() const = 0;
  // Runs every internal event due at or before now.
  virtual void runTimers(std::uint32_t now) = 0;
  // Bytes waiting to be sent, oldest first; the transport pops them.
  virtual std::deque<OutByte>& output() = 0;
  // Power off and on.
  virtual void powerCycle(std::uint32_t now) = 0;
  // The user runs the service functions that start the boot loader (types entered that way).
  virtual void serviceEntry(std::uint32_t now) = 0;
  // How often a USB device has left the bus to come back as another device.
  virtual int reenumerations() const = 0;
  // The port hung up (Faults::ending); the transport closes it for good.
  virtual bool hungUp() const = 0;
  // The memory written out by --dump.
  virtual const std::vector<std::uint8_t>& memory() const = 0;
  // Blocks written so far (the line-time account of --line-time follows them).
  virtual int blocksWritten() const = 0;
};

} // namespace isp::devsim
