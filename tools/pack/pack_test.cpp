#include "tools/pack/pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "package/catalogue.h"
#include "package/container.h"
#include "package/integrity.h"
#include "package/sample_image.h"
#include "platform/process.h"
#include "platform/system.h"

namespace isp::pack {
namespace {

namespace fs = std::filesystem;

class Pack : public ::testing::Test {
protected:
  // The directory carries the test's name, so tests of this fixture running at the same time in
  // separate processes do not share files. It is removed before use as well as after, because a
  // run that was killed leaves its files behind and the tests check which files exist.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("isp-pack-test-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Both streams are emptied first, so out and err hold the text of the latest command only. A
  // test must look at them before it calls run or sampleFile again.
  int run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    return isp::pack::Run(args, out, err);
  }
  // Makes an image through the tool's own sample command and returns its path. The check is an
  // EXPECT because an ASSERT returns without a value and cannot stand in a function that returns a
  // string; after a failure the test goes on with a path that may not exist.
  std::string sampleFile(const std::string& name, const std::string& format, int code) {
    EXPECT_EQ(run({"sample", path(name), "--format", format, "--code", std::to_string(code),
                   "--description", "Pack test " + std::to_string(code)}),
              0)
        << err.str();
    return path(name);
  }

  // A stand-in for the isp executable: it carries the front ends' exit line text.
  std::string fakeIsp() {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a command reads it. It holds 5000 filler bytes and the 15 of the text, 5015 in all.
    std::ofstream(path("exe"), std::ios::binary) << std::string(5000, 'x') << "isp: exit code ";
    return path("exe");
  }

  fs::path dir_;
  std::ostringstream out, err;
};

TEST_F(Pack, AppendsSamplesAndListsThem) {
  fakeIsp();
  const auto a = sampleFile("a.bin", "0x8867", 261);
  // The format is given here without "0x" and is still read as hexadecimal: the listing below
  // shows 0x2147.
  const auto b = sampleFile("b.bin", "2147", 30);
  ASSERT_EQ(run({"append", path("exe"), path("out"), a, b}), 0) << err.str();
  const auto file = *ReadWholeFile(path("out"));
  EXPECT_GE(file.size(), kPackageSearchStart);
  const auto listed = ListPackages(file);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].code, 261);
  // A package is four bytes longer than its image: 0x8867 + 4 = 0x886B.
  EXPECT_EQ(listed[0].packageLength, 0x886Bu);
  EXPECT_TRUE(listed[0].intact);
  EXPECT_EQ(listed[1].code, 30);
  EXPECT_EQ(DescribePackage(listed[1]),
            " 2: image format 0x2147, code 30, v1.00 2026-01-15 Pack test 30");
  ASSERT_EQ(run({"list", path("out")}), 0);
  EXPECT_NE(out.str().find(" 1: image format 0x8867, code 261"), std::string::npos);

  // One flipped bit inside the data of package 2 must be enough for the checks to reject it.
  // Package numbers start at 1 while the list is indexed from 0, so package 2 is element 1.
  auto damaged = file;
  damaged[FindPackage(file, 2)->dataOffset + 100] ^= 0x10;
  EXPECT_FALSE(ListPackages(damaged)[1].intact);
  EXPECT_NE(DescribePackage(ListPackages(damaged)[1]).find("DAMAGED"), std::string::npos);
}

TEST_F(Pack, RefusesAnImageOfNoFormatAndWritesNothing) {
  fakeIsp();
  const auto good = sampleFile("good.bin", "0x2147", 30);
  // One byte longer than the 0x2147 image beside it, and all zero. It comes second on the command
  // line, so a good image ahead of it must not lead to a partly written output.
  std::ofstream(path("bad.bin"), std::ios::binary) << std::string(0x2148, '\0');
  EXPECT_EQ(run({"append", path("exe"), path("out"), good, path("bad.bin")}), 1);
  EXPECT_NE(err.str().find("bad.bin"), std::string::npos);
  EXPECT_FALSE(fs::exists(path("out")));
  EXPECT_EQ(run({"payload", path("bad.bin"), path("payload")}), 1);
  EXPECT_FALSE(fs::exists(path("payload")));
  // Only the three inputs: no output, no temporary file left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

TEST_F(Pack, AppendRefusesWhatIsNoIspExecutableAndWarnsOnTheSameImageTwice) {
  const auto a = sampleFile("a.bin", "0x2147", 30);
  const auto b = sampleFile("b.bin", "0x2147", 31);
  // The first is a genuine image and the second plain text. Neither contains the exit line text
  // that fakeIsp writes.
  for (const std::string other : {"a.bin", "notes.txt"}) {
    std::ofstream(path("notes.txt")) << "firmware notes\n";
    err.str("");
    EXPECT_EQ(run({"append", path(other), path("out"), a}), 1);
    EXPECT_NE(err.str().find(path(other) + " is not an isp executable"), std::string::npos)
        << err.str();
    EXPECT_FALSE(fs::exists(path("out")));
  }
  fakeIsp();
  err.str("");
  ASSERT_EQ(run({"append", path("exe"), path("out"), a, b}), 0) << err.str();
  EXPECT_EQ(err.str(), "");
  // Packing onto a packed executable counts what it already carries.
  ASSERT_EQ(run({"append", path("out"), path("out2"), b}), 0) << err.str();
  EXPECT_NE(err.str().find("warning: packages 2 and 3 carry the same image (code 31,"),
            std::string::npos)
      << err.str();
  EXPECT_TRUE(fs::exists(path("out2")));
}

// What an executable already carries: damage refuses the whole append, packages without our
// record are named, and the result says which are sealed.
TEST_F(Pack, AppendSaysWhatTheExecutableCarriesAlready) {
  fakeIsp();
  const auto a = sampleFile("a.bin", "0x2147", 30);
  const auto b = sampleFile("b.bin", "0x2147", 31);
  // An executable whose packages a packer without records made.
  auto legacy = *ReadWholeFile(path("exe"));
  legacy.resize(kPackageSearchStart, 0);
  for (const auto& image : {*ReadWholeFile(a), *ReadWholeFile(b)}) {
    const auto p = BuildPackage(image);
    legacy.insert(legacy.end(), p.begin(), p.end() - static_cast<std::ptrdiff_t>(kRecordSize));
  }
  std::ofstream(path("legacy"), std::ios::binary)
      .write(reinterpret_cast<const char*>(legacy.data()),
             static_cast<std::streamsize>(legacy.size()));
  const auto c = sampleFile("c.bin", "0x2147", 32);
  ASSERT_EQ(run({"append", path("legacy"), path("out"), c}), 0) << err.str();
  EXPECT_NE(err.str().find("warning: " + path("legacy") +
                           ": packages 1, 2 carry no SHA-256 integrity record"),
            std::string::npos)
      << err.str();
  EXPECT_NE(out.str().find(" 1: image format 0x2147, code 30, v1.00 2026-01-15 Pack test 30 "
                           "(check value only)\n"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find(" 3: image format 0x2147, code 32, v1.00 2026-01-15 Pack test 32\n"),
            std::string::npos)
      << out.str();

  auto damaged = legacy;
  damaged[FindPackage(legacy, 2)->dataOffset + 7] ^= 0x01;
  std::ofstream(path("damaged"), std::ios::binary)
      .write(reinterpret_cast<const char*>(damaged.data()),
             static_cast<std::streamsize>(damaged.size()));
  EXPECT_EQ(run({"append", path("damaged"), path("out2"), c}), 1);
  EXPECT_NE(err.str().find("its package 2 is damaged"), std::string::npos) << err.str();
  EXPECT_FALSE(fs::exists(path("out2")));
}

TEST_F(Pack, VersionIsShown) {
  for (const std::string opt : {"--version", "-V"}) {
    out.str("");
    EXPECT_EQ(run({opt}), 0);
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(out.str().rfind("isp-pack ", 0), 0u) << out.str();
  }
}

// --help wherever it stands prints the help and writes nothing; it is never a file's name.
TEST_F(Pack, HelpAnywhereWritesNothing) {
  const fs::path was = fs::current_path();
  fs::current_path(dir_); // where a file named by a relative word would land
  for (const std::vector<std::string>& c : {std::vector<std::string>{"--help"},
                                            {"sample", "--help"},
                                            {"sample", "s", "--help"},
                                            {"append", "-h", "x", "y"},
                                            {"list", "--help"},
                                            {"sample", "s", "--code", "3", "-h"}}) {
    out.str("");
    EXPECT_EQ(run(c), 0) << ::testing::PrintToString(c);
    EXPECT_EQ(out.str().rfind("usage: isp-pack", 0), 0u) << out.str();
  }
  EXPECT_TRUE(fs::is_empty(dir_)) << "a file was written";
  fs::current_path(was);
}

TEST_F(Pack, PayloadIsTheScrambledImageWithItsChecks) {
  const auto img = sampleFile("cell.bin", "0x8000", 100);
  ASSERT_EQ(run({"payload", img, path("cellfw")}), 0) << err.str();
  const auto payload = *ReadWholeFile(path("cellfw"));
  ASSERT_EQ(payload.size(), 0x8004u + kRecordSize);
  std::vector<std::uint8_t> plain(0x8000);
  const std::span<const std::uint8_t> all(payload);
  EXPECT_TRUE(OpenSealedPackage(all.first(0x8004), all.subspan(0x8004), plain.data()));
  EXPECT_EQ(plain, *ReadWholeFile(img));
}

TEST_F(Pack, WrongCommandLinesAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"append", "only-one"},
      {"sample", path("s"), "--format", "0x1234"},
      {"sample", path("s"), "--kind", "7"},
      {"sample", path("s"), "--kind", "3", "--code", "300"},
      {"sample", path("s"), "--version", "1.2"},
      {"sample", path("s"), "--colour", "red"},
      {"sample", path("s"), "--code"},
      {"sample", path("s"), "--options", "00112233"},
      {"list"},
      // An option a command does not know is refused, never taken for a file.
      {"sample", "--out", path("s")},
      {"sample", path("s"), "--kind=3"},
      {"append", "--force", path("s"), path("t")},
      {"list", "-x"},
      {"payload", path("s"), "--fast"},
      {"--frobnicate"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c), 2) << (c.empty() ? "" : c[0]) << " " << (c.size() > 2 ? c[2] : "");
    EXPECT_NE(err.str().find("usage"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(path("s")));
}

TEST_F(Pack, SampleOptionsReachTheImage) {
  ASSERT_EQ(
      run({"sample", path("s"), "--format", "0x21887", "--kind", "6", "--code", "262", "--version",
           "3.01.002", "--date", "2024-02-29", "--language", "7", "--options", "0102030405060A"}),
      0)
      << err.str();
  const auto img = *ReadWholeFile(path("s"));
  ASSERT_EQ(img.size(), 0x21887u);
  // The end of this image is laid out back to back: the 64-byte version block at 0x21840 reaches
  // up to 0x21880, and the seven option bytes fill 0x21880 to 0x21886, the last byte of a
  // 0x21887-byte image.
  EXPECT_EQ(img[0x21880], 0x01);
  EXPECT_EQ(img[0x21886], 0x0A);
  const auto v = ParseVersionBlock(std::span<const std::uint8_t, 64>(img.data() + 0x21840, 64));
  EXPECT_EQ(v.code, 262);
  EXPECT_EQ(v.language, 7);
  EXPECT_EQ(DisplayVersion(v.versionText), " v3.01.002 2024-02-29");
  // The block-value table holds what the boot loader computes for each block.
  const auto* t = BlockValueTableOf(0x21887);
  ASSERT_NE(t, nullptr);
  // Blocks are 128 bytes, and the hash also takes the block's offset: block 20 starts at 2560. Its
  // entry lies 4 * 20 = 80 bytes into the table, stored with the low byte first.
  for (std::uint32_t n : {0u, 20u, 1039u}) {
    const std::uint32_t h =
        BlockHash(std::span<const std::uint8_t, 128>(img.data() + 128 * n, 128), 128 * n);
    const std::uint8_t* e = img.data() + t->at + 4 * n;
    EXPECT_EQ(static_cast<std::uint32_t>(e[0] | e[1] << 8 | e[2] << 16 | e[3] << 24), h) << n;
  }
}

// The marker is built at run time: were it a literal in our executables, the search would take
// our own code for a package and load nothing.
TEST(OwnExecutables, HoldNoPackageMarker) {
  const char* bin = std::getenv("ISP_BINARY_DIR");
  ASSERT_NE(bin, nullptr) << "ISP_BINARY_DIR is set by CTest";
  const auto m = PackageMarker();
  for (const char* exe : {"/cli/isp", "/tools/pack/isp-pack", "/gui/isp-gui"}) {
    const std::string name = std::string(bin) + exe + ISP_EXE_SUFFIX;
    // The window is built only where Qt is.
    if (std::string_view(exe) == "/gui/isp-gui" && !fs::exists(name)) continue;
    const auto file = ReadWholeFile(name);
    ASSERT_TRUE(file) << exe << " is built before these tests";
    EXPECT_EQ(std::search(file->begin(), file->end(), m.begin(), m.end()), file->end()) << exe;
    EXPECT_FALSE(FindPackage(*file, 1)) << exe;
    // Nor anything like a damaged package header, which start-up would name.
    EXPECT_TRUE(FindDamagedHeaders(*file).empty()) << exe;
  }
}

// What the program writes on its standard output (line ends as on Linux), and its exit status.
std::string capture(const std::string& program, const std::vector<std::string>& args, int& status) {
  std::string text;
  const auto child = StartChild(program, args);
  if (!child) {
    status = -1;
    return text;
  }
  char buf[512];
  for (std::ptrdiff_t n = 0; (n = child->output().read(buf, sizeof buf)) >= 0;) {
    if (n == 0) {
      const WaitHandle h = child->output().waitHandle();
      WaitForInput({&h, 1}, 100);
    }
    for (std::ptrdiff_t i = 0; i < n; ++i)
      if (buf[i] != '\r') text += buf[i];
  }
  status = child->wait().value_or(-1);
  return text;
}

// The whole path: sample images, isp-pack on the built isp, and the packed isp listing them.
TEST_F(Pack, PackedIspListsExactlyItsPrograms) {
  const char* bin = std::getenv("ISP_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  const std::string isp = std::string(bin) + "/cli/isp" + ISP_EXE_SUFFIX;
  const std::string packTool = std::string(bin) + "/tools/pack/isp-pack" + ISP_EXE_SUFFIX;
  const std::string packed = path(std::string("isp") + ISP_EXE_SUFFIX);
  ASSERT_TRUE(fs::exists(isp));
  int status = 0;
  const std::vector<std::pair<std::string, int>> programs = {
      {"0x8867", 30}, {"0x21887", 262}, {"0x73C0", 2}};
  std::vector<std::string> append{"append", isp, packed};
  for (const auto& [format, code] : programs) {
    const std::string f = path(std::to_string(code) + ".bin");
    capture(packTool, {"sample", f, "--format", format, "--code", std::to_string(code)}, status);
    ASSERT_EQ(status, 0);
    append.push_back(f);
  }
  capture(packTool, append, status);
  ASSERT_EQ(status, 0);
  const std::string listing = capture(packed, {"--list"}, status);
  EXPECT_EQ(status, 0) << listing;
  std::istringstream lines(listing);
  std::vector<std::string> numbered;
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 3 && line[2] == ':') numbered.push_back(line);
  ASSERT_EQ(numbered.size(), programs.size()) << listing;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const std::string name = DeviceTypeName(static_cast<std::uint16_t>(programs[i].second)).str();
    EXPECT_EQ(numbered[i].substr(0, 4 + name.size()), " " + std::to_string(i + 1) + ": " + name);
  }
  capture(isp, {"--list"}, status);
  EXPECT_EQ(status, 1); // the bare executable carries nothing
}

} // namespace
} // namespace isp::pack
