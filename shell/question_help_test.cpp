/*
 * Checks the advice text, the default answer and the panel rows for questions that write the
 * device, for a retry and for a plain notice. Each test fills a real StatusPanel through the small
 * Panel wrapper and compares whole sentences, so a change of wording in the code has to be
 * repeated here.
 */
#include "shell/question_help.h"

#include <gtest/gtest.h>

#include "run/version_rules.h"

namespace isp {
namespace {

// A panel of 84 columns with these lines, each as the run writes it: a label and its status.
struct Panel {
  // The geometry comes first, as 672 pixels at 8 a character make the 84 columns. An empty status
  // leaves the bare label, like a step still under way.
  explicit Panel(std::vector<std::pair<std::string, std::string>> lines) {
    panel.setGeometry({672, 208, 8, 16});
    panel.LXinit();
    for (const auto& [label, status] : lines) {
      panel.LXadd(label);
      if (!status.empty()) panel.LXstatus(status, 4, 0);
    }
  }
  StatusPanel panel;
};

// The order matters: the tests expect the version lines in rows 1 and 2, with "Comparing" after
// them as row 3, so that the version rows differ from the last line.
const std::vector<std::pair<std::string, std::string>> kVersions{
    {"Starting ISP mode", "ok"},
    {"Program version in hardware", "6.15 2026-01-15 DEMO CONTROL PANEL"},
    {"Program version in file", "6.20 2026-01-15 DEMO CONTROL PANEL"},
    {"Comparing", "new"},
};

// Several questions also end in "Continue ?", which shows that the rule is chosen by how the text
// starts.
TEST(QuestionHelp, SaysWhatYesWritesAndLeavesNoOnReturn) {
  struct Case {
    const char* question;
    std::string device; // the device's version status
    const char* detail;
  };
  const Case cases[] = {
      {"Continue ?", "6.15 2026-01-15 X",
       "Yes replaces 6.15 with 6.20. The device is erased and written; No leaves it as it is."},
      {"Firmware version in file is older than in device.\n\nContinue ?", "6.25 2026-01-15 X",
       "Yes replaces the newer 6.25 with the older 6.20. The device is erased and written; No "
       "leaves it as it is."},
      {"Updating firmware will result in settings loss.  Continue ?", "1.00 2026-01-15 X",
       "Yes replaces 1.00 with 6.20, and the device's settings are lost. The device is erased and "
       "written; No leaves it as it is."},
      {"ISP module should be updated.  Continue ?", "6.15 2026-01-15 X",
       "Yes replaces the device's boot loader module first, then its program. The device is "
       "erased and written; No leaves it as it is."},
      {"Continue ?", std::string(kUnknownVersion),
       "Yes replaces the device's program (its version could not be read) with 6.20. The device "
       "is erased and written; No leaves it as it is."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    auto lines = kVersions;
    // Row 1 is the device's version line; the file stays at 6.20, so 6.25 here makes the file the
    // older one.
    lines[1].second = c.device;
    Panel p(lines);
    const QuestionHelp h = HelpForQuestion(c.question, p.panel, RunState{}, nullptr);
    EXPECT_EQ(h.detail, c.detail);
    EXPECT_TRUE(h.noByDefault);
    EXPECT_EQ(h.firstRow, 1); // the two version lines
    EXPECT_EQ(h.lastRow, 2);
  }
}

// The first call has a retry notice and untouched memory, the second has no notice but touched
// memory. Together they cover the bracketed cause, which disappears without a notice, and both
// endings of the sentence.
TEST(QuestionHelp, TheRetrySaysWhatFailedAndWhatNoLeaves) {
  Panel p({{"Erasing", "ok"}, {"Programming", ""}});
  RunState run;
  run.confirmLabel = "block 17";
  const RetryNotice last{"block 17", "no answer", 4, 4};
  const QuestionHelp before = HelpForQuestion("Error - try again ?", p.panel, run, &last);
  EXPECT_EQ(before.detail, "block 17 was not confirmed (no answer, 4 tries). Yes tries it again; "
                           "No ends the run.");
  EXPECT_FALSE(before.noByDefault);
  EXPECT_EQ(before.firstRow, 1);
  run.memoryTouched = true; // erased, not written again yet
  const QuestionHelp writing = HelpForQuestion("Error - try again ?", p.panel, run, nullptr);
  EXPECT_EQ(writing.detail, "block 17 was not confirmed. Yes tries it again; No ends the run, and "
                            "the device is left without a working program.");
}

// A notice adds nothing and keeps its button on Return; its box stays clear of the last line.
TEST(QuestionHelp, ANoticeIsAboutTheStepTheRunIsOn) {
  // The version lines are present on purpose: a notice must still point at row 3 and not at rows 1
  // and 2.
  Panel p(kVersions);
  const QuestionHelp h = HelpForQuestion("No expander was found.", p.panel, RunState{}, nullptr);
  EXPECT_EQ(h.detail, "");
  EXPECT_FALSE(h.noByDefault);
  EXPECT_EQ(h.firstRow, 3);
  EXPECT_EQ(h.lastRow, 3);
}

} // namespace
} // namespace isp
