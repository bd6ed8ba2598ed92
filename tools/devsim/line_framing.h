#pragma once
// The framings of the device's line: ASCII-hex text frames both ways (24, 86), envelopes from
// the tool (94, 95, 129 on their bus), and the RS-485 bus frames of the expanders, addressed
// both ways. Plain lines and USB reports need none.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/devsim/profiles.h"

namespace isp::devsim {

class LineFraming {
public:
  // envelopePrefix: the first byte of an envelope's data meant for this device.
  LineFraming(Framing framing, std::uint16_t busAddress, std::uint8_t envelopePrefix)
      : framing_(framing), busAddress_(busAddress), envelopePrefix_(envelopePrefix) {}

  Framing kind() const { return framing_; }
  // What the device sends, as its line carries it.
  std::string wrap(std::string_view data) const;

  // The data of a frame that a byte off the line completes.
  struct Frame {
    std::string data;
    bool broadcast = false; // a bus frame to every expander
  };
  // Framed lines only. rejected: the byte ended a bus frame whose check failed.
  std::optional<Frame> take(std::uint8_t b, bool& rejected);

  static constexpr std::uint16_t kBusBroadcast = 1024;

private:
  std::optional<Frame> asciiHex(std::uint8_t b);
  std::optional<Frame> envelope(std::uint8_t b);
  std::optional<Frame> bus(std::uint8_t b, bool& rejected);

  Framing framing_;
  std::uint16_t busAddress_;
  std::uint8_t envelopePrefix_;
  std::string wire_; // framed input being collected
};

} // namespace isp::devsim
