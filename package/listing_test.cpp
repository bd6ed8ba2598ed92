// Damaged packages named by their place and their fault, as start-up and --list report them.
#include "package/listing.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "package/container.h"
#include "package/opened_packages.h"
#include "package/sample_image.h"

namespace isp {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

// Images differ only in code and seed, so all three packages have the same length.
Bytes Sample(std::uint16_t code, std::uint32_t seed) {
  SampleImageSpec spec;
  spec.imageLength = 0x1947;
  spec.kind = 3;
  spec.code = code;
  spec.version = "2.00";
  spec.seed = seed;
  return MakeSampleImage(spec);
}

// Builds a file of three intact packages in memory. A test damages the bytes in file and then
// calls Scan, which writes them to disk and examines them.
class DamagedPackages : public ::testing::Test {
protected:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel from sharing a file.
    path = fs::temp_directory_path() /
           ("isp-listing-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    const Bytes exe(64, 0x90);
    const std::vector<Bytes> images{Sample(1, 1), Sample(5, 2), Sample(9, 3)};
    file = AppendPackages(exe, images);
    // The places are recorded while the file is intact, so they stay usable after a test has
    // spoiled a length.
    for (unsigned n = 1; n <= 3; ++n)
      at.push_back(*FindPackage(std::span<const std::uint8_t>(file), n));
  }
  void TearDown() override { fs::remove(path); }
  std::vector<DamagedPackage> Scan() {
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before the scan reads them.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    const auto damaged = FindDamagedPackages(path.string());
    // Start-up's check, with the packages already opened, names the same.
    const ExecutableBytes executable(file);
    // Opening the packages first sends the scan through its other branch, which takes the stored
    // ok flag instead of checking the integrity record.
    const OpenedPackages opened(executable, 2);
    const auto atStartUp = FindDamagedPackages(executable, &opened);
    EXPECT_EQ(atStartUp.size(), damaged.size());
    // EXPECT_EQ does not stop on a mismatch, so the loop is bounded by the shorter list.
    for (std::size_t i = 0; i < std::min(atStartUp.size(), damaged.size()); ++i) {
      EXPECT_EQ(atStartUp[i].number, damaged[i].number);
      EXPECT_EQ(atStartUp[i].offset, damaged[i].offset);
      EXPECT_EQ(atStartUp[i].cause, damaged[i].cause);
      EXPECT_EQ(atStartUp[i].othersFollow, damaged[i].othersFollow);
    }
    return damaged;
  }
  std::uint64_t MarkerOf(unsigned n) const { return at[n - 1].dataOffset - 4 - kMarkerSize; }

  fs::path path;
  Bytes file;
  std::vector<PackageLocation> at;
};

TEST_F(DamagedPackages, IntactPackagesAreNotNamed) { EXPECT_TRUE(Scan().empty()); }

TEST_F(DamagedPackages, EachFaultNamedWithItsOffset) {
  // Package 1: a flipped image byte; package 2: its integrity record; package 3: a length of no
  // image format.
  file[at[0].dataOffset + 100] ^= 0x01;
  // The integrity record starts right behind the packageLength bytes, so this changes its byte 6
  // and leaves the image and check value whole.
  file[at[1].dataOffset + at[1].packageLength + 6] ^= 0x40;
  // The length's low byte lies 4 bytes before the data; one more gives a length that matches no
  // format but still fits in the file.
  file[at[2].dataOffset - 4] += 1;
  const auto damaged = Scan();
  ASSERT_EQ(damaged.size(), 3u);
  EXPECT_EQ(damaged[0].number, 1u);
  EXPECT_EQ(damaged[0].offset, MarkerOf(1));
  EXPECT_THAT(damaged[0].cause, HasSubstr("check value"));
  EXPECT_TRUE(damaged[0].othersFollow);
  EXPECT_EQ(damaged[1].offset, MarkerOf(2));
  EXPECT_THAT(damaged[1].cause, HasSubstr("integrity record"));
  EXPECT_THAT(damaged[2].cause, HasSubstr("no image format"));
  // Package 3 is the last one, so no later step of the walk sets its flag.
  EXPECT_FALSE(damaged[2].othersFollow);

  std::ostringstream err;
  DescribeDamagedPackages(damaged, err);
  char offset[32];
  std::snprintf(offset, sizeof offset, "0x%llx", static_cast<unsigned long long>(MarkerOf(1)));
  EXPECT_THAT(err.str(), HasSubstr(std::string("package 1 at offset ") + offset + " is damaged"));
  // Reading stops at the first package that does not load: what came after is said once.
  EXPECT_THAT(err.str(), HasSubstr("The packages after it were not read."));
  // Equal first and last positions mean the sentence occurs exactly once, although three packages
  // are damaged.
  EXPECT_EQ(err.str().find("were not read"), err.str().rfind("were not read"));
}

TEST_F(DamagedPackages, CutShortPackageEndsTheSearch) {
  // Leaves 50 bytes of package 2 and nothing of package 3, so only package 2 can be named.
  file.resize(at[1].dataOffset + 50);
  const auto damaged = Scan();
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0].number, 2u);
  EXPECT_TRUE(damaged[0].searchEnds);
  EXPECT_THAT(damaged[0].cause, HasSubstr("runs past the end of the file"));
  std::ostringstream err;
  DescribeDamagedPackages(damaged, err);
  EXPECT_THAT(err.str(), HasSubstr("cannot be found"));
}

TEST_F(DamagedPackages, LengthOfNoFormatPastTheEndStopsTheWalk) {
  // This is the length's highest byte, so the claim becomes at least 0x7F000000 bytes.
  file[at[2].dataOffset - 1] = 0x7F; // package 3 claims about 2 GB
  const auto damaged = Scan();
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0].number, 3u);
  // The format is tested before the end of the file, so this cause wins although both apply.
  EXPECT_THAT(damaged[0].cause, HasSubstr("no image format"));
}

TEST_F(DamagedPackages, ListingNamesThemToo) {
  file[at[1].dataOffset + 10] ^= 0x80;
  // Called to write the damaged file for ListPrograms; its result is not needed.
  Scan();
  std::ostringstream out, err;
  EXPECT_EQ(ListPrograms(path.string(), {}, out, err), 0); // package 1 still loads
  EXPECT_THAT(err.str(), HasSubstr("package 2 at offset"));
  EXPECT_THAT(err.str(), HasSubstr("check value"));
}

} // namespace
} // namespace isp
