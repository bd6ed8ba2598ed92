#include "package/image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "package/listing.h"
#include "package/sample_image.h"
#include "testsupport/virtual.h"

namespace isp {
namespace {

std::vector<std::uint8_t> sample(std::uint16_t code, std::uint32_t length = 0x8867, int kind = 5,
                                 std::string version = "1.05", std::string date = "2025-06-01") {
  SampleImageSpec s;
  s.imageLength = length;
  s.kind = kind;
  s.code = code;
  s.version = std::move(version);
  s.date = std::move(date);
  s.description = "Sample " + std::to_string(code);
  s.seed = code + length;
  return MakeSampleImage(s);
}

// An executable with packages, written to a file of its own for each test.
class Loader : public ::testing::Test {
protected:
  // remove reports a missing file without throwing, so tests that never wrote one or deleted it
  // themselves pass through here too.
  void TearDown() override { std::filesystem::remove(path_); }

  void write(const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<std::uint8_t> build(const std::vector<std::vector<std::uint8_t>>& images) {
    // 3000 filler bytes come before the first package. The finished file is also returned, so a
    // test can damage a copy and write it back.
    auto bytes = AppendPackages(std::vector<std::uint8_t>(3000, 0x90), images);
    write(bytes);
    return bytes;
  }
  // Built afresh for each load, so changes a test makes to args count from the next load on.
  // service and resource are read through this when called.
  LoadEnvironment env() {
    LoadEnvironment e{ui, path_.string(), args};
    e.serviceMode = [this] { return service; };
    e.resource = [this](std::string_view name) {
      return name == "CELLFW" ? std::span<const std::uint8_t>(resource)
                              : std::span<const std::uint8_t>();
    };
    return e;
  }
  // OpenFile takes the package number from the store and sets it to 0 when nothing was loaded, so
  // it is written before each load.
  void load(unsigned n, std::uint16_t code = 0) {
    store.packageNumber = static_cast<std::uint16_t>(n);
    OpenFile(store, env(), "", 0, code);
  }
  // The scan leaves readingDone set, so the load of package 1 may be redirected to a set member by
  // code.
  void startUp() {
    ReadFiles(store, env());
    load(1);
  }
  std::vector<std::string> boxes() const {
    std::vector<std::string> r;
    for (const auto& s : ui.shown)
      if (s.kind == "box") r.push_back(s.text);
    return r;
  }

  // The test name in the path keeps tests that run at the same time from sharing a file. It is
  // available here because the fixture is constructed while its test is already current.
  std::filesystem::path path_ =
      std::filesystem::temp_directory_path() /
      ("isp-image-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  test::ScriptedUi ui;
  std::vector<std::string> args;
  bool service = false;
  std::vector<std::uint8_t> resource;
  ImageStore store;
};

TEST_F(Loader, Kind5BlockGivesItsCodeAndText) {
  // 0x0105 is 261, so both bytes of the code have to arrive in the right order.
  const auto img = sample(0x0105, 0x21887);
  build({img});
  load(1);
  EXPECT_EQ(store.packageNumber, 1);
  EXPECT_EQ(store.effectiveCode, 261);
  EXPECT_EQ(store.imageCode, 261);
  EXPECT_EQ(store.versionText.at(0), 0x05);
  EXPECT_TRUE(store.formats.is(0x21887));
  EXPECT_EQ(store.imageLength, 0x21887u);
  EXPECT_TRUE(std::equal(img.begin(), img.end(), store.buffer()));
  EXPECT_EQ(store.displayVersion, " v1.05 2025-06-01 Sample 261");
  EXPECT_EQ(store.caption(), DeviceTypeName(261) + "\r\n v1.05 2025-06-01 Sample 261");
  EXPECT_EQ(store.loadedFileName, path_.string());
  EXPECT_EQ(store.cardAddress, kCardAddressAuto);
  EXPECT_EQ(ui.count("one"), 0u);
}

TEST_F(Loader, EveryFormatLoadsWithItsBlockInPlace) {
  std::vector<std::vector<std::uint8_t>> images;
  // Code and package number are the same, so the effectiveCode check below also proves that load
  // took the right package.
  for (const auto& f : kImageFormats)
    images.push_back(sample(static_cast<std::uint16_t>(1 + images.size()), f.imageLength, 3));
  build(images);
  for (unsigned n = 1; n <= images.size(); ++n) {
    load(n);
    const auto& f = kImageFormats[n - 1];
    EXPECT_EQ(store.effectiveCode, n) << std::hex << f.imageLength;
    EXPECT_EQ(store.formats.is(f.imageLength), f.hasFlag());
    EXPECT_EQ(store.formats.none(), !f.hasFlag());
  }
}

TEST_F(Loader, AnyFlippedBitFailsTheLoad) {
  const auto file = build({sample(30), sample(31)});
  const std::uint64_t second = FindPackage(file, 2)->dataOffset;
  const std::uint64_t len = 0x8867 + 4;
  // First, middle and last image bytes, every bit of the check value, the near-end bytes where
  // the check value alone is weakest.
  std::vector<std::uint64_t> positions = {second, second + 0x4000, second + len - 5};
  // The last twelve bytes: eight of the image and the four check bytes. With the three positions
  // above that makes 15 positions times 8 bits, 120 loads, each from an intact copy with one bit
  // changed.
  for (std::uint64_t i = second + len - 12; i < second + len; ++i)
    positions.push_back(i);
  for (auto pos : positions) {
    for (int bit = 0; bit < 8; ++bit) {
      auto bad = file;
      bad[pos] ^= static_cast<std::uint8_t>(1u << bit);
      write(bad);
      // A leftover value, so that the 0 expected below can only come from the failed load itself.
      store.effectiveCode = 99;
      load(2);
      EXPECT_EQ(store.packageNumber, 0) << pos - second << ":" << bit;
      EXPECT_EQ(store.caption(), "File read error");
      EXPECT_EQ(store.effectiveCode, 0);
      EXPECT_EQ(store.imageCode, 0);
      EXPECT_TRUE(store.formats.none());
    }
  }
}

// Start-up checks each package by its record's CRC; an image loaded to be used is held against
// the record's SHA-256 as well, from the file or from a slot. Here the image differs from the
// one the digest was made for while its CRC and check value hold (as only deliberate or very
// rare damage could make them).
TEST_F(Loader, ImageLoadedForUseIsHeldAgainstItsSha256) {
  const auto image = sample(30);
  auto other = image;
  other[100] ^= 0x01;
  auto package = BuildPackage(other);
  const auto record = MakeRecord(image, 1, false);
  std::copy(record.begin() + 8, record.begin() + 40, package.end() - 36); // image's digest
  const std::uint8_t length[4] = {0x6B, 0x88, 0, 0};
  const std::uint32_t crc =
      CrcUpdate(CrcUpdate(CrcUpdate(0xFFFFFFFFu, std::span(package).last(44).first(40)), length),
                other) ^
      0xFFFFFFFFu;
  for (int i = 0; i < 4; ++i)
    package[package.size() - 4 + static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(crc >> (8 * i));
  std::vector<std::uint8_t> bytes(kPackageSearchStart + package.size(), 0x90);
  std::copy(package.begin(), package.end(),
            bytes.begin() + static_cast<std::ptrdiff_t>(kPackageSearchStart));
  write(bytes);
  LoadEnvironment lookOnly = env();
  lookOnly.checkDigests = false;
  ReadFiles(store, lookOnly);
  EXPECT_EQ(store.programChoiceList.size(), 1u); // start-up's look takes it
  load(1);
  EXPECT_EQ(store.caption(), "File read error");
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_NE(boxes()[0].find("SHA-256"), std::string::npos);

  // A set member kept in a slot since start-up.
  build({sample(146), sample(152), sample(147)});
  ui.shown.clear();
  store = ImageStore();
  startUp();
  load(1, 146);
  EXPECT_EQ(store.effectiveCode, 146);
  store.slots[0].bytes[500] ^= 0x04;
  load(1, 146);
  EXPECT_EQ(store.caption(), "File read error");
}

TEST_F(Loader, LengthOffByOneIsRejectedBeforeItsBytesAreRead) {
  auto pkg = BuildPackage(sample(30, 0x21887));
  pkg[16] = 0x8C; // 0x2188B becomes 0x2188C
  auto bytes = std::vector<std::uint8_t>(kPackageSearchStart, 0);
  bytes.insert(bytes.end(), pkg.begin(), pkg.end());
  write(bytes);
  // Marks the buffer: the length matches no format, so OpenFile must give up before anything is
  // decoded into it.
  std::fill(store.buffer(), store.buffer() + 16, 0xA5);
  load(1);
  EXPECT_EQ(store.packageNumber, 0);
  EXPECT_EQ(store.caption(), "File read error");
  EXPECT_EQ(store.buffer()[0], 0xA5);
  EXPECT_EQ(store.buffer()[15], 0xA5);
}

TEST_F(Loader, PackageAfterTheLastLeavesTheImageLoaded) {
  build({sample(30), sample(31, 0x2147)});
  load(2);
  const Text caption = store.caption();
  // Package 3 does not exist, which is no read error: packageNumber becomes 0 and the code,
  // caption and length of package 2 stay.
  load(3);
  EXPECT_EQ(store.packageNumber, 0);
  EXPECT_EQ(store.effectiveCode, 31);
  EXPECT_EQ(store.caption(), caption);
  EXPECT_EQ(store.imageLength, 0x2147u);
  EXPECT_TRUE(store.formats.none()); // the flags alone are cleared
}

TEST_F(Loader, MissingExecutableIsAReadError) {
  LoadEnvironment e = env();
  // Unlike a missing package, a file that cannot be opened replaces the caption and counts as an
  // error.
  e.executablePath = "/nonexistent/isp";
  store.packageNumber = 1;
  OpenFile(store, e, "", 0, 0);
  EXPECT_EQ(store.packageNumber, 0);
  EXPECT_EQ(store.caption(), "File read error");
}

// Start-up reads the executable once and opens its packages up front; that must see what a
// load from the file sees, damage included (a flipped byte, a package cut short at the end).
TEST_F(Loader, BytesInMemoryLoadAsTheFileDoes) {
  auto bytes = build({sample(30), sample(31), sample(32, 0x2147, 3)});
  bytes[FindPackage(bytes, 2)->dataOffset + 100] ^= 0x10;
  bytes.resize(bytes.size() - 20);
  write(bytes);

  // In memory, and with every package opened up front (two at a time).
  for (const bool upFront : {false, true}) {
    SCOPED_TRACE(upFront ? "opened up front" : "in memory");
    ImageStore fromFile;
    ReadFiles(fromFile, env());
    ImageStore inMemory;
    LoadEnvironment e = env();
    e.executablePath = "/nonexistent/isp"; // never opened
    e.executable = std::make_shared<const ExecutableBytes>(bytes);
    if (upFront) e.opened = std::make_shared<OpenedPackages>(*e.executable, 2);
    ReadFiles(inMemory, e);
    EXPECT_EQ(inMemory.programChoiceList, fromFile.programChoiceList);
    EXPECT_EQ(inMemory.packageList, fromFile.packageList);
    for (unsigned n = 1; n <= 4; ++n) {
      fromFile.packageNumber = inMemory.packageNumber = static_cast<std::uint16_t>(n);
      OpenFile(fromFile, env(), "", 0, 0);
      OpenFile(inMemory, e, "", 0, 0);
      EXPECT_EQ(inMemory.packageNumber, fromFile.packageNumber) << n;
      EXPECT_EQ(inMemory.caption(), fromFile.caption()) << n;
      EXPECT_EQ(inMemory.imageLength, fromFile.imageLength) << n;
      EXPECT_TRUE(std::equal(inMemory.buffer(), inMemory.buffer() + inMemory.imageLength,
                             fromFile.buffer()))
          << n;
    }
  }
}
TEST_F(Loader, UnknownImageAsksForTheDeviceUntilOneIsChosen) {
  build({sample(0, 0x8000, 0)}); // no block, fingerprint not in the table
  ui.oneAnswers = {9999, 36};    // a number not in the list counts as nothing selected
  load(1);
  EXPECT_EQ(ui.count("one"), 2u);
  EXPECT_EQ(ui.shown[0].text, "Choose device");
  // Every code 1..512 the name lookup knows, in code order, named with its chip suffix.
  std::vector<std::pair<int, std::string>> expected, offered;
  for (std::uint16_t c = 1; c <= 512; ++c) {
    std::uint16_t code = c;
    Text suffix;
    const Text name = DeviceTypeName(code, suffix);
    if (code != 0) expected.emplace_back(c, name.str() + suffix.str());
  }
  for (const auto& item : ui.lastOneItems)
    offered.emplace_back(item.number, item.text);
  EXPECT_EQ(offered, expected);
  EXPECT_EQ(store.displayVersion, " ???");
  EXPECT_EQ(store.effectiveCode, 36);
  EXPECT_EQ(store.rememberedCode, 36);
  EXPECT_EQ(store.imageCode, 0);
  EXPECT_EQ(store.caption(), DeviceTypeName(36) + "\r\n ???");
  EXPECT_TRUE(store.clock24MHz);

  load(1); // cancelled: nothing below the dialog happens
  EXPECT_EQ(store.effectiveCode, 0);
  EXPECT_EQ(store.caption(), "");
}

TEST_F(Loader, OldImageIdentifiedByFingerprint) {
  auto img = sample(0, 0x8000, 0);
  // Make the last 128 bytes hash to the known 5.37 12 MHz release: run the two-byte step up to
  // the last three bytes once, then try values for those.
  const auto step = [](std::uint8_t& h, std::uint8_t& l, std::uint8_t b) {
    h = static_cast<std::uint8_t>(((h << 1) | (h >> 7)) + b + 9);
    l = static_cast<std::uint8_t>(((l + 0x5B) & 0xFF) ^ b);
    l = static_cast<std::uint8_t>((l << 1) | (l >> 7));
  };
  // Starting state of the two hash bytes; the bytes up to 0x7FFC are fixed, so their result is
  // computed once.
  std::uint8_t h0 = 155, l0 = 69;
  for (std::size_t i = 0x7F80; i < 0x7FFD; ++i)
    step(h0, l0, img[i]);
  bool found = false;
  // Three free bytes give 2^24 tries for a 16-bit target, so about one in 65536 fits and a match
  // is expected long before the end.
  for (unsigned v = 0; v < (1u << 24) && !found; ++v) {
    std::uint8_t h = h0, l = l0;
    for (int k = 2; k >= 0; --k)
      step(h, l, static_cast<std::uint8_t>(v >> (8 * k)));
    if ((h << 8 | l) != 0x012C) continue;
    for (int k = 0; k < 3; ++k)
      img[0x7FFD + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * (2 - k)));
    found = true;
  }
  // Checks the step written here against the real function; if they disagreed, the search would
  // have matched a wrong value.
  EXPECT_EQ(ImageFingerprint(std::span<const std::uint8_t, 128>(img.data() + 0x7F80, 128)), 0x012C);
  ASSERT_TRUE(found);
  build({img});
  // The fingerprint yields a version of kind 2 but no code, so the dialog still has to ask.
  ui.oneAnswers = {40};
  load(1);
  // The length 2 is needed because the literal begins with a zero byte.
  EXPECT_EQ(store.versionText.str(), std::string("\0\2", 2) + "5.37 12MHz");
  EXPECT_EQ(store.displayVersion, " v5.37");
  EXPECT_FALSE(store.clock24MHz);
  EXPECT_EQ(ui.count("one"), 1u);
  EXPECT_EQ(store.effectiveCode, 40);
}

TEST_F(Loader, OverwriteTakesTheRememberedCodeOnlyInServiceMode) {
  build({sample(30)});
  store.rememberedCode = 42;
  args = {"oVeRwRiTe"};
  load(1);
  EXPECT_EQ(store.effectiveCode, 30);
  EXPECT_FALSE(store.overwriteMode);
  service = true;
  load(1);
  EXPECT_EQ(store.effectiveCode, 42);
  EXPECT_EQ(store.imageCode, 30);
  EXPECT_TRUE(store.overwriteMode);
  // The word counts as the first argument and nowhere else.
  args = {"COM3", "OVERWRITE"};
  load(1);
  EXPECT_FALSE(store.overwriteMode);
}

TEST_F(Loader, ListsEveryProgramInFileOrder) {
  build({sample(30), sample(19, 0x2147), sample(2, 0x73C0)});
  startUp();
  ASSERT_EQ(store.programChoiceList.size(), 3u);
  EXPECT_EQ(store.programChoiceList[0],
            " 1: " + DeviceTypeName(30).str() + " v1.05 2025-06-01 Sample 30");
  EXPECT_EQ(store.programChoiceList[1].substr(0, 4), " 2: ");
  EXPECT_NE(store.programChoiceList[1].find(" (MC-644)"), std::string::npos); // chip suffix
  EXPECT_EQ(store.packageList.size(), 3u);
  EXPECT_TRUE(std::is_sorted(store.packageList.begin(), store.packageList.end()));
  EXPECT_TRUE(store.programChoiceOffered);
  EXPECT_TRUE(store.readingDone);
  // None of these codes belongs to a set, so package 1 is loaded as asked and no slot is filled.
  EXPECT_EQ(store.effectiveCode, 30);
  EXPECT_TRUE(boxes().empty());
  EXPECT_TRUE(store.slots.empty());
}

TEST_F(Loader, OnePackageOffersNoChoice) {
  build({sample(30)});
  startUp();
  EXPECT_FALSE(store.programChoiceOffered);
}

TEST_F(Loader, IncompleteSetAWarnsAndShowsItsBestMember) {
  const auto first = sample(146);
  build({first, sample(152), sample(147)});
  startUp();
  EXPECT_EQ(boxes(), std::vector<std::string>{"Incomplete set of firmwares."});
  EXPECT_EQ(store.effectiveCode, 147);
  // All three members keep their slots, although after the reload just 147 is marked present.
  EXPECT_EQ(store.slots.size(), 3u);
  EXPECT_FALSE(store.programChoiceOffered);
  EXPECT_EQ(store.caption(), DeviceTypeName(147) + "\r\n v1.05 2025-06-01 Sample 147");
  // Later loads by code come from the slots, not the file.
  std::filesystem::remove(path_);
  load(1, 146);
  EXPECT_EQ(store.effectiveCode, 146);
  EXPECT_EQ(store.imageLength, first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), store.buffer()));
  load(1, 148);
  EXPECT_EQ(store.caption(), "File read error");
}

TEST_F(Loader, CompleteSetBFreezesItsFamilyCaption) {
  build({sample(131), sample(154)});
  startUp();
  EXPECT_TRUE(boxes().empty());
  EXPECT_TRUE(store.captionFrozen);
  // The caption froze while 131 was read, so its second line is still that image's version; the
  // family line is what gets compared.
  EXPECT_EQ(store.caption().str().substr(0, sets::kSetB.familyLine.size()), sets::kSetB.familyLine);
  EXPECT_EQ(store.effectiveCode, 154); // the highest priority member comes from its slot
  EXPECT_FALSE(store.programChoiceOffered);
}

TEST_F(Loader, DoublyDefinedMemberEndsTheProgram) {
  build({sample(154), sample(154, 0x2147)});
  startUp();
  // front, because the missing 131 adds the incomplete set warning behind it.
  EXPECT_EQ(boxes().front(), "Doubly defined firmware.");
  EXPECT_TRUE(store.terminateRequested);
  EXPECT_TRUE(ui.terminated);
}

TEST_F(Loader, SixthSetImageFindsNoSpace) {
  // Five members of set A fill the five slots, leaving none for 131.
  build({sample(146), sample(152), sample(147), sample(148), sample(153), sample(131)});
  startUp();
  EXPECT_EQ(store.slots.size(), 5u);
  EXPECT_EQ(boxes().front(), "No space to load firmwares.");
  EXPECT_TRUE(store.terminateRequested);
}

TEST_F(Loader, Code199AloneIsAnOrdinaryImage) {
  // 199 by itself is left out of the expander check, so it gets neither the family caption nor the
  // warning.
  build({sample(199)});
  startUp();
  EXPECT_TRUE(boxes().empty());
  EXPECT_FALSE(store.infoButtonShown);
  EXPECT_EQ(store.caption(), DeviceTypeName(199) + "\r\n v1.05 2025-06-01 Sample 199");
  EXPECT_TRUE(Lone199(store.present));
}

TEST_F(Loader, ExpandersWithoutTheWholeSetWarn) {
  build({sample(199), sample(193, 0x2147)});
  startUp();
  EXPECT_EQ(boxes(), std::vector<std::string>{"Incomplete set of firmwares."});
  EXPECT_TRUE(store.infoButtonShown);
  EXPECT_EQ(store.caption(), sets::kSetE.familyLine);
  EXPECT_FALSE(store.programChoiceOffered);
}

TEST_F(Loader, DualModemNameDependsOnTheImageDate) {
  // The first text sorts below the limit and loses the second name. The second equals the limit,
  // and the comparison is strict, so it keeps both.
  build({sample(87, 0x8867, 3, "1.12", "2012-02-29"), sample(87, 0x2147, 3, "1.13", "2012-03-01")});
  load(1);
  EXPECT_EQ(store.caption().view().find("/MDM900"), std::string_view::npos);
  EXPECT_NE(store.caption().view().find("MDM300"), std::string_view::npos);
  load(2);
  EXPECT_NE(store.caption().view().find("MDM300/MDM900"), std::string_view::npos);
}

TEST_F(Loader, ResourcePackage) {
  build({sample(30)});
  load(1);
  resource = BuildPayload(sample(100, 0x8000, 3));
  // 0x8004 is the package length: the 0x8000 image plus four check bytes.
  OpenFile(store, env(), "CELLFW", 0x8004, 0);
  EXPECT_EQ(store.effectiveCode, 100);
  EXPECT_TRUE(store.loadedFileName.empty());
  EXPECT_TRUE(store.formats.none());
  // The damage stays for the next load too, but 0x8005 is refused by its length before the payload
  // is looked at.
  resource[10] ^= 1;
  OpenFile(store, env(), "CELLFW", 0x8004, 0);
  EXPECT_EQ(store.caption(), "File read error");
  OpenFile(store, env(), "CELLFW", 0x8005, 0);
  EXPECT_EQ(store.caption(), "File read error");
  resource.clear();
  OpenFile(store, env(), "CELLFW", 0x8004, 0);
  EXPECT_EQ(store.caption(), "File read error");
}

// The default build carries a neutral sample module, so the module update of type 40 has an
// image to write (a release build compiles in the real one).
TEST_F(Loader, BuiltInModuleResourceLoads) {
  build({sample(30)});
  load(1);
  const auto payload = ResourcePayload("CELLFW");
  resource.assign(payload.begin(), payload.end());
  ASSERT_EQ(resource.size(), 0x8004u + kRecordSize); // with its integrity record
  OpenFile(store, env(), "CELLFW", 0x8004, 0);
  EXPECT_NE(store.caption(), "File read error");
  EXPECT_EQ(store.effectiveCode, 40);
  EXPECT_EQ(store.loadedIntegrity, Integrity::Sha256);
  EXPECT_TRUE(ResourcePayload("OTHER").empty());
}

TEST_F(Loader, ListingPrintsBothListsAndTellsWhetherAnImageLoaded) {
  build({sample(30), sample(0x0105, 0x21887)});
  std::ostringstream out, err;
  EXPECT_EQ(ListPrograms(path_.string(), {}, out, err), 0);
  EXPECT_NE(out.str().find(" 1: " + DeviceTypeName(30).str()), std::string::npos);
  EXPECT_NE(out.str().find(" 2: " + DeviceTypeName(261).str()), std::string::npos);
  EXPECT_NE(out.str().find("Packages:"), std::string::npos);
  EXPECT_NE(
      out.str().find("Integrity:\n  package 1: SHA-256 record\n  package 2: SHA-256 record\n"),
      std::string::npos)
      << out.str();
  write(std::vector<std::uint8_t>(1000, 0));
  std::ostringstream out2, err2;
  EXPECT_EQ(ListPrograms(path_.string(), {}, out2, err2), 1);
}

} // namespace
} // namespace isp
