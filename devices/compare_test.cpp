#include "devices/compare.h"

#include <gtest/gtest.h>

#include "devices/handshake.h"
#include "devices/test_rig.h"

namespace isp::test {
namespace {

std::string bytesOf(const Text& t) { return t.str(); }

TEST(CompareAddress, FormsAndTheSplit) {
  const CompareRule& r21887 = *CompareRuleFor(0x21887);
  EXPECT_EQ(bytesOf(QueryAddress(r21887, 1023)), std::string("\x02\x7F\x80", 3));
  EXPECT_EQ(bytesOf(QueryAddress(r21887, 1024)), std::string("\x00\x40\x00", 3));
  EXPECT_EQ(bytesOf(QueryAddress(r21887, 1039)), std::string("\x00\x47\x80", 3));
  const CompareRule& r2147 = *CompareRuleFor(0x2147);
  EXPECT_EQ(r2147.firstBlock, 20u);
  EXPECT_EQ(bytesOf(QueryAddress(r2147, 20)), std::string("\x00\x8A\x00", 3));
  EXPECT_EQ(bytesOf(QueryAddress(r2147, 63)), std::string("\x00\x9F\x80", 3));
  EXPECT_EQ(bytesOf(QueryAddress(*CompareRuleFor(0x80000), 3)), std::string("\x80\x01\x00", 3));
  EXPECT_EQ(bytesOf(QueryAddress(*CompareRuleFor(0xE000), 1)), std::string("\x80\x10", 2));
  EXPECT_EQ(bytesOf(QueryAddress(*CompareRuleFor(0x73C0), 513)), std::string("\x01\x00\x80", 3));
  EXPECT_EQ(CompareRuleFor(0x3FFC4)->blocksCompare, 1984u);
  EXPECT_EQ(CompareRuleFor(0x3FFC4)->blocksVerify, 1985u);
}

struct FormatCase {
  std::uint16_t type;
  std::uint32_t format;
};

class CompareFormats : public ::testing::TestWithParam<FormatCase> {};

// One format of every expected-reply kind and address form, against a device holding the same
// image and one holding it with one byte changed.
TEST_P(CompareFormats, SameAndDifferent) {
  const auto [type, format] = GetParam();
  const auto img = MakeImage(format);
  {
    Rig rig(BootDevice(type, format, img), img);
    ASSERT_TRUE(rig.keyed());
    EXPECT_EQ(Compare_uP(rig.c(), "Comparing", false), CompareResult::Same);
    EXPECT_EQ(rig.engine->framesRejected(), 0);
  }
  {
    auto changed = img;
    const CompareRule& r = *CompareRuleFor(format);
    const std::uint32_t block = r.firstBlock + 3;
    changed[128 * block + 17] ^= 0x40;
    Rig rig(BootDevice(type, format, changed), img);
    ASSERT_TRUE(rig.keyed());
    const int before = rig.engine->commandsDone();
    EXPECT_EQ(Compare_uP(rig.c(), "Comparing", false), CompareResult::Different);
    // Blocks up to the changed one, that block three times in all (and the timing word where
    // the format group sends one).
    const FormatGroup g = GroupOf(format);
    const int timing = (g == FormatGroup::E || g == FormatGroup::None) ? 1 : 0;
    EXPECT_EQ(rig.engine->commandsDone() - before, 3 + 3 + timing);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CompareFormats,
    ::testing::Values(FormatCase{12, 0x73C0},  // table, form B
                      FormatCase{12, 0x1E000}, // short checksum, form B
                      FormatCase{30, 0x1947},  // hash seeded with the address, form C
                      FormatCase{30, 0x21887}, // table, form C with the split
                      FormatCase{12, 0x80000}, // short checksum, form D
                      FormatCase{12, 0x7000},  // short checksum, form E
                      FormatCase{12, 0xBF184}, // table, then block hash
                      FormatCase{12, 0x1354B0} // table, then shifted block hash
                      ));

TEST(Compare, VerifyQueriesTheExtraBlocksWithTheMemoryLetter) {
  const auto img = MakeImage(0x3FFC4);
  Rig rig(BootDevice(26, 0x3FFC4, img), img); // 26 reads memory with "C"
  ASSERT_TRUE(rig.keyed());
  const int before = rig.engine->commandsDone();
  EXPECT_EQ(Compare_uP(rig.c(), "Verifying", true), CompareResult::Same);
  EXPECT_EQ(rig.engine->commandsDone() - before, 1985);
}

TEST(Compare, RecoversFromLostRepliesWithDrainAndNewKey) {
  const auto img = MakeImage(0x73C0);
  auto cfg = BootDevice(12, 0x73C0, img);
  cfg.faults.lossRate = 0.01;
  cfg.faults.seed = 11;
  Rig rig(cfg, img);
  ASSERT_TRUE(rig.keyed());
  const int keys = rig.engine->keyExchanges();
  EXPECT_EQ(Compare_uP(rig.c(), "Comparing", false), CompareResult::Same);
  EXPECT_GT(rig.engine->keyExchanges(), keys);
}

TEST(Compare, BlockThatReadsWrongOnceStillMatches) {
  const auto img = MakeImage(0x73C0);
  auto cfg = BootDevice(12, 0x73C0, std::vector<std::uint8_t>(0x73C0, 0xFF));
  cfg.faults.badReadbackBlock = 5;
  Rig rig(cfg, img);
  ASSERT_TRUE(rig.keyed());
  // Write the image as the run would, then verify.
  ASSERT_TRUE(rig.writeBlocks(img, 224));
  EXPECT_EQ(Compare_uP(rig.c(), "Verifying", true), CompareResult::Same);
}

TEST(Compare, SkipsBlock127ForTypes6And57WhenComparing) {
  auto img = MakeImage(0x73C0);
  auto changed = img;
  changed[128 * 127] ^= 1;
  Rig rig(BootDevice(57, 0x73C0, changed), img);
  ASSERT_TRUE(rig.keyed());
  EXPECT_EQ(Compare_uP(rig.c(), "Comparing", false), CompareResult::Same);
}

TEST(Compare, SilentDeviceStartsOverThenEndsAsATimeout) {
  const auto img = MakeImage(0x73C0);
  auto cfg = BootDevice(12, 0x73C0, img);
  cfg.faults.silent = true;
  Rig rig(cfg, img);
  rig.openAtDevice();
  EXPECT_EQ(Compare_uP(rig.c(), "Comparing", false), CompareResult::Stopped);
  int titles = 0;
  for (int i = 0; i < rig.panel.lineCount(); ++i)
    titles += rig.panel.line(i).text.rfind("Comparing", 0) == 0;
  EXPECT_EQ(titles, kCompareStartOvers); // the title line is added again at each start-over
  EXPECT_TRUE(rig.link->stopFlag());
  EXPECT_FALSE(rig.run.userStop);
  EXPECT_EQ(rig.link->countdown(), 1u);
}

TEST(Compare, StopEndsTheComparisonAtOnce) {
  const auto img = MakeImage(0x73C0);
  auto cfg = BootDevice(12, 0x73C0, img);
  cfg.faults.silent = true;
  Rig rig(cfg, img);
  rig.openAtDevice();
  const std::uint32_t stopAt = rig.clock.nowMs() + 30000;
  rig.events.at(stopAt, [&] { rig.link->setStopFlag(true); });
  EXPECT_EQ(Compare_uP(rig.c(), "Comparing", false), CompareResult::Stopped);
  EXPECT_LT(rig.clock.nowMs() - stopAt, 200u);
}

} // namespace
} // namespace isp::test
