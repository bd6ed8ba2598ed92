/*
 * Checks the wrapping and checked arithmetic, the text helpers and the question counter at their
 * limits. The counter tests script the answers of a ScriptedUi and pass one counter through
 * successive Confirm calls, so each step depends on the value the previous one left.
 */
#include "package/ispstd.h"

#include <gtest/gtest.h>

#include "testsupport/virtual.h"

namespace isp {
namespace {

TEST(Wrapping, WrapsAtEachWidth) {
  std::uint8_t a = 250;
  AddWrap8(a, 10);
  EXPECT_EQ(a, 4);
  SubWrap8(a, 5);
  EXPECT_EQ(a, 255);
  std::uint16_t b = 0;
  SubWrap16(b, 1);
  EXPECT_EQ(b, 65535);
  AddWrap16(b, 2);
  EXPECT_EQ(b, 1);
  std::uint32_t c = 0xFFFFFFFFu;
  AddWrap32(c, 2);
  EXPECT_EQ(c, 1u);
  SubWrap32(c, 2);
  EXPECT_EQ(c, 0xFFFFFFFFu);
  std::int32_t d = INT32_MAX - 1;
  AddChecked32(d, 1);
  EXPECT_EQ(d, INT32_MAX);
  EXPECT_THROW(AddChecked32(d, 1), std::overflow_error);
}

TEST(Texts, NumberHexAndUpper) {
  EXPECT_EQ(HexText(0x1A5, 2), "A5");
  EXPECT_EQ(HexText(0x1A5, 4), "01A5");
  EXPECT_EQ(HexText(0xFFFFFFFF, 0), "");
  EXPECT_EQ(IntToStrWidth(7, 2), " 7");
  EXPECT_EQ(IntToStrWidth(123, 2), "123");
  EXPECT_EQ(IntToStrWidth(-5, 3), " -5");
  EXPECT_EQ(UpperText("auto-z{}"), "AUTO-Z{}");
}

TEST(Texts, CutAt255) {
  Text t(std::string(300, 'x'));
  EXPECT_EQ(t.size(), 255u);
  Text u("abc");
  u += std::string(260, 'y');
  EXPECT_EQ(u.size(), 255u);
  EXPECT_EQ(u.substr(0, 3), "abc");
  u.push('z');
  EXPECT_EQ(u.size(), 255u);
  // Of the 260 appended bytes 252 fit behind "abc"; a last byte of 'y' shows that the pushed 'z'
  // was dropped.
  EXPECT_EQ(u[254], 'y');
}

TEST(ConfirmCounter, YesAnswersTheNextThree) {
  test::ScriptedUi ui;
  // Two answers cover five calls, because the three automatic ones open no box.
  ui.boxAnswers = {Answer::Yes, Answer::No};
  int counter = 0;
  EXPECT_TRUE(Confirm(ui, "Continue ?", 1, counter));
  EXPECT_EQ(counter, 3);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(Confirm(ui, "Continue ?", 1, counter));
  EXPECT_EQ(ui.count("box"), 1u);
  // The counter has run 3, 2, 1, 0, so this call opens the second box.
  EXPECT_FALSE(Confirm(ui, "Continue ?", 1, counter)); // fourth asks again: No
  EXPECT_EQ(ui.count("box"), 2u);
}

TEST(ConfirmCounter, KindsAndYesToAll) {
  test::ScriptedUi ui;
  int counter = 0;
  ui.boxAnswers = {Answer::Ok};
  EXPECT_FALSE(Confirm(ui, "note", 0, counter)); // information box never says yes
  ui.boxAnswers = {Answer::Yes};
  EXPECT_TRUE(Confirm(ui, "q", 3, counter));
  EXPECT_EQ(counter, 0); // Yes to a Yes-to-All question leaves the counter alone
  ui.boxAnswers = {Answer::YesToAll};
  EXPECT_TRUE(Confirm(ui, "q", 4, counter));
  EXPECT_EQ(counter, 130);
  ui.boxAnswers = {Answer::Yes};
  // The 130 left by Yes to All would otherwise answer the next call without a box.
  counter = 0;
  EXPECT_FALSE(Confirm(ui, "q", 9, counter)); // unknown kind: information box, no Yes
}

} // namespace
} // namespace isp
