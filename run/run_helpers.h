#pragma once
// Small helpers the phase files of the programming run share.
#include <cstdint>
#include <initializer_list>
#include <string>

#include "package/ispstd.h"

namespace isp::runhelp {

inline Text Bytes(std::initializer_list<std::uint8_t> bytes) {
  Text t;
  for (auto b : bytes)
    t.push(b);
  return t;
}

// A 16-bit word as two characters, low byte first.
inline std::string WordLowFirst(std::uint16_t w) {
  return {static_cast<char>(w & 0xFFu), static_cast<char>(w >> 8)};
}

} // namespace isp::runhelp
