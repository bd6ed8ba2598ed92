#pragma once
// Files of the whole-run tests that start the real executables.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace isp::test {

// The build folder: ISP_BINARY_DIR, else the one above the folder of this test executable
// (build/cli).
inline std::filesystem::path BinaryDir() {
  if (const char* d = std::getenv("ISP_BINARY_DIR")) return std::filesystem::path(d);
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
}

inline std::vector<std::uint8_t> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline std::string ReadText(const std::filesystem::path& p) {
  const auto b = ReadFile(p);
  return std::string(b.begin(), b.end());
}

inline void WriteFile(const std::filesystem::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

} // namespace isp::test
