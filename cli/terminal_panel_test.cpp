/*
 * Checks the exact characters TerminalPanel writes, escape codes included, for a log and for a
 * terminal. The fixture's start() chooses between the two and attaches the view to a panel 20
 * columns wide; the tests then drive the panel and compare the stream. The last test calls
 * render() directly with hand-made attributes.
 */
#include "cli/terminal_panel.h"

#include <gtest/gtest.h>

#include <sstream>

namespace isp::cli {
namespace {

class TerminalPanelTest : public ::testing::Test {
protected:
  void start(bool terminal) {
    view = std::make_unique<TerminalPanel>(out, terminal);
    panel.setGeometry({20, 10, 1, 1});
    panel.addListener(view.get());
    panel.LXinit();
  }
  // Declared before view, whose destructor still uses the stream.
  std::ostringstream out;
  StatusPanel panel;
  std::unique_ptr<TerminalPanel> view;
};

TEST_F(TerminalPanelTest, LogGetsEachLineOnceInPlainTextWithStatusRightAligned) {
  start(false);
  panel.LXadd("Erasing");
  EXPECT_EQ(out.str(), ""); // waits for its status
  panel.LXstatus("ok", 4, kAttrBoldGreen);
  panel.LXadd("Writing");
  // Of the 21 steps only 25, 50, 75 and 100 are logged, the default step being 25.
  for (int done = 0; done <= 100; done += 5)
    panel.LXprogress(done, 100, 1);
  panel.LXstatus("ok", 4, kAttrBoldGreen);
  panel.LXadd("Verify\x1b[2J"); // a device's text cannot steer the terminal
  // The last line has had no status, so it is still pending and is written only now.
  view->interrupt();
  EXPECT_EQ(out.str(), "Erasing           ok\n"
                       "Writing          25%\n"
                       "Writing          50%\n"
                       "Writing          75%\n"
                       "Writing         100%\n"
                       "Writing           ok\n"
                       "Verify?[2J\n");
}

TEST_F(TerminalPanelTest, LogWritesAnUnfinishedProgressLineAtTheNextLine) {
  start(false);
  panel.LXadd("Writing");
  panel.LXprogress(30, 100, 1);
  // After 30 was logged the next step is due at 55, so 40 waits and is written when "Stopped" is
  // added.
  panel.LXprogress(40, 100, 1);
  panel.LXadd("Stopped");
  panel.LXclear();
  EXPECT_EQ(out.str(), "Writing          30%\nWriting          40%\nStopped\n");
}

TEST_F(TerminalPanelTest, TerminalRedrawsTheLastLineInPlaceWithColours) {
  start(true);
  panel.LXadd("Erasing");
  panel.LXstatus("ERROR", 4, kAttrBoldRed);
  panel.LXadd("Next");
  // The status redraws the line after a return, while the next line first ends it with a newline.
  // Trailing spaces stay on a terminal.
  EXPECT_EQ(out.str(), "Erasing             \x1b[K"
                       "\rErasing      \x1b[0;1;31m  ERROR\x1b[0m\x1b[K"
                       "\nNext                \x1b[K");
}

TEST_F(TerminalPanelTest, TerminalShadesTheRestOfTheProgressLine) {
  start(true);
  panel.LXadd("Writing");
  // Drops the first drawing so that only the redraw is compared.
  out.str("");
  panel.LXprogress(1, 2, 1); // 50 %: columns 10 to 19 shaded
  EXPECT_EQ(out.str(), "\rWriting   \x1b[0;100m       50%\x1b[0m\x1b[K");
  // Ends the open line, which is why the drawing below has no leading return.
  view->interrupt();
  out.str("");
  panel.LXstatus("ok", 0, 0); // after a question: drawn afresh, unshaded
  EXPECT_EQ(out.str(), "Writing           ok\x1b[K");
}

TEST(TerminalPanelRender, AttributesBecomeAnsiColoursAndBold) {
  StatusPanel::Line line;
  line.text = "abc";
  // 10 is bold with colour 2 and 12 is bold with colour 4, giving 32 and 34.
  line.attributes = {0, 10, 12};
  EXPECT_EQ(TerminalPanel::render(line, true), "a\x1b[0;1;32mb\x1b[0;1;34mc\x1b[0m");
  // Equal neighbours share one code, and the reset before the plain "c" makes another at the end
  // unnecessary.
  line.attributes = {7, 7, 0};
  EXPECT_EQ(TerminalPanel::render(line, true), "\x1b[0;37mab\x1b[0mc");
  EXPECT_EQ(TerminalPanel::render(line, false), "abc");
}

} // namespace
} // namespace isp::cli
