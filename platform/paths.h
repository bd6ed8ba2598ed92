#pragma once
// Paths from and to the tool's text, which is UTF-8 on every system: on Windows the standard
// library would take a narrow string for the system's code page instead, and miss a folder
// named with letters beyond ASCII.
#include <filesystem>
#include <string>
#include <string_view>

namespace isp {

// Well-formed UTF-8: no stray or missing continuation bytes, no overlong forms, surrogates or
// code points beyond U+10FFFF.
inline bool IsUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t v = n == 1 ? c : c & (0x7Fu >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t >> 6) != 2) return false;
      v = v << 6 | (t & 0x3Fu);
    }
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kLeast[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Text that is no UTF-8 gives a path that names no file (its bytes as '?', which no Windows
// file name holds) rather than an exception from the conversion.
inline std::filesystem::path PathOf(std::string_view utf8) {
  std::u8string s(utf8.begin(), utf8.end());
  if (!IsUtf8(utf8))
    for (auto& c : s)
      if (static_cast<unsigned char>(c) >= 0x80) c = u8'?';
  return std::filesystem::path(s);
}

inline std::string TextOf(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

} // namespace isp
