/*
 * Turns a question of the run into advice for the person answering it. The question's opening
 * words pick what Yes would do; the panel is then searched for the versions of device and file,
 * and both go into sentences saying what each answer leads to. Notices and retries return early,
 * before the versions are looked up. Nothing is kept between calls, so the panel and run state
 * must be those of the moment the question is put.
 */
#include "shell/question_help.h"

#include "run/version_rules.h"

namespace isp {

namespace {

constexpr std::string_view kDeviceLine = "Program version in hardware";
constexpr std::string_view kFileLine = "Program version in file";

struct Found {
  int row = -1;
  std::string version;  // the first word of the line's status: "6.15"
  bool unknown = false; // the placeholder of a device whose version could not be read
};

// The last line of the panel that starts with label.
Found FindVersion(const StatusPanel& panel, std::string_view label) {
  Found f;
  // Searching upwards makes the latest line win when the label was shown more than once. A line
  // with a blank status still sets row, but leaves version empty.
  for (int r = panel.lastRow(); r >= 0; --r) {
    const std::string& t = panel.line(r).text;
    if (t.compare(0, label.size(), label) != 0) continue;
    f.row = r;
    const std::string rest = t.substr(label.size());
    const auto b = rest.find_first_not_of(' ');
    if (b == std::string::npos) break;
    f.unknown = rest.compare(b, kUnknownVersion.size(), kUnknownVersion) == 0;
    // With no second blank, find gives npos and substr stops at the end of the text, so a status
    // of just "6.15" is taken whole.
    f.version = rest.substr(b, rest.find(' ', b) - b);
    break;
  }
  return f;
}

} // namespace

YesDoes YesDoesFor(std::string_view question) {
  for (const QuestionRule& r : kQuestionRules)
    if (question.substr(0, r.start.size()) == r.start) return r.yes;
  return YesDoes::Nothing;
}

QuestionHelp HelpForQuestion(std::string_view question, const StatusPanel& panel,
                             const RunState& run, const RetryNotice* lastRetry) {
  QuestionHelp h;
  const YesDoes yes = YesDoesFor(question);
  // Any other box is about the step the run is on.
  h.firstRow = h.lastRow = panel.lastRow();
  if (yes == YesDoes::Nothing) return h;
  if (yes == YesDoes::Retry) {
    const std::string what = !run.confirmLabel.empty() ? run.confirmLabel
                             : lastRetry != nullptr    ? lastRetry->what
                                                       : std::string("the last step");
    h.detail = what + " was not confirmed";
    if (lastRetry != nullptr)
      h.detail += " (" + lastRetry->why + ", " + std::to_string(lastRetry->attempt) + " tries)";
    h.detail += ". Yes tries it again; No ends the run";
    h.detail += run.memoryTouched ? ", and the device is left without a working program." : ".";
    return h;
  }
  h.noByDefault = true;
  const Found device = FindVersion(panel, kDeviceLine);
  const Found file = FindVersion(panel, kFileLine);
  // Both lines must be present to move the rows; otherwise the range stays on the last line.
  // Either may come first.
  if (device.row >= 0 && file.row >= 0) {
    h.firstRow = std::min(device.row, file.row);
    h.lastRow = std::max(device.row, file.row);
  }
  // The unknown flag is needed because version then holds merely the first word of the
  // placeholder.
  const std::string now = device.unknown || device.version.empty()
                              ? std::string("the device's program (its version could not be read)")
                              : device.version;
  const std::string next =
      file.version.empty() ? std::string("the program in the file") : file.version;
  switch (yes) {
  case YesDoes::WriteOlder:
    h.detail = "Yes replaces the newer " + now + " with the older " + next + ".";
    break;
  case YesDoes::LoseSettings:
    h.detail = "Yes replaces " + now + " with " + next + ", and the device's settings are lost.";
    break;
  case YesDoes::ReplaceLoader:
    h.detail = "Yes replaces the device's boot loader module first, then its program.";
    break;
  default: h.detail = "Yes replaces " + now + " with " + next + "."; break;
  }
  h.detail += " The device is erased and written; No leaves it as it is.";
  return h;
}

} // namespace isp
