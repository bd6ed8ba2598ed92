#include "cli/terminal_panel.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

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

// A terminal made narrower than the panel: each line drawn fits its width less one, the status
// kept at its end, and the note beside a percentage gives up what does not fit.
TEST_F(TerminalPanelTest, LinesFollowTheTerminalsWidth) {
  start(true);
  int columns = 50;
  view->setWidth([&columns] { return columns; });
  view->setProgressNote([](int, int, std::size_t room) {
    const std::string full = "3.2/6.4 kB, 3 s left";
    return full.size() <= room ? full : room >= 8 ? std::string("3 s left") : std::string();
  });
  panel.LXadd("Writing");
  out.str("");
  panel.LXprogress(1, 2, 1);
  EXPECT_EQ(out.str(), "\rWriting   \x1b[0;100m       50%\x1b[0m  3.2/6.4 kB, 3 s left\x1b[K");
  columns = 31;
  out.str("");
  panel.LXprogress(3, 4, 1);
  EXPECT_EQ(out.str(), "\rWriting        \x1b[0;100m  75%\x1b[0m  3 s left\x1b[K");
  columns = 12;
  out.str("");
  panel.LXstatus("ok", 4, kAttrBoldGreen);
  EXPECT_EQ(out.str(), "\rWriting\x1b[0;1;32m  ok\x1b[0m\x1b[K");
  columns = 6;
  out.str("");
  panel.LXadd("Verifying");
  EXPECT_EQ(out.str(), "\nVerif\x1b[K");
}

TEST(TerminalPanelFit, TrailingSpacesThenTheWidestGapThenTheEnd) {
  StatusPanel::Line line;
  line.text = "ab   cd      ok  ";
  line.attributes[13] = line.attributes[14] = kAttrBoldGreen;
  struct Case {
    std::size_t width;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{17, "ab   cd      ok  "},
                                         {15, "ab   cd      ok"},
                                         {12, "ab   cd   ok"},
                                         {9, "ab cd  ok"},
                                         {4, "ab c"}}) {
    const auto fitted = TerminalPanel::fit(line, c.width);
    EXPECT_EQ(fitted.text, c.text) << c.width;
    const auto ok = fitted.text.find("ok");
    if (ok != std::string::npos) {
      EXPECT_EQ(fitted.attributes[ok], kAttrBoldGreen) << c.width;
    }
  }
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
