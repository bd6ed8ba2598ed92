/*
 * Plays status lines and progress into a StatusPanel with RunReport listening and compares the
 * exact texts. Time is a plain variable that the tests advance, so rates and durations are exact.
 * The fixture also attaches a TerminalPanel in log mode, which asks the report for its note at
 * each progress step; the last test uses the report alone.
 */
#include "cli/run_report.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/terminal_panel.h"

namespace isp::cli {
namespace {

class RunReportTest : public ::testing::Test {
protected:
  void SetUp() override {
    panel.setGeometry({40, 10, 1, 1});
    panel.addListener(&report);
    panel.addListener(&view);
    view.setProgressNote(
        [this](int row, int percent) { return report.progressNote(row, percent); });
    panel.LXinit();
  }
  void TearDown() override {
    panel.removeListener(&view);
    panel.removeListener(&report);
  }
  // Declared before report, whose constructor already reads the clock through it.
  std::uint64_t now = 1000;
  RunReport report{[this] { return now; }, [] { return 6400u; }};
  std::ostringstream out;
  // Not a terminal, with a log step of 50, so progress is written only at 50 and 100 percent.
  TerminalPanel view{out, false, 50};
  StatusPanel panel;
};

TEST_F(RunReportTest, WritePhaseShowsBytesRateAndTimeLeftOtherPhasesTime) {
  panel.LXadd("Program version in hardware");
  panel.LXstatus("1.00 X", 6, 0);
  panel.LXadd("Program version in file");
  panel.LXstatus("2.00 X", 6, 0);
  // Pads to the panel's 40 columns with the status at the right edge.
  auto line = [](const std::string& left, const std::string& right) {
    return left + std::string(40 - left.size() - right.size(), ' ') + right;
  };
  panel.LXadd("Erasing");
  // The first step starts the phase at the current time; at 0 percent there is no note and no log
  // line yet.
  panel.LXprogress(0, 100, 1);
  now += 3000;
  panel.LXprogress(50, 100, 1);
  panel.LXstatus("ok", 4, kAttrBoldGreen);
  panel.LXadd("Programming");
  panel.LXprogress(0, 50, 1);
  // Half of 6400 bytes in 2 s is 1.6 kB/s with 2 s left; the second half takes as long, so the
  // rate holds at 100 percent and no time left is shown.
  now += 2000;
  panel.LXprogress(25, 50, 1);
  now += 2000;
  panel.LXprogress(50, 50, 1);
  panel.LXstatus("ok", 4, kAttrBoldGreen);
  EXPECT_EQ(out.str(), line("Program version in hardware", "1.00 X") + "\n" +
                           line("Program version in file", "2.00 X") + "\n" +
                           line("Erasing", "50%") + "  3 s, 3 s left\n" + line("Erasing", "ok") +
                           "\n" + line("Programming", "50%") +
                           "  3.2/6.4 kB, 1.6 kB/s, 2 s left\n" + line("Programming", "100%") +
                           "  6.4/6.4 kB, 1.6 kB/s\n" + line("Programming", "ok") + "\n");
  // 3 + 2 + 2 + 65 seconds since the report was built make the 72 s shown as 1:12.
  now += 65000;
  EXPECT_EQ(report.summary(6, "written"), "Summary: written (result 6) in 1:12\n"
                                          "  before: 1.00 X\n"
                                          "  after:  2.00 X\n"
                                          "  written: 6400 bytes\n");
  // Any result but 6 leaves out the bytes, although a write phase was seen, and 4 also has no
  // version afterwards.
  EXPECT_EQ(report.summary(4, "failed"), "Summary: failed (result 4) in 1:12\n"
                                         "  before: 1.00 X\n");
}

TEST(RunReport, SameFirmwareKeepsItsVersionAndWritesNothing) {
  std::uint64_t now = 0;
  RunReport report([&now] { return now; });
  StatusPanel panel;
  panel.setGeometry({40, 10, 1, 1});
  panel.addListener(&report);
  panel.LXinit();
  // Here the version is part of the added line instead of a later status; both ways are read.
  panel.LXadd("Program version in hardware 2.00 X");
  EXPECT_EQ(report.summary(5, "same"), "Summary: same (result 5) in 0 s\n"
                                       "  before: 2.00 X\n"
                                       "  after:  2.00 X (unchanged)\n");
  panel.removeListener(&report);
}

} // namespace
} // namespace isp::cli
