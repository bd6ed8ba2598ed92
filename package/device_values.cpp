/*
 * Derives check bytes and command answers from small inputs with fixed constants. The functions
 * share no state, so equal inputs give equal results, and reordering the steps inside a loop would
 * change them.
 */
#include "package/device_values.h"

#include "package/ispstd.h"

namespace isp::values {

std::uint8_t family7CheckByte(std::string_view bytes) {
  std::uint8_t c = 0x5A;
  for (char ch : bytes) {
    c = Rotl8(c, 1);
    AddWrap8(c, static_cast<std::uint8_t>(ch));
  }
  return c;
}

std::array<std::uint8_t, 8> challengeAnswer(std::array<std::uint8_t, 8> x) {
  std::uint8_t k = 0xA7;
  for (int pass = 0; pass < 9; ++pass) {
    for (unsigned j = 0; j < 8; ++j) {
      std::uint8_t v = static_cast<std::uint8_t>((x[j] << 4) | (x[j] >> 4));
      AddWrap8(v, k);
      v = Rotl8(v, 1 + j % 3);
      x[j] = v;
      // k takes in each output byte and carries into the next pass, so a change in one byte of x
      // reaches the bytes handled after it and, from the second pass on, the earlier positions
      // too.
      k = static_cast<std::uint8_t>(k ^ v);
      AddWrap8(k, 0x3D);
    }
  }
  return x;
}

std::array<std::uint8_t, 4> regionCommandValue(std::uint32_t key) {
  std::uint32_t v = key;
  for (std::uint32_t i = 0; i < 60; ++i) {
    v = Rotl32(v, 5) ^ 0xA5A5A5A5u;
    v += 0x01000193u * (i + 1);
  }
  // Highest byte first: 0x01020304 is returned as 01 02 03 04.
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::uint8_t unlockCheckByte(std::uint32_t format, const std::uint8_t (&random7)[7]) {
  std::uint8_t c = format == 0x8000u ? 0x3C : 0xC3;
  for (std::uint8_t b : random7)
    SubWrap8(c, b);
  return c;
}

std::uint32_t serialCheckTransform(std::uint32_t v) {
  for (std::uint32_t i = 0; i < 39; ++i) {
    v = Rotl32(v, 3);
    v ^= 0x5EC7A11Du;
    v += i;
  }
  return v;
}

} // namespace isp::values
