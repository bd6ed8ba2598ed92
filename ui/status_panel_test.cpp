/*
 * Drives a panel of 84 by 5 characters through its public calls and checks the stored text,
 * attributes and percentage, the title that reaches the scripted UI and the order of listener
 * events. The fixture sets the geometry and calls LXinit before each of its tests, so they start
 * from a measured, empty panel. The tests at the end do without it: one uses a panel that was
 * never cleared, the others call the colour functions directly.
 */
#include "ui/status_panel.h"

#include <gtest/gtest.h>

#include "testsupport/virtual.h"

namespace isp {
namespace {

// Turns each callback into a short string, so that one vector comparison checks the order of the
// calls, their arguments and that no extra call came.
struct Recorder : StatusPanelListener {
  std::vector<std::string> events;
  void panelCleared(const StatusPanel&) override { events.push_back("clear"); }
  void lineAdded(const StatusPanel&, int row, bool scrolled) override {
    events.push_back("add " + std::to_string(row) + (scrolled ? " scrolled" : ""));
  }
  void lineChanged(const StatusPanel&, int row) override {
    events.push_back("change " + std::to_string(row));
  }
  void progressDrawn(const StatusPanel&, int row, int percent) override {
    events.push_back("progress " + std::to_string(row) + " " + std::to_string(percent));
  }
};

class StatusPanelTest : public ::testing::Test {
protected:
  // 84 columns of 8 pixels, 5 rows of 16.
  void SetUp() override { make(672, 80); }
  void make(int width, int height) {
    panel.setGeometry({width, height, 8, 16});
    panel.LXinit();
  }
  // Needs at least one line: lastRow() is -1 on an empty panel, and line() does not check its
  // index.
  std::string last() const { return panel.line(panel.lastRow()).text; }

  test::ScriptedUi ui;
  StatusPanel panel{&ui};
};

TEST_F(StatusPanelTest, MeasuresColumnsAndRowsWithTheirCaps) {
  EXPECT_EQ(panel.columns(), 84);
  EXPECT_EQ(panel.rows(), 5);
  make(300 * 8, 300 * 16);
  EXPECT_EQ(panel.columns(), 255);
  EXPECT_EQ(panel.rows(), 256);
  make(3, 3); // smaller than one character: one cell stays
  EXPECT_EQ(panel.columns(), 1);
  EXPECT_EQ(panel.rows(), 1);
}

TEST_F(StatusPanelTest, AddPadsCutsAndScrollsAfterRowsPlusOneLines) {
  panel.LXadd(std::string(100, 'x'));
  EXPECT_EQ(last(), std::string(84, 'x'));
  panel.LXclear();
  for (int i = 1; i <= panel.rows() + 1; ++i)
    panel.LXadd("line " + std::to_string(i));
  EXPECT_EQ(panel.lineCount(), panel.rows());
  EXPECT_EQ(panel.line(0).text.substr(0, 7), "line 2 ");
  EXPECT_EQ(last(), "line 6" + std::string(78, ' '));
}

TEST_F(StatusPanelTest, StatusIsRightAlignedWithWidthAndTwoSpaceRule) {
  struct Case {
    const char* text;
    int width;
    std::string tail; // the end of the line
  };
  const Case cases[] = {
      {"ok", 4, "x  ok"},     // width and two-space rule agree
      {"ok", 0, "x  ok"},     // two spaces even without width
      {"ok", 8, "x      ok"}, // width pads further
      {"  ok", 0, "x  ok"},   // already has its two spaces
      {"", 0, "x  "},         // empty text still takes two
      {"need update", 4, "x  need update"},
  };
  for (const auto& c : cases) {
    // A line full of x shows that the blanks before the status come from LXstatus and not from
    // padding. Adding it also starts each case with zeroed attributes.
    panel.LXadd(std::string(84, 'x'));
    panel.LXstatus(c.text, c.width, kAttrBoldGreen);
    const std::string l = last();
    ASSERT_EQ(l.size(), 84u);
    EXPECT_EQ(l.substr(84 - c.tail.size()), c.tail) << c.text << " width " << c.width;
    const auto& a = panel.line(panel.lastRow()).attributes;
    // The tail begins with one x that belongs to the old line, hence the + 1. For "x  ok" the
    // status covers columns 80 to 83, and column 79 must keep attribute 0.
    const std::size_t start = 84 - c.tail.size() + 1;
    EXPECT_EQ(a[start - 1], 0) << c.text;
    for (std::size_t i = start; i < 84; ++i)
      EXPECT_EQ(a[i], kAttrBoldGreen) << c.text << i;
  }
}

TEST_F(StatusPanelTest, StatusWiderThanTheLineOverwritesItAndAddClearsOnlyNewLine) {
  panel.LXadd("Writing");
  panel.LXstatus(std::string(90, 'E'), 0, kAttrBoldRed);
  EXPECT_EQ(last(), std::string(84, 'E'));
  EXPECT_EQ(panel.line(0).attributes[0], kAttrBoldRed);
  panel.LXadd("Verify");
  EXPECT_EQ(panel.line(0).attributes[83], kAttrBoldRed);
  EXPECT_EQ(panel.line(1).attributes[83], 0);
}

TEST_F(StatusPanelTest, StatusAndProgressDoNothingOnAnEmptyPanel) {
  Recorder r;
  panel.addListener(&r);
  panel.LXstatus("ok", 4, kAttrBoldGreen);
  // This would be 50 % with a step of 0, so only the check for an empty panel can hold it back.
  panel.LXprogress(1, 2, 0);
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(panel.lineCount(), 0);
  EXPECT_EQ(panel.lastPercent(), StatusPanel::kNoPercent);
}

TEST_F(StatusPanelTest, ProgressDrawsOnlyWhenAdvancedByStep) {
  Recorder r;
  panel.addListener(&r);
  panel.LXadd("Writing");
  panel.LXprogress(50, 200, 5);
  EXPECT_EQ(last().substr(81), "25%");
  EXPECT_EQ(panel.shadedPercent(), 25);
  panel.LXprogress(52, 200, 5); // 26 %: too small a step
  EXPECT_EQ(panel.lastPercent(), 25);
  panel.LXprogress(70, 200, 5);
  EXPECT_EQ(last().substr(81), "35%");
  // 60 of 200 is 30 %, and 30 - 35 is below even a step of 0.
  panel.LXprogress(60, 200, 0); // step 0 still never goes back
  EXPECT_EQ(panel.lastPercent(), 35);
  panel.LXprogress(200, 200, 0);
  EXPECT_EQ(last().substr(0, 7), "Writing");
  EXPECT_EQ(last().substr(80), "100%");
  EXPECT_EQ(r.events, (std::vector<std::string>{"add 0", "progress 0 25", "progress 0 35",
                                                "progress 0 100"}));
  panel.LXadd("Next"); // a new line always draws its first progress
  // LXadd has set the last percentage back to -100, so 0 counts as an advance of 100 and passes
  // the step of 50.
  panel.LXprogress(0, 10, 50);
  EXPECT_EQ(panel.lastPercent(), 0);
}

TEST_F(StatusPanelTest, ProgressPercentIsClampedAndTotalZeroUsesDone) {
  struct Case {
    std::int32_t done, total;
    int percent;
  };
  // Two cases depend on 64-bit arithmetic: INT32_MAX of 1, and INT32_MIN of -1, whose quotient is
  // positive and is clamped to 100. 1 of -2 gives -50, clamped to 0.
  const Case cases[] = {{150, 0, 100},       {-5, 0, 0},          {42, 0, 42},
                        {INT32_MAX, 1, 100}, {-10, 100, 0},       {INT32_MAX, INT32_MAX, 100},
                        {1, -2, 0},          {INT32_MIN, -1, 100}};
  for (const auto& c : cases) {
    // A new line for each case resets the last percentage; without it the 0 expected after the
    // first case's 100 would not be drawn.
    panel.LXadd("x");
    panel.LXprogress(c.done, c.total, 0);
    EXPECT_EQ(panel.lastPercent(), c.percent) << c.done << "/" << c.total;
  }
}

TEST_F(StatusPanelTest, TitleFollowsTheActivity) {
  panel.LXadd("Erasing: block 3");
  EXPECT_EQ(ui.title, "ISP - Erasing");
  panel.LXadd("Starting ISP mode");
  EXPECT_EQ(ui.title, "ISP - Starting ISP mode");
  panel.LXprogress(1, 4, 1);
  EXPECT_EQ(ui.title, "ISP - 25% - Starting ISP mode");
  panel.LXstatus("ok", 4, kAttrBoldGreen);
  EXPECT_EQ(ui.title, "ISP");
  panel.LXadd(std::string(300, 'y')); // caption and text together stay within a text
  EXPECT_EQ(ui.title.size(), Text::kMax);
}

TEST_F(StatusPanelTest, ClearReportsAndEmptiesEveryLine) {
  Recorder r;
  panel.addListener(&r);
  panel.LXadd("a");
  panel.LXstatus("ok", 0, 10);
  panel.setGeometry({80, 160, 8, 16});
  panel.LXclear();
  EXPECT_EQ(panel.columns(), 10);
  EXPECT_EQ(panel.rows(), 10);
  EXPECT_TRUE(panel.line(0).empty());
  // Column 83 held the status attribute and now lies outside the 10 columns, so this shows that
  // LXclear resets the whole attribute array and not just the visible part.
  EXPECT_EQ(panel.line(0).attributes[83], 0);
  EXPECT_EQ(r.events, (std::vector<std::string>{"add 0", "change 0", "clear"}));
  for (int i = 0; i < 11; ++i)
    panel.LXadd("l");
  EXPECT_EQ(r.events.back(), "add 9 scrolled");
}

TEST(StatusPanelUnmeasured, UsableBeforeTheFirstClear) {
  // With one column and one row to start from, "b" scrolls "a" out, and the status is cut to "o"
  // before its width of 4 is looked at.
  StatusPanel panel;
  panel.LXadd("a");
  panel.LXadd("b");
  panel.LXstatus("ok", 4, 0);
  EXPECT_EQ(panel.lineCount(), 1);
  EXPECT_EQ(panel.line(0).text, "o"); // cut to the one column
}

TEST(AttributeColours, ChosenByFaceBrightness) {
  EXPECT_EQ(attributeColoursFor(0xE0E0E0).green, 0x00FF00u); // sum 672
  EXPECT_EQ(attributeColoursFor(0xE0E0E0).red, 0x0000FFu);
  EXPECT_EQ(attributeColoursFor(0xE0E0E1).red, 0x0000D0u); // sum 673
  EXPECT_EQ(attributeColoursFor(0xFFFFFF).blue, 0xD00000u);
  EXPECT_EQ(attributeColoursFor(0x000000).blue, 0xFF0000u);
}

TEST(AttributeColours, CharacterColourAndShade) {
  const AttributeColours c{0x0000D0, 0x00D000, 0xD00000};
  EXPECT_EQ(characterColour(10, c, 0x123456), 0x00D000u);
  EXPECT_TRUE(isBold(10));
  EXPECT_EQ(characterColour(9, c, 0x123456), 0x0000D0u);
  // 7 sets all three colour bits, so the three colours are ORed together; 8 below is bold alone,
  // which counts as no colour and gives the text colour.
  EXPECT_EQ(characterColour(7, c, 0x123456), 0xD0D0D0u);
  EXPECT_EQ(characterColour(8, c, 0x123456), 0x123456u);
  EXPECT_FALSE(isBold(7));
  // (7 * face + text) / 8 per channel
  EXPECT_EQ(shadeColour(0xF0F0F0, 0x000000), 0xD2D2D2u);
  // The low byte is 7 * 255 / 8 = 223 (0xDF) from the face, the high byte 255 / 8 = 31 (0x1F) from
  // the text; both fractions are dropped.
  EXPECT_EQ(shadeColour(0x0000FF, 0xFF0000), 0x1F00DFu);
}

} // namespace
} // namespace isp
