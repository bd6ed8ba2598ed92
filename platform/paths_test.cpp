#include "platform/paths.h"

#include <gtest/gtest.h>

namespace isp {
namespace {

TEST(Paths, Utf8IsCheckedAndTextNoSystemTakesNamesNoFile) {
  for (const char* good : {"", "plain", "J\xC3\xBCrgen", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"})
    EXPECT_TRUE(IsUtf8(good)) << good;
  // A lone byte beyond ASCII (Latin-1), a cut sequence, an overlong NUL, a surrogate, beyond
  // U+10FFFF, a stray continuation byte.
  for (const char* bad :
       {"caf\xE9", "\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80"})
    EXPECT_FALSE(IsUtf8(bad)) << bad;
  EXPECT_EQ(TextOf(PathOf("J\xC3\xBCrgen/isp.ini")), "J\xC3\xBCrgen/isp.ini");
  // No exception from the conversion, and nothing a file could be called.
  EXPECT_EQ(TextOf(PathOf("caf\xE9.txt")), "caf?.txt");
}

} // namespace
} // namespace isp
