#pragma once
// Paths from and to the tool's text, which is UTF-8 on every system: on Windows the standard
// library would take a narrow string for the system's code page instead, and miss a folder
// named with letters beyond ASCII.
#include <filesystem>
#include <string>
#include <string_view>

namespace isp {

inline std::filesystem::path PathOf(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string TextOf(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

} // namespace isp
