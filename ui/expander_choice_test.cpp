/*
 * Checks the expander list model through its public calls, with made-up search results in place of
 * a bus. Two helpers build the inputs: version texts with their two leading characters, and the
 * set of device codes that have a program. The tests cover the wording and state of the items, the
 * listing for the logs, the version comparison behind the first tick, the alignment of names, and
 * the bulk changes with the window sizes. Many expectations are exact strings, so a change of
 * wording or spacing in the model must be made here too.
 */
#include "ui/expander_choice.h"

#include <gtest/gtest.h>

namespace isp {
namespace {

// A version text as the version block parser makes it: type code, kind, then the body.
Text Version(std::uint16_t code, const std::string& body, char kind = 3) {
  // The braces make a string of exactly these two characters; with parentheses the first value
  // would be a repeat count. The model skips both before it reads the body.
  return Text(std::string{static_cast<char>(code & 0xFF), kind} + body);
}

PresentFlags Programs(std::initializer_list<std::uint16_t> codes) {
  PresentFlags p;
  for (auto c : codes)
    p.set(c);
  return p;
}

TEST(ExpanderChoice, ItemsAreNumberedByAddressWithTheirRules) {
  // One device for each outcome: a version shown, no version, a conflict, a code outside the bus
  // range, and a bus type without a program.
  const std::vector<FoundExpander> found{
      {0x012, 196, Version(196, "2.04 2026-01-15 EXP")},
      {0x040, 201, Text()},
      {0x100, 0xFFFE, Text()},
      {0x200, 250, Text()},
      {0x3FF, 197, Version(197, "1.00 2026-01-15 EXP")},
  };
  // The package list is empty, so there is nothing to be newer than and the enabled items start
  // ticked.
  const ExpanderChoice c(found, {}, Programs({196, 201}));
  const auto& items = c.items();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].text, "0x0012 (Expander EX-196):  v2.04 2026-01-15 EXP");
  EXPECT_EQ(items[1].text, "0x0040 (Expander EX-201):  ???"); // no version block: still enabled
  EXPECT_EQ(items[2].text, "0x0100 (ADDRESS CONFLICT (MORE THAN ONE EXPANDER ON THIS ADDRESS)");
  EXPECT_EQ(items[3].text, "0x0200 (UNKNOWN TYPE 250)");
  const std::vector<bool> enabled{true, true, false, false, false}; // 197: no program for it
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].number, found[i].address) << i;
    EXPECT_EQ(items[i].enabled, enabled[i]) << i;
    EXPECT_EQ(items[i].checked, enabled[i]) << i;
  }
  EXPECT_EQ(c.ticked(), (std::vector<int>{0x012, 0x040}));
}

// What the logs and the station stream get: every item with why it is ticked or not.
TEST(ExpanderChoice, ListingTellsEachItemsState) {
  const std::vector<FoundExpander> found{{0x010, 196, Version(196, "2.04 2026-01-15 EXP")},
                                         {0x011, 196, Version(196, "3.00 EXP")},
                                         {0x012, 197, Text()},
                                         {0x013, 0xFFFE, Text()},
                                         {0x014, 250, Text()},
                                         {0x015, 196, Text()}};
  ExpanderChoice c(found, {"Expander EX-196 v2.10.000 2026-01-15 EXP"}, Programs({196}));
  // Address 0x011 holds 3.00 against 2.10 in the package, so it starts unticked. Ticking it here
  // shows that the choice made outweighs the comparison: its state reads "ticked", not "newer".
  // Address 0x015 is enabled but left out, and without a version it is plainly "not ticked".
  c.tickOnly({0x010, 0x011});
  const auto list = c.listing();
  ASSERT_EQ(list.size(), found.size());
  const struct {
    const char* state;
    const char* text;
  } want[] = {
      {"ticked", "[x] 0x0010 (Expander EX-196):  v2.04 2026-01-15 EXP"},
      {"ticked", "[x] 0x0011 (Expander EX-196):  v3.00 EXP"},
      {"no program", "[-] 0x0012 (Expander EX-197):  ??? (no program for it here)"},
      {"conflict", "[-] 0x0013 (ADDRESS CONFLICT (MORE THAN ONE EXPANDER ON THIS ADDRESS)"},
      {"unknown type", "[-] 0x0014 (UNKNOWN TYPE 250)"},
      {"not ticked", "[ ] 0x0015 (Expander EX-196):  ???"},
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].address, found[i].address);
    EXPECT_EQ(list[i].code, found[i].code);
    EXPECT_EQ(list[i].state, want[i].state) << i;
    EXPECT_EQ(list[i].text, want[i].text) << i;
  }
  EXPECT_EQ(list[0].name, "Expander EX-196");
  EXPECT_EQ(list[0].version, "2.04 2026-01-15 EXP");
  EXPECT_TRUE(list[3].name.empty() && list[5].version.empty());
  // As the search found them: the newer one left alone.
  c.tickOnly({0x010});
  // Unticking brings the reason back, because the result of the comparison is stored apart from
  // the tick.
  EXPECT_EQ(c.listing()[1].state, "newer");
  EXPECT_EQ(c.listing()[1].text,
            "[ ] 0x0011 (Expander EX-196):  v3.00 EXP (newer than the program here)");
}

TEST(ExpanderChoice, NewerVersionInTheExpanderIsNotTicked) {
  struct Case {
    std::string expander, program;
    bool ticked;
  };
  // Each pair differs in one respect: the short form against the long one, a higher number in the
  // expander, a higher last part in the package, and a higher number in the package despite its
  // earlier date.
  const Case cases[] = {
      {"1.02 2026-01-15 EXP", "1.02.000 2026-01-15 EXP", true}, // the same once normalised
      {"1.02 2026-01-15 EXP", "1.01.000 2026-01-15 EXP", false},
      {"1.02.000 2026-01-15", "1.02.001 2026-01-15", true},
      {"1.03 2026-01-15 EXP", "1.10 2025-01-01 EXP", true},
  };
  for (const Case& k : cases) {
    const std::vector<FoundExpander> found{{0x001, 193, Version(193, k.expander)}};
    // The text after " v" is cut to 19 characters, so the trailing " EXP" of the long form plays
    // no part in the comparison.
    const ExpanderChoice c(found, {"Expander EX-193 v" + k.program}, Programs({193}));
    EXPECT_EQ(c.items()[0].checked, k.ticked) << k.expander << " / " << k.program;
  }
  EXPECT_EQ(NormalisedExpanderVersion("1.02 2026-01-15 EXP"), "1.02.000 2026-01-15");
}

TEST(ExpanderChoice, LongerNameRefillsTheListSoThatTheColumnsLineUp) {
  // Names of known length, 5 and 25 characters, replace the catalogue's. The longer one comes
  // second, so the first item is already in the list when the width grows.
  const auto nameOf = [](std::uint16_t code) {
    return Text(code == 194 ? "Expander with a long name" : "Short");
  };
  const std::vector<FoundExpander> found{{1, 193, Version(193, "1.00")},
                                         {2, 194, Version(194, "1.00")},
                                         {3, 195, Version(195, "1.00")}};
  const ExpanderChoice c(found, {}, Programs({193, 194, 195}), nameOf);
  ASSERT_EQ(c.items().size(), 3u);
  // The third item is short again and must be padded to the width found before it, while the first
  // must have been made anew.
  for (const auto& item : c.items())
    EXPECT_EQ(item.text.find(')'), c.items()[1].text.find(')')) << item.text;
  // The 20 spaces are the difference between the two names, 25 - 5.
  EXPECT_EQ(c.items()[0].text, "0x0001 (Short" + std::string(20, ' ') + "):  v1.00");
}

TEST(ExpanderChoice, AllAndNoneLeaveDisabledItemsAlone) {
  // Ten items in all: the three written here and seven more at addresses 4 to 10.
  std::vector<FoundExpander> found{{1, 193, Text()}, {2, 194, Text()}, {3, 0xFFFE, Text()}};
  for (std::uint16_t a = 4; a <= 10; ++a)
    found.push_back({a, 193, Text()});
  ExpanderChoice c(found, {}, Programs({193}));
  c.none();
  EXPECT_TRUE(c.ticked().empty());
  c.all();
  EXPECT_EQ(c.ticked().size(), 8u); // 194 has no program, 3 is a conflict
  EXPECT_FALSE(c.items()[1].checked);
  // Address 2 has no program and 3 is a conflict, so asking for them has no effect; only 4 is
  // taken, and the other enabled items lose their ticks.
  c.tickOnly({2, 3, 4});
  EXPECT_EQ(c.ticked(), std::vector<int>{4});
  EXPECT_EQ(c.dialogHeight(), 232); // ten items
  // 68 + 16 * 10 - 64, the same growth of 96 as the dialog, so the space around the list stays
  // equal.
  EXPECT_EQ(c.listHeight(), 164);
  // Four items are the most that fit without growth, which tests the edge of the rule.
  EXPECT_EQ(ExpanderChoice({found.begin(), found.begin() + 4}, {}, Programs({})).dialogHeight(),
            136);
}

} // namespace
} // namespace isp
