#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ui.h"

namespace isp {

// A byte string of at most 255 bytes, the one text type of the tool: every text, message and
// frame it builds is cut at 255 bytes, so nothing grows past what the devices' length bytes can
// carry.
class Text {
public:
  static constexpr std::size_t kMax = 255;

  Text() = default;
  Text(std::string_view s) : s_(s.substr(0, kMax)) {}       // NOLINT: implicit by design
  Text(const char* s) : Text(std::string_view(s)) {}        // NOLINT
  Text(const std::string& s) : Text(std::string_view(s)) {} // NOLINT
  operator std::string_view() const { return s_; }          // NOLINT

  std::size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  bool full() const { return s_.size() >= kMax; }
  const std::string& str() const { return s_; }
  std::string_view view() const { return s_; }
  const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(s_.data()); }
  std::uint8_t at(std::size_t i) const { return static_cast<std::uint8_t>(s_[i]); }
  char operator[](std::size_t i) const { return s_[i]; }
  void set(std::size_t i, std::uint8_t b) { s_[i] = static_cast<char>(b); }

  // Appending past 255 bytes drops the excess.
  Text& push(std::uint8_t b) {
    if (s_.size() < kMax) s_.push_back(static_cast<char>(b));
    return *this;
  }
  Text& operator+=(std::string_view s) {
    s_.append(s.substr(0, kMax - s_.size()));
    return *this;
  }
  Text& operator+=(char c) { return push(static_cast<std::uint8_t>(c)); }
  friend Text operator+(Text a, std::string_view b) { return a += b; }
  friend Text operator+(Text a, char c) { return a += c; }
  friend bool operator==(const Text& a, std::string_view b) { return a.s_ == b; }

  Text substr(std::size_t pos, std::size_t n = kMax) const {
    return pos >= s_.size() ? Text() : Text(std::string_view(s_).substr(pos, n));
  }
  void resize(std::size_t n, char fill = ' ') { s_.resize(n > kMax ? kMax : n, fill); }
  // Room for n bytes (at most 255) without growing step by step.
  void reserve(std::size_t n) { s_.reserve(n > kMax ? kMax : n); }
  void clear() { s_.clear(); } // keeps what was reserved

private:
  std::string s_;
};

// Wrapping arithmetic for checksums, rolling states and counters that are meant to wrap.
inline void AddWrap8(std::uint8_t& v, std::uint32_t x) { v = static_cast<std::uint8_t>(v + x); }
inline void SubWrap8(std::uint8_t& v, std::uint32_t x) { v = static_cast<std::uint8_t>(v - x); }
inline void AddWrap16(std::uint16_t& v, std::uint32_t x) { v = static_cast<std::uint16_t>(v + x); }
inline void SubWrap16(std::uint16_t& v, std::uint32_t x) { v = static_cast<std::uint16_t>(v - x); }
inline void AddWrap32(std::uint32_t& v, std::uint32_t x) { v += x; }
inline void SubWrap32(std::uint32_t& v, std::uint32_t x) { v -= x; }
// The one addition that must not wrap; overflow is a programming error.
void AddChecked32(std::int32_t& v, std::int32_t x);

inline std::uint8_t Rotl8(std::uint8_t v, unsigned n) {
  n &= 7u;
  return n == 0 ? v : static_cast<std::uint8_t>((v << n) | (v >> (8u - n)));
}
inline std::uint16_t Rotl16(std::uint16_t v, unsigned n) {
  n &= 15u;
  return n == 0 ? v : static_cast<std::uint16_t>((v << n) | (v >> (16u - n)));
}
inline std::uint32_t Rotl32(std::uint32_t v, unsigned n) {
  n &= 31u;
  return n == 0 ? v : (v << n) | (v >> (32u - n));
}

// One step of the two-byte running checksum (link frames, option register replies, image
// fingerprints); only the start values differ between its uses.
inline void PairChecksumStep(std::uint8_t& first, std::uint8_t& second, std::uint8_t b) {
  first = static_cast<std::uint8_t>(Rotl8(first, 1) + b + 9);
  second = Rotl8(static_cast<std::uint8_t>((second + 0x5Bu) ^ b), 1);
}

// Decimal text right-aligned with spaces to at least width; longer numbers are not cut.
Text IntToStrWidth(std::int32_t value, int width);
// Exactly n upper-case hexadecimal digits from the low 4*n bits.
Text HexText(std::uint32_t value, int digits);
// a..z to A..Z; every other byte unchanged.
Text UpperText(const Text& t);

// Yes/No question with an automatic-Yes counter (one per question). Kinds: 0 information (OK),
// 1 confirmation Yes/No, 2 warning Yes/No, 3 confirmation Yes/No/Yes to All, 4 warning with
// Yes to All; any other kind is an information box. A Yes to kinds 1 and 2 answers the next 3
// identical questions by itself; Yes to All the next 130.
bool Confirm(UserInterface& ui, const Text& message, int kind, int& yesCounter);

} // namespace isp
