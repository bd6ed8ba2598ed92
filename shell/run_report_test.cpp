#include "shell/run_report.h"

#include <gtest/gtest.h>

#include <vector>

namespace isp {
namespace {

class RunReportTest : public ::testing::Test {
protected:
  void SetUp() override {
    panel.setGeometry({40, 10, 1, 1});
    panel.addListener(&report);
    panel.LXinit();
    report.begin();
  }
  void TearDown() override { panel.removeListener(&report); }
  void versions() {
    panel.LXadd("Program version in hardware");
    panel.LXstatus("1.00 X", 6, 0);
    panel.LXadd("Program version in file");
    panel.LXstatus("2.00 X", 6, 0);
  }
  std::uint32_t now = 1000;
  RunReport report{[this] { return now; }, [] { return 6400u; }};
  StatusPanel panel;
};

TEST_F(RunReportTest, WritePhaseShowsBytesRateAndTimeLeftOtherPhasesTime) {
  versions();
  panel.LXadd("Erasing");
  panel.LXprogress(0, 100, 1);
  now += 3000;
  EXPECT_EQ(report.progressNote(panel.lastRow(), 50), "3 s, 3 s left");
  panel.LXstatus("ok", 4, kAttrBoldGreen);
  panel.LXadd("Programming");
  panel.LXprogress(0, 50, 1);
  EXPECT_EQ(report.progressNote(panel.lastRow(), 0), "");
  now += 2000;
  EXPECT_EQ(report.progressNote(panel.lastRow(), 50), "3.2/6.4 kB, 1.6 kB/s, 2 s left");
  now += 2000;
  EXPECT_EQ(report.progressNote(panel.lastRow(), 100), "6.4/6.4 kB, 1.6 kB/s");
}

// A short line drops the rate first, then the bytes; the time left goes last.
TEST_F(RunReportTest, NoteLeavesOutWhatDoesNotFit) {
  panel.LXadd("Programming");
  panel.LXprogress(0, 50, 1);
  now += 2000;
  const int row = panel.lastRow();
  struct Case {
    std::size_t room;
    const char* note;
  };
  for (const Case& c : std::vector<Case>{{100, "3.2/6.4 kB, 1.6 kB/s, 2 s left"},
                                         {30, "3.2/6.4 kB, 1.6 kB/s, 2 s left"},
                                         {29, "3.2/6.4 kB, 2 s left"},
                                         {19, "2 s left"},
                                         {8, "2 s left"},
                                         {7, ""}})
    EXPECT_EQ(report.progressNote(row, 50, c.room), c.note) << c.room;
}

TEST_F(RunReportTest, RecordOfEachRunCountsFromItsBegin) {
  versions();
  panel.LXadd("Programming");
  panel.LXprogress(0, 50, 1);
  report.countRetry();
  now += 72000;
  const RunRecord written = report.end(22278, "written", "", "");
  EXPECT_EQ(written.versionBefore, "1.00 X");
  EXPECT_EQ(written.versionAfter, "2.00 X");
  EXPECT_EQ(written.bytesWritten, 6400u);
  EXPECT_EQ(written.durationMs, 72000u);
  EXPECT_EQ(written.retries, 1);
  EXPECT_EQ(SummaryText(written), "Summary: written (result 6) in 1:12\n"
                                  "  before: 1.00 X\n"
                                  "  after:  2.00 X\n"
                                  "  written: 6400 bytes\n"
                                  "  retries: 1\n");
  // A failed run keeps the device's version unless erasing had begun.
  EXPECT_EQ(SummaryText(report.end(4, "declined", "the question was answered No", "")),
            "Summary: declined (result 4) in 1:12\n"
            "  before: 1.00 X\n"
            "  after:  1.00 X (unchanged)\n"
            "  retries: 1\n"
            "  reason: the question was answered No\n");
  const RunRecord erased = report.end(4, "stopped", "stopped", "Switch it off and on.");
  EXPECT_TRUE(erased.leftWithoutProgram);
  EXPECT_EQ(erased.versionAfter, "");
  EXPECT_EQ(erased.bytesWritten, 0u);
  EXPECT_NE(SummaryText(erased).find("  after:  no working program\n  next:   Switch it off and "
                                     "on.\n"),
            std::string::npos);

  // The next run starts afresh: its time, retries and versions are its own.
  report.begin();
  now += 3000;
  panel.LXadd("Program version in hardware 2.00 X");
  const RunRecord same = report.end(5, "same", "", "");
  EXPECT_EQ(SummaryText(same), "Summary: same (result 5) in 3 s\n"
                               "  before: 2.00 X\n"
                               "  after:  2.00 X (unchanged)\n");
}

} // namespace
} // namespace isp
