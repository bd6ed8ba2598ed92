/*
 * Converts between serial numbers and the fixed-width hexadecimal lines that carry them, and reads
 * a serial number from decimal text or the last argument. ParseSerialRead checks only the shape of
 * an answer; whether the number is usable is decided later by SerialRead::valid().
 */
#include "run/serial_number.h"

#include "package/ispstd.h"

namespace isp {

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::uint32_t> HexField(std::string_view s) {
  std::uint32_t v = 0;
  for (char c : s) {
    const int d = Hex(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

} // namespace

std::optional<SerialRead> ParseSerialRead(std::string_view a) {
  if (a.size() != 23 || a[0] != '#' || a[1] != '+' || a[22] != '\r') return std::nullopt;
  const auto serial = HexField(a.substr(2, 6));
  const auto complement = HexField(a.substr(8, 6));
  const auto check = HexField(a.substr(14, 8));
  if (!serial || !complement || !check) return std::nullopt;
  return SerialRead{*serial, *complement, *check};
}

std::string SerialWriteCommand(std::uint32_t serial, std::uint32_t transformedCheck) {
  // For a serial in range the inverted value has its top eight bits set, so this relies on HexText
  // keeping six digits: serial 1 gives 000001, then FFFFFE.
  return "#!" + HexText(serial, 6).str() + HexText(~serial, 6).str() +
         HexText(transformedCheck, 8).str() + "\r";
}

std::optional<std::uint32_t> ParseSerialInput(std::string_view text) {
  // Seven characters, leading zeros included, reach at most 9999999, so the sum below cannot
  // overflow 32 bits.
  if (text.empty() || text.size() > 7) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v < 1 || v > kSerialMax) return std::nullopt;
  return v;
}

SerialNumberRequest ParseSerialNumberRequest(const std::vector<std::string>& args) {
  SerialNumberRequest r;
  if (args.empty()) return r;
  const std::string& last = args.back();
  if (last == "SetSN") {
    r.ask = true;
  } else if (last.rfind("SetSN=", 0) == 0) {
    // A rejected number becomes 0, which any() treats as no request.
    r.value = ParseSerialInput(std::string_view(last).substr(6)).value_or(0);
  }
  return r;
}

} // namespace isp
