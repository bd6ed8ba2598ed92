#pragma once
// The serial number some devices keep: its 23-character read answer and its write command.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace isp {

inline constexpr std::uint32_t kSerialMax = 1048575;

struct SerialRead {
  std::uint32_t serial = 0;     // 24 bits as read
  std::uint32_t complement = 0; // 24 bits as read
  std::uint32_t check = 0;      // the serial check value
  // The complement matches and the number lies in 1..1048575.
  bool valid() const {
    return (serial ^ complement) == 0xFFFFFFu && serial >= 1 && serial <= kSerialMax;
  }
  // The decimal number, or "???" when it is not valid.
  std::string text() const { return valid() ? std::to_string(serial) : "???"; }
};

// "#", "+", 20 hexadecimal digits (serial, complement, check value) and CR: 23 characters.
std::optional<SerialRead> ParseSerialRead(std::string_view answer);
// "#!", the serial and its complement as 6 upper-case hex digits each, the transformed check
// value as 8, CR.
std::string SerialWriteCommand(std::uint32_t serial, std::uint32_t transformedCheck);
// What the last argument says about the serial number: nothing, ask for one ("SetSN"), or a
// given value 1..1048575 ("SetSN=n"). Anything else, a value out of range included, is nothing.
struct SerialNumberRequest {
  bool ask = false;
  std::uint32_t value = 0; // 0 when none given
  bool any() const { return ask || value != 0; }
};
SerialNumberRequest ParseSerialNumberRequest(const std::vector<std::string>& args);

// A decimal number 1..1048575 typed by the user; nothing for anything else.
std::optional<std::uint32_t> ParseSerialInput(std::string_view text);

} // namespace isp
