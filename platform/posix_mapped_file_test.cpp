#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mapped_file.h"

namespace isp {
namespace {

std::string TempFile(const std::vector<std::uint8_t>& bytes) {
  const auto path =
      (std::filesystem::temp_directory_path() / ("isp-mapped-" + std::to_string(getpid()) + ".bin"))
          .string();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

TEST(MappedFile, HoldsTheFileAndNothingForWhatIsNoFile) {
  std::vector<std::uint8_t> bytes(10'000);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7);
  const auto path = TempFile(bytes);
  const auto mapped = MapWholeFile(path);
  ASSERT_NE(mapped, nullptr);
  EXPECT_TRUE(
      std::equal(bytes.begin(), bytes.end(), mapped->bytes().begin(), mapped->bytes().end()));
  EXPECT_FALSE(mapped->cutShort());
  std::filesystem::remove(path);

  const auto empty = TempFile({});
  ASSERT_NE(MapWholeFile(empty), nullptr);
  EXPECT_TRUE(MapWholeFile(empty)->bytes().empty());
  std::filesystem::remove(empty);
  EXPECT_EQ(MapWholeFile(path), nullptr);
  EXPECT_EQ(MapWholeFile(std::filesystem::temp_directory_path().string()), nullptr);
}

// Another program cutting the file short while it is mapped must not end the process: the
// bytes past the cut read as zeros, and the mapping says it was cut.
TEST(MappedFile, FileCutShortUnderTheMappingReadsAsZeros) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::vector<std::uint8_t> bytes(4 * page + 100, 0x5A);
  const auto path = TempFile(bytes);
  const auto mapped = MapWholeFile(path);
  ASSERT_NE(mapped, nullptr);
  std::filesystem::resize_file(path, page + 10);
  const auto view = mapped->bytes();
  ASSERT_EQ(view.size(), bytes.size());
  std::size_t sum = 0;
  for (const std::uint8_t b : view.subspan(2 * page))
    sum += b;
  EXPECT_EQ(sum, 0u);
  EXPECT_EQ(view[0], 0x5A);
  EXPECT_TRUE(mapped->cutShort());
  std::filesystem::remove(path);
}

} // namespace
} // namespace isp
