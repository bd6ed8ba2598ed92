#pragma once
// What a person needs beside a question of the run to answer it: what each answer will do to
// the device (with the versions the panel shows), whether No is the answer that stands on
// Return, and the status panel lines the question is about. Toolkit-free: the window shows it
// in its message boxes; any front end may.
#include <string>
#include <string_view>

#include "devices/run_state.h"
#include "platform/ui.h"
#include "ui/status_panel.h"

namespace isp {

// What Yes does to the device.
enum class YesDoes : std::uint8_t {
  Nothing,       // a notice; its only button goes on
  Write,         // erases and writes the program of the file
  WriteOlder,    // writes an older program over a newer one
  LoseSettings,  // writes, and the device's settings are lost
  ReplaceLoader, // replaces the boot loader module, then the program
  Retry,         // tries the step that was not confirmed again
};

// The run's questions, by the start of their text.
struct QuestionRule {
  std::string_view start;
  YesDoes yes;
};
inline constexpr QuestionRule kQuestionRules[] = {
    {"Firmware version in file is older than in device.", YesDoes::WriteOlder},
    {"Updating firmware will result in settings loss.", YesDoes::LoseSettings},
    {"ISP module should be updated.", YesDoes::ReplaceLoader},
    {"Continue ?", YesDoes::Write},
    {"Error - try again ?", YesDoes::Retry},
};
YesDoes YesDoesFor(std::string_view question);

struct QuestionHelp {
  std::string detail;       // what the answers do; empty when there is nothing to add
  bool noByDefault = false; // Return answers No: Yes would change the device's memory
  int firstRow = -1;        // the panel rows the question is about (the last line unless it
                            // names others); -1 while the panel is empty
  int lastRow = -1;
};

// lastRetry: the retry last announced in this run, or null.
QuestionHelp HelpForQuestion(std::string_view question, const StatusPanel& panel,
                             const RunState& run, const RetryNotice* lastRetry);

} // namespace isp
