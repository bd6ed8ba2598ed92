/*
 * Checks the image format table and the device code classes against values written out by hand.
 * The format tests walk kImageFormats for order, block position and unique flags, then probe the
 * lookups by image length and by package length. The class tests demand sorted, disjoint code
 * ranges, try the predicates at chosen codes, and follow code 199, whose treatment changes with
 * the other codes present and the RS485 option.
 */
#include <gtest/gtest.h>

#include <set>

#include "package/classes.h"
#include "package/formats.h"

namespace isp {
namespace {

TEST(ImageFormats, TableIsConsistent) {
  std::set<std::uint8_t> flags;
  std::uint32_t previous = 0;
  for (const auto& f : kImageFormats) {
    // Strictly rising lengths rule out duplicates and a zero length, and make the last entry the
    // longest, which the buffer size check below relies on.
    EXPECT_GT(f.imageLength, previous);
    previous = f.imageLength;
    EXPECT_LE(f.blockAt + kVersionBlockSize, f.imageLength) << std::hex << f.imageLength;
    switch (f.place) {
    case BlockPlace::Start: EXPECT_EQ(f.blockAt, 0u); break;
    case BlockPlace::End:
    case BlockPlace::Standard: EXPECT_EQ(f.blockAt + 64, f.imageLength); break;
    // The block ends seven bytes before the end of the image here, not flush with it.
    case BlockPlace::Trailer: EXPECT_EQ(f.blockAt + 64 + 7, f.imageLength); break;
    case BlockPlace::Inside: EXPECT_GT(f.blockAt, 0u); break;
    }
    if (f.hasFlag()) {
      // insert reports false for a value already in the set, so two formats sharing a flag fail
      // here.
      EXPECT_TRUE(flags.insert(f.flag).second);
    }
  }
  EXPECT_EQ(flags.size(), kFormatFlagCount);
  EXPECT_EQ(kImageFormats.back().imageLength, kImageBufferSize);
  EXPECT_FALSE(FormatByImageLength(0x8000)->hasFlag());
  EXPECT_TRUE(FormatByImageLength(0x10000)->fingerprintFallback());
}

TEST(ImageFormats, PackageLengthMustMatchExactly) {
  ASSERT_NE(FormatByPackageLength(0x2188B), nullptr);
  EXPECT_EQ(FormatByPackageLength(0x2188B)->imageLength, 0x21887u);
  // A package is four bytes longer than its image, 0x21887 + 4 = 0x2188B. So 4 would mean an empty
  // image, 3 a negative length, and 0x8000 is an image length whose package has 0x8004.
  for (std::uint32_t bad : {0x2188Cu, 0x2188Au, 0u, 3u, 4u, 0x8000u})
    EXPECT_EQ(FormatByPackageLength(bad), nullptr) << std::hex << bad;
}

TEST(ImageFormats, FlagsNameExactlyTheLoadedFormat) {
  FormatFlags flags;
  EXPECT_TRUE(flags.none());
  flags.set(*FormatByImageLength(0x73C0));
  EXPECT_TRUE(flags.is(0x73C0));
  EXPECT_FALSE(flags.is(0x8000));
  EXPECT_EQ(flags.format()->imageLength, 0x73C0u);
  // A format without a flag clears the one set before, so is(0x8000) stays false even with that
  // format loaded.
  flags.set(*FormatByImageLength(0x8000));
  EXPECT_TRUE(flags.none());
  EXPECT_FALSE(flags.is(0x8000));
}

TEST(CodeClasses, TablesAreOrderedWithoutOverlap) {
  for (const auto& c : classes::kAll) {
    for (auto list : {c.ranges, c.except}) {
      // Starting below zero lets the first range begin at any code, 0 included.
      int last = -1;
      for (const auto& r : list) {
        EXPECT_LE(r.first, r.last) << c.name;
        EXPECT_GT(static_cast<int>(r.first), last) << c.name << " codes out of order or repeated";
        last = r.last;
      }
    }
  }
}

TEST(CodeClasses, Membership) {
  struct Case {
    bool (*test)(std::uint16_t);
    std::uint16_t code;
    bool expected;
  };
  const Case cases[] = {
      {UsbDevice, 138, true},           {UsbSegmentedReports, 138, false},
      {UsbDevice, 159, true},           {UsbSegmentedReports, 262, true},
      {UsbDevice, 143, false},          {TypeCheckedDevice, 133, false},
      {TypeCheckedDevice, 134, true},   {TypeCheckedDevice, 263, true},
      {TypeCheckedDevice, 30199, true}, {TypeCheckedDevice, 254, false},
      {TypeCheckedDevice, 255, false},  {TypeCheckedDevice, 65535, true},
      {TypeCheckedDevice, 127, true},   {MemoryWriteDevice, 137, true},
      {UpdatedOnWrite, 137, false},     {UpdatedOnWrite, 102, true},
      {SkipVerify, 102, false},         {SkipVerify, 160, true},
      {MemoryWriteDevice, 161, false},  {SlowModeDevice, 140, true},
      {SlowModeDevice, 141, false},     {SlowModeDevice, 41, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.test(c.code), c.expected) << c.code;
  for (auto* f : {UsbDevice, UsbSegmentedReports, TypeCheckedDevice, MemoryWriteDevice,
                  UpdatedOnWrite, SkipVerify, SlowModeDevice})
    EXPECT_FALSE(f(0));
  EXPECT_EQ(ImageFieldOffset(159), 0xFC000u);
  EXPECT_EQ(ImageFieldOffset(0), 0u);
  EXPECT_EQ(ImageFieldOffset(158), 0u);
}

TEST(CodeClasses, Code199DependsOnTheOtherExpandersAndTheRs485Box) {
  const FixedRs485Option ticked(true), unticked(false);
  PresentFlags none;
  EXPECT_EQ(RemapRS485(0, none, unticked), 0);
  EXPECT_FALSE(AlwaysRestartDevice(0, none, unticked));

  PresentFlags alone;
  alone.set(199);
  EXPECT_TRUE(Lone199(alone));
  EXPECT_EQ(RemapRS485(199, alone, ticked), 199);
  EXPECT_TRUE(AlwaysRestartDevice(199, alone, ticked));
  EXPECT_EQ(RemapRS485(199, alone, unticked), kCode199Remapped);
  EXPECT_FALSE(AlwaysRestartDevice(199, alone, unticked));
  EXPECT_EQ(RemapRS485(198, alone, unticked), 198);

  // The ends of the two ranges around 199: one code from either range is enough to end its special
  // case and make the option irrelevant.
  for (auto other16 : {193, 198, 200, 207}) {
    const auto other = static_cast<std::uint16_t>(other16);
    PresentFlags withOther = alone;
    withOther.set(other);
    EXPECT_FALSE(Lone199(withOther)) << other;
    EXPECT_EQ(RemapRS485(199, withOther, unticked), 199);
    EXPECT_TRUE(AlwaysRestartDevice(199, withOther, unticked));
  }
  EXPECT_TRUE(AlwaysRestartDevice(193, none, unticked));
  EXPECT_FALSE(AlwaysRestartDevice(192, none, unticked));
}

} // namespace
} // namespace isp
