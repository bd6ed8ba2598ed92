/*
 * Checks the service-mode rule against real files in a temporary folder, plus one known digest.
 * The fixture's digest comes from the same sha256 that the check uses, so a wrong hash could agree
 * with itself; the separate known-answer test ties it to the standard.
 */
#include "shell/service_mode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace isp {
namespace {

namespace fs = std::filesystem;

class ServiceModeTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The test's name in the path keeps tests running in parallel off each other's marker.
    dir = fs::temp_directory_path() /
          ("isp-service-" +
           std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(dir);
    marker = (dir / "marker").string();
  }
  void TearDown() override { fs::remove_all(dir); }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the check reads it. Opening truncates the previous case, and binary mode keeps CR LF as given.
  void write(std::string_view content) { std::ofstream(marker, std::ios::binary) << content; }

  fs::path dir;
  std::string marker;
  std::optional<Sha256Digest> digest = sha256("A1B2C3D");
};

TEST(Sha256, KnownAnswer) {
  const Sha256Digest d = sha256("abc");
  EXPECT_EQ(d[0], 0xBA);
  EXPECT_EQ(d[1], 0x78);
  EXPECT_EQ(d[31], 0xAD);
}

TEST_F(ServiceModeTest, OnlyTheRightCodeWithCrLfSwitchesItOn) {
  struct Case {
    std::string content;
    bool on;
  };
  const Case cases[] = {
      {"A1B2C3D\r\n", true},      {"A1B2C3D\n", false}, // LF alone: 8 bytes
      {"A1B2C3D\r\n\r\n", false},                       // right code, wrong size
      {"A1B2C3E\r\n", false},                           // wrong code
      {"a1b2c3d\r\n", false},                           // codes are case-sensitive
      {"A1B2C3D\n\r", false},     {"A1B2C3DXY", false}, {"", false},
  };
  for (const auto& c : cases) {
    write(c.content);
    EXPECT_EQ(serviceModeOn(marker, digest), c.on) << c.content;
  }
}

TEST_F(ServiceModeTest, EvaluatedAfreshAndOffWithoutFileOrDigest) {
  EXPECT_FALSE(serviceModeOn(marker, digest)); // missing
  write("A1B2C3D\r\n");
  EXPECT_TRUE(serviceModeOn(marker, digest));
  EXPECT_FALSE(serviceModeOn(marker, std::nullopt));
  EXPECT_FALSE(serviceModeOn("", digest));
  fs::remove(marker);
  EXPECT_FALSE(serviceModeOn(marker, digest));
  // Needs the marker removed first; a directory then fails the regular-file test before anything
  // is opened.
  fs::create_directory(marker); // a folder in its place
  EXPECT_FALSE(serviceModeOn(marker, digest));
  Settings s;
  s.serviceMarkerPath = (dir / "other").string();
  s.serviceCodeDigest = digest;
  std::ofstream(s.serviceMarkerPath, std::ios::binary) << "A1B2C3D\r\n";
  EXPECT_TRUE(serviceModeOn(s));
}

} // namespace
} // namespace isp
