/*
 * Plays scripted keystrokes into a TerminalUi through string streams and checks both the answer
 * returned and the text printed. A Session ties one input script to one TerminalUi. Reading uses
 * the script up and closed input changes the object for good, so unrelated scenarios get separate
 * Sessions. The last test builds its objects by hand instead, because it checks how panel, title
 * and question interleave on one output stream.
 */
#include "cli/terminal_ui.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/terminal_panel.h"
#include "package/ispstd.h"
#include "ui/status_panel.h"

namespace isp::cli {
namespace {

struct Session {
  explicit Session(std::string input, bool interactive = true)
      : in(std::move(input)), ui(in, out, interactive) {}
  // The streams are declared before ui because ui keeps references to them: members are built in
  // this order and destroyed in reverse, so the references stay valid as long as ui lives.
  std::istringstream in;
  std::ostringstream out;
  TerminalUi ui;
};

TEST(TerminalUi, MessageBoxAcceptsKeysAndWordsAndAsksAgainOnNonsense) {
  struct Case {
    std::string input;
    unsigned buttons;
    Answer answer;
  };
  // A refused line uses up one line of input and the question is put again: "maybe" is dropped,
  // then "a" gives YesToAll. "NO" shows that case does not matter.
  const Case cases[] = {
      {"y\n", kYes | kNo, Answer::Yes},
      {"NO\n", kYes | kNo, Answer::No},
      {"maybe\na\n", kYes | kNo | kYesToAll, Answer::YesToAll},
      {"a\nn\n", kYes | kNo, Answer::No}, // "a" is not offered here
      {"\n", kOk, Answer::Ok},
      {"r\n", kAbort | kRetry | kIgnore, Answer::Retry},
  };
  for (const auto& c : cases) {
    Session s(c.input);
    EXPECT_EQ(s.ui.messageBox("Downgrade?", BoxKind::Warning, c.buttons), c.answer) << c.input;
  }
  Session s("y\n");
  s.ui.messageBox("Downgrade\nfirmware?", BoxKind::Confirmation, kYes | kNo | kYesToAll);
  EXPECT_EQ(s.out.str(), "Question: Downgrade\nfirmware?\n[y]es / [n]o / yes to [a]ll? ");
}

TEST(TerminalUi, WithoutTerminalQuestionsGetTheAnswerThatChangesNothing) {
  struct Case {
    unsigned buttons;
    Answer answer;
  };
  const Case cases[] = {{kYes | kNo, Answer::No},
                        {kYes | kNo | kYesToAll, Answer::No},
                        {kAbort | kRetry | kIgnore, Answer::Abort},
                        {kRetry | kCancel, Answer::Cancel},
                        {kOk, Answer::Ok}};
  for (const auto& c : cases) {
    Session s("y\n", false); // input that is not a terminal is never read
    EXPECT_EQ(s.ui.messageBox("Q", BoxKind::Confirmation, c.buttons), c.answer);
    // Reading the waiting line would have moved the position to 2, so 0 proves that nothing was
    // consumed.
    EXPECT_EQ(s.in.tellg(), 0);
  }
  Session s("", false);
  s.ui.messageBox("Restore defaults?", BoxKind::Confirmation, kYes | kNo);
  EXPECT_EQ(s.out.str(), "Question: Restore defaults?\n(no terminal: answered No)\n");
}

TEST(TerminalUi, ClosedInputStopsAskingForGood) {
  // This Session starts out interactive; the first failed read turns it unattended, which is why
  // interactive() is checked only after a question.
  Session s("");
  EXPECT_EQ(s.ui.messageBox("Q", BoxKind::Confirmation, kYes | kNo), Answer::No);
  EXPECT_FALSE(s.ui.interactive());
  EXPECT_NE(s.out.str().find("(no terminal: answered No)"), std::string::npos);
  int counter = 0; // Confirm over a closed terminal never says Yes
  EXPECT_FALSE(Confirm(s.ui, "Overwrite?", 3, counter));
  EXPECT_EQ(counter, 0);
}

TEST(TerminalUi, ChooseOneListsSortedAndReadsTheNumberOfTheShownEntry) {
  const std::vector<ChoiceItem> items{{"Keypad", 7}, {"control panel", 3}, {"Expander", 9}};
  Session s("4\nx\n2\n");
  // 4 lies beyond the three entries and x is no number, so both are refused. 2 counts in the shown
  // order, which ignores case, and the result is Expander's value 9, not its position.
  EXPECT_EQ(s.ui.chooseOne("Choose device", "Unknown program.", items, true, -1), 9);
  const std::string listed = "Choose device\nUnknown program.\n"
                             "  1) control panel\n  2) Expander\n  3) Keypad\nChoose 1-3,";
  EXPECT_EQ(s.out.str().substr(0, listed.size()), listed);
  Session enter("\nc\n"); // Enter without a preselected entry asks again; c cancels
  EXPECT_EQ(enter.ui.chooseOne("Choose program", "", items, false, -1), std::nullopt);
  Session pre("\n");
  // The preselected 0 is an index into items as passed, before sorting: it means Keypad, which is
  // shown as number 3, and Enter returns its value 7.
  EXPECT_EQ(pre.ui.chooseOne("Choose card address", "", items, true, 0), 7);
  EXPECT_NE(pre.out.str().find(" *3) Keypad"), std::string::npos);
  EXPECT_NE(pre.out.str().find("[3]"), std::string::npos);
}

TEST(TerminalUi, ChooseOneWithoutTerminalTakesThePreselectedEntryOrCancels) {
  const std::vector<ChoiceItem> items{{"auto", 255}, {"0", 0}, {"1", 1}};
  Session a("", false);
  EXPECT_EQ(a.ui.chooseOne("Choose card address", "", items, false, 2), 1);
  EXPECT_NE(a.out.str().find("(no terminal: chose 1)"), std::string::npos);
  Session b("", false);
  EXPECT_EQ(b.ui.chooseOne("Choose program", "", items, false, -1), std::nullopt);
  EXPECT_NE(b.out.str().find("(no terminal: cancelled)"), std::string::npos);
  Session c("", false);
  EXPECT_EQ(c.ui.chooseOne("Choose program", "", items, false, 3), std::nullopt); // out of range
}

TEST(TerminalUi, ChooseManyTogglesEnabledEntriesOnly) {
  // After text and value come enabled and then ticked, so EX 2 is ticked but cannot be changed.
  std::vector<ChoiceItem> items{
      {"EX 1", 1, true, true}, {"EX 2", 2, false, true}, {"EX 3", 3, true, false}};
  Session s("n\n3 2\na\n1,3\n\n");
  // none: 1 off (2 disabled keeps its tick); 3 on, 2 refused; all: 1 and 3; toggle both off.
  EXPECT_EQ(s.ui.chooseMany("Choose expanders to update", items), std::vector<int>{});
  EXPECT_NE(s.out.str().find("no entry 2 to change"), std::string::npos);
  // EX 1 is ticked from the start and the input adds EX 3. EX 2 stays out of the result in spite
  // of its tick because it is disabled.
  Session t("3\n\n");
  EXPECT_EQ(t.ui.chooseMany("x", items), (std::vector<int>{1, 3}));
  // Cancelling gives no list at all, unlike the empty list above, which means accepted with
  // nothing ticked.
  Session c("c\n");
  EXPECT_EQ(c.ui.chooseMany("x", items), std::nullopt);
  Session u("", false);
  EXPECT_EQ(u.ui.chooseMany("x", items), std::vector<int>{1});
  EXPECT_NE(u.out.str().find("(no terminal: accepted 1 ticked)"), std::string::npos);
}

TEST(TerminalUi, InputBoxUsesPresetOnEnterAndCancelsWithoutTerminal) {
  Session s("\n");
  EXPECT_EQ(s.ui.inputBox("Serial number", "Enter new serial number:", "1234"), "1234");
  Session t(" 777 \n");
  EXPECT_EQ(t.ui.inputBox("Serial number", "Enter:", ""), "777");
  Session c("c\n");
  EXPECT_EQ(c.ui.inputBox("Serial number", "Enter:", "1"), std::nullopt);
  // Neither the waiting 5 nor the preset 1 is taken when nobody can confirm it.
  Session u("5\n", false);
  EXPECT_EQ(u.ui.inputBox("Serial number", "Enter:", "1"), std::nullopt);
  EXPECT_NE(u.out.str().find("(no terminal: cancelled)"), std::string::npos);
}

TEST(TerminalUi, QuestionsStartOnTheirOwnLineAndTitlesAreSanitised) {
  std::istringstream in("y\n");
  std::ostringstream out;
  TerminalPanel view(out, true);
  TerminalUi ui(in, out, true, true, &view);
  StatusPanel panel(&ui);
  panel.setGeometry({10, 5, 1, 1});
  panel.addListener(&view);
  panel.LXinit();
  panel.LXadd("Check\a");
  // title() keeps the text as given; the bell is replaced only in the output, where a raw one
  // would end the title sequence early.
  EXPECT_EQ(ui.title(), "ISP - Check\a");
  ui.messageBox("Go?", BoxKind::Confirmation, kYes | kNo);
  // "Check?" is padded to ten characters, and the newline before "Question" comes from ending the
  // panel's open line.
  EXPECT_EQ(out.str(), "Check?    \x1b[K\x1b]0;ISP - Check?\a\nQuestion: Go?\n[y]es / [n]o? ");
  ui.terminate();
  EXPECT_TRUE(ui.terminated());
}

} // namespace
} // namespace isp::cli
