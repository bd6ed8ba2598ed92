/*
 * Compares strings, sizes and simple check bytes with literal results; the longer mixing rules are
 * tested only for repeatability and for different results from different inputs, so a changed
 * constant there could still pass.
 */
#include "package/device_values.h"

#include <gtest/gtest.h>

namespace isp::values {
namespace {

TEST(DeviceValues, TaggedStrings) {
  EXPECT_EQ(tagged("ISP-ENTRY-", 19, 16), "ISP-ENTRY-019!!!");
  EXPECT_EQ(entryString(25), entryString(12));
  EXPECT_EQ(entryString(35), "ISP-ENTRY-035!");
  EXPECT_EQ(entryString(35).size(), 14u);
  EXPECT_EQ(entryString7(), "ISP010!");
  EXPECT_EQ(switchFrame262(), "S262");
  EXPECT_EQ(switchString8(94), "SW094!!!");
  EXPECT_EQ(tagged("ISP-SWITCH", 131, 13), "ISP-SWITCH131");
  EXPECT_EQ(tagged("ISP-ENTRY-", 46, 12), "ISP-ENTRY-04"); // cut to n
}

TEST(DeviceValues, UnlockValuesHaveTheirLengths) {
  EXPECT_EQ(kUnlock262.first.size(), 5u);
  EXPECT_EQ(kUnlockD6C0.second.size(), 5u);
  EXPECT_EQ(kUnlock80000.first.size(), 2u);
  EXPECT_EQ(kCompletion19CC7.size(), 3u);
  // 0xCC and the eight letters of COMPLETE. The literal is split in two because the hex escape
  // would otherwise take in the C as another digit.
  EXPECT_EQ(kCompletion103E40.size(), 9u);
}

TEST(DeviceValues, MixingRules) {
  // Family 7 check byte: rotate then add, starting at 0x5A.
  EXPECT_EQ(family7CheckByte(""), 0x5A);
  EXPECT_EQ(family7CheckByte("\x01"), 0xB5); // rotl(0x5A)=0xB4, +1
  // The seven bytes sum to 28, so 60 - 28 leaves 32 without wrapping.
  EXPECT_EQ(unlockCheckByte(0x8000, {1, 2, 3, 4, 5, 6, 7}), 0x3C - 28);
  EXPECT_EQ(unlockCheckByte(0x10000, {0, 0, 0, 0, 0, 0, 1}), 0xC2);
  // Deterministic and sensitive to every input byte.
  const auto a = challengeAnswer({1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(a, challengeAnswer({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_NE(a, challengeAnswer({1, 2, 3, 4, 5, 6, 7, 9}));
  EXPECT_NE(regionCommandValue(1), regionCommandValue(2));
  EXPECT_NE(serialCheckTransform(0), 0u);
}

} // namespace
} // namespace isp::values
