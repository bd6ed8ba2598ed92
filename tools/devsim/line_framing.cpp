/*
 * Packs the simulated device's answers for its line and unpacks what the tool sends, one byte at a
 * time. wrap() keeps no state and adds a frame only for the ASCII-hex and bus framings; on an
 * envelope line the answers go out bare. take() hands a byte to the parser of the current framing,
 * which gathers input in wire_ and returns a Frame on the byte that completes a good one. The
 * parsers share wire_, which works because no method changes the framing after construction.
 */
#include "tools/devsim/line_framing.h"

#include <algorithm>

#include "tools/devsim/bytes.h"

namespace isp::devsim {

using namespace bits;

namespace {

// Data beyond 255 bytes is cut off, because the length is a '0' and just two hex digits. The two
// bytes 0x4F 0x4B give the digits "0024F4B", and the check covers these characters, not the bytes
// behind them.
std::string AsciiHexFrame(std::string_view data) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string digits;
  const std::size_t n = std::min<std::size_t>(data.size(), 255);
  digits += '0';
  digits += kHex[n >> 4];
  digits += kHex[n & 15];
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<std::uint8_t>(data[i]);
    digits += kHex[b >> 4];
    digits += kHex[b & 15];
  }
  std::uint8_t sum = 7;
  for (char ch : digits)
    sum = rotl8(u8(sum + static_cast<std::uint8_t>(ch)));
  // The explicit length keeps the leading NUL, at which a plain C string would end.
  std::string f("\0fl", 3);
  f += digits;
  f += kHex[sum >> 4];
  f += kHex[sum & 15];
  f += 'X';
  return f;
}

std::string BusFrame(std::uint16_t address, std::string_view data) {
  std::string f("\xFF\xFF", 2);
  f += static_cast<char>(u8(address >> 8));
  f += static_cast<char>(u8(address));
  // Counts the 0xFF, the status byte and the data, but not the check: three data bytes give 5.
  f += static_cast<char>(u8(static_cast<std::uint32_t>(data.size()) + 2u));
  f += '\xFF';
  f += '\0'; // the status byte the tool's receiver passes over
  f += data;
  std::uint16_t sum = 0x1357;
  // Starts behind the two sync bytes, as the check in bus() does.
  for (std::size_t i = 2; i < f.size(); ++i)
    sum = addRotate16(sum, static_cast<std::uint8_t>(f[i]));
  f += static_cast<char>(u8(sum >> 8));
  f += static_cast<char>(u8(sum));
  return f;
}

} // namespace

std::string LineFraming::wrap(std::string_view data) const {
  if (framing_ == Framing::AsciiHex) return AsciiHexFrame(data);
  if (framing_ == Framing::Bus) return BusFrame(busAddress_, data);
  return std::string(data);
}

std::optional<LineFraming::Frame> LineFraming::take(std::uint8_t b, bool& rejected) {
  // Reset on each call, so the caller never sees the verdict on an earlier frame.
  rejected = false;
  switch (framing_) {
  case Framing::AsciiHex: return asciiHex(b);
  case Framing::Envelope: return envelope(b);
  case Framing::Bus: return bus(b, rejected);
  case Framing::Plain:
  case Framing::Usb: break; // bytes as they are, or no serial line at all
  }
  return std::nullopt;
}

// "\0FLW", a length digit pair (after a zero), the data in hexadecimal, a check pair, "X".
std::optional<LineFraming::Frame> LineFraming::asciiHex(std::uint8_t b) {
  // The rest of a frame is printable, so a NUL can only be a new start; it also drops a frame that
  // was refused or never finished.
  if (b == 0x00) wire_.clear();
  wire_.push_back(static_cast<char>(b));
  // The longest frame has 10 + 2 * 255 = 520 characters, so this discards only input that can no
  // longer become one.
  if (wire_.size() > 600) wire_.clear();
  if (b != 'X' || wire_.size() < 10 || wire_.compare(0, 4, std::string("\0FLW", 4)) != 0)
    return std::nullopt;
  auto hex = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  auto pair = [&](std::size_t at) {
    const int hi = hex(wire_[at]), lo = hex(wire_[at + 1]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
  };
  const int len0 = hex(wire_[4]), len = pair(5);
  // The ten fixed characters are the header's four, the '0', two length digits, two check digits
  // and the 'X'. Two data bytes make 14, with data pairs at 7 and 9 and the check at 11.
  if (len0 != 0 || len < 0 || wire_.size() != 10u + 2u * static_cast<std::size_t>(len))
    return std::nullopt;
  std::uint8_t sum = 7;
  for (std::size_t i = 4; i < 7u + 2u * static_cast<std::size_t>(len); ++i)
    sum = rotl8(u8(sum + static_cast<std::uint8_t>(wire_[i])));
  // pair() gives -1 for a bad digit, which equals no sum, so a malformed check is refused here
  // too.
  if (pair(wire_.size() - 3) != sum) return std::nullopt;
  std::string data;
  for (int i = 0; i < len; ++i) {
    const int v = pair(7u + 2u * static_cast<std::size_t>(i));
    if (v < 0) return std::nullopt;
    data += static_cast<char>(v);
  }
  wire_.clear();
  return Frame{std::move(data), false};
}

// "ZQ", a two-byte length, the prefix byte, the data and a two-byte check.
std::optional<LineFraming::Frame> LineFraming::envelope(std::uint8_t b) {
  wire_.push_back(static_cast<char>(b));
  // Resynchronise on "ZQ".
  while (!wire_.empty() && wire_[0] != 'Z')
    wire_.erase(0, 1);
  // Only the 'Z' goes, since the byte after it may begin the real header: "ZZQ" shrinks to "Z" and
  // the Q then completes it.
  if (wire_.size() >= 2 && wire_[1] != 'Q') {
    wire_.erase(0, 1);
    return std::nullopt;
  }
  if (wire_.size() < 4) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(byteAt(wire_, 2)) << 8 | byteAt(wire_, 3);
  // The length counts the prefix, the data and the check, so 3 means no data and less is
  // impossible.
  if (n < 3) {
    wire_.clear();
    return std::nullopt;
  }
  if (wire_.size() < 4 + n) return std::nullopt;
  std::uint16_t sum = 0;
  for (std::size_t i = 4; i < 4 + n - 2; ++i)
    sum = addRotate16(sum, byteAt(wire_, i));
  sum = static_cast<std::uint16_t>(~sum);
  const std::uint16_t got =
      static_cast<std::uint16_t>(byteAt(wire_, 2 + n) << 8 | byteAt(wire_, 3 + n));
  // With n = 5 the prefix is at 4, the data at 5 and 6, and the check at 7 and 8.
  std::string data = wire_.substr(5, n - 3);
  const bool ok = got == sum && byteAt(wire_, 4) == envelopePrefix_;
  // Removed before the verdict, so a refused envelope does not stay in front of the next one.
  wire_.erase(0, 4 + n);
  if (!ok) return std::nullopt;
  return Frame{std::move(data), false};
}

// 0xFF 0xFF, the address, a length, 0xFF, the payload and a two-byte check; frames for other
// addresses pass by.
std::optional<LineFraming::Frame> LineFraming::bus(std::uint8_t b, bool& rejected) {
  wire_.push_back(static_cast<char>(b));
  // A third 0xFF means the sync pair starts one byte later, so the front slides along a run of
  // them. An address can therefore not have 0xFF as its high byte.
  while (wire_.size() >= 2 && (byteAt(wire_, 0) != 0xFF || byteAt(wire_, 1) != 0xFF ||
                               (wire_.size() >= 3 && byteAt(wire_, 2) == 0xFF)))
    wire_.erase(0, 1);
  // The 7 are two sync bytes, two address bytes, the length itself and two check bytes. One byte
  // arrives per call, so the sizes become equal exactly at the frame's end.
  if (wire_.size() < 7 || static_cast<std::size_t>(byteAt(wire_, 4)) + 7 != wire_.size()) {
    if (wire_.size() > 300) wire_.clear();
    return std::nullopt;
  }
  std::uint16_t sum = 0x1357;
  for (std::size_t i = 2; i + 2 < wire_.size(); ++i)
    sum = addRotate16(sum, byteAt(wire_, i));
  const std::uint16_t got = static_cast<std::uint16_t>(byteAt(wire_, wire_.size() - 2) << 8 |
                                                       byteAt(wire_, wire_.size() - 1));
  const std::uint16_t address =
      static_cast<std::uint16_t>(byteAt(wire_, 2) << 8 | byteAt(wire_, 3));
  const bool ok = got == sum && byteAt(wire_, 5) == 0xFF;
  std::string payload = wire_.substr(6, wire_.size() - 8);
  wire_.clear();
  // Judged before the address, so a damaged frame is reported whatever address it names, while a
  // good one for another device leaves rejected false.
  if (!ok) {
    rejected = true;
    return std::nullopt;
  }
  if (address != busAddress_ && address != kBusBroadcast) return std::nullopt;
  return Frame{std::move(payload), address == kBusBroadcast};
}

} // namespace isp::devsim
