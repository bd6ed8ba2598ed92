#pragma once
// Byte helpers of the device side: wrapping steps and the running checksums its firmware uses.
#include <cstdint>
#include <string>

namespace isp::devsim::bits {

inline std::uint8_t u8(std::uint32_t v) { return static_cast<std::uint8_t>(v & 0xFFu); }
inline std::uint8_t inv(std::uint8_t v) { return static_cast<std::uint8_t>(0xFFu ^ v); }
inline std::uint8_t rotl8(std::uint8_t v) {
  return u8(static_cast<std::uint32_t>(v << 1 | v >> 7));
}
inline std::uint32_t rotl32(std::uint32_t v, unsigned n) { return v << n | v >> (32u - n); }
inline std::uint8_t byteAt(const std::string& s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

// The two-byte running checksum of command frames and block checks.
struct Pair {
  std::uint8_t first, second;
  void step(std::uint8_t b) {
    first = u8(rotl8(first) + b + 9u);
    second = rotl8(u8((second + 0x5Bu) ^ b));
  }
};

inline std::uint16_t addRotate16(std::uint16_t sum, std::uint8_t b) {
  const auto v = static_cast<std::uint16_t>(sum + b);
  return static_cast<std::uint16_t>(v << 1 | v >> 15);
}

} // namespace isp::devsim::bits
