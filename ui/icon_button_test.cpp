/*
 * Checks that enabling or disabling a button by icon name takes the name in any letter case, keeps
 * it in upper case and reports one change per call, and that an unknown or empty name throws and
 * alters nothing.
 */
#include "ui/icon_button.h"

#include <gtest/gtest.h>

namespace isp {
namespace {

TEST(IconButton, NamesMatchWithoutRegardToCase) {
  IconButton b;
  int changes = 0;
  b.onChange = [&](const IconButton&) { ++changes; };
  b.LXenable("IA_prog");
  EXPECT_TRUE(b.enabled());
  EXPECT_EQ(b.icon(), "IA_PROG");
  EXPECT_TRUE(b.active());
  b.LXdisable("ii_Stop");
  EXPECT_FALSE(b.enabled());
  EXPECT_EQ(b.icon(), "II_STOP");
  EXPECT_FALSE(b.active());
  EXPECT_EQ(changes, 2);
}

TEST(IconButton, UnknownIconIsRejectedAndButtonUnchanged) {
  IconButton b("IA_OPEN", true);
  EXPECT_THROW(b.LXdisable("II_PROGRAM"), std::invalid_argument);
  EXPECT_THROW(b.LXdisable(""), std::invalid_argument);
  EXPECT_TRUE(b.enabled());
  EXPECT_EQ(b.icon(), "IA_OPEN");
  EXPECT_THROW(IconButton("nope"), std::invalid_argument);
}

} // namespace
} // namespace isp
