/*
 * Stands between the run and the front end's interface: a question is either passed on to the
 * wrapped interface or answered here and reported through notice. The run state is held by
 * reference, so a change of mode counts from the next question on. The choice of one entry depends
 * on fullAutoMode, the other questions on automaticMode.
 */
#include "shell/automatic_answers.h"

namespace isp {

namespace {

const char* nameOf(Answer a) {
  switch (a) {
  case Answer::No: return "No";
  case Answer::Cancel: return "Cancel";
  case Answer::Abort: return "Abort";
  case Answer::Ok: return "OK";
  default: return "closed";
  }
}

// The CR of a CR LF pair is dropped and its LF becomes the space, so the pair gives one space, not
// two. "A\r\nB\rC\n" becomes "A B C"; spaces at the end of a text without a final line end are
// kept.
std::string oneLine(const std::string& text) {
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue; // CR LF
    line += text[i] == '\n' || text[i] == '\r' ? ' ' : text[i];
  }
  // A text whose every line ends with a line end (the expander summary) ends without a space.
  while (!line.empty() && line.back() == ' ' && !text.empty() &&
         (text.back() == '\n' || text.back() == '\r'))
    line.pop_back();
  return line;
}

} // namespace

// The callback is optional, and calling an empty std::function would throw.
void AutomaticAnswers::notice(const std::string& what, const std::string& answer) {
  if (notice_) notice_("automatic mode: \"" + oneLine(what) + "\" answered " + answer);
}

Answer AutomaticAnswers::messageBox(const std::string& text, BoxKind kind, unsigned buttons) {
  if (!unattended()) return inner_.messageBox(text, kind, buttons);
  const Answer answer = EndingAnswer(buttons);
  notice(text, nameOf(answer));
  return answer;
}

std::optional<int> AutomaticAnswers::chooseOne(const std::string& caption, const std::string& info,
                                               const std::vector<ChoiceItem>& items, bool sorted,
                                               int preselect) {
  if (!state_.fullAutoMode) return inner_.chooseOne(caption, info, items, sorted, preselect);
  // The range is tested before the entry is read, so -1 or an index past the list falls through to
  // Cancel, as a disabled entry does. The result is the entry's number, not its index.
  if (preselect >= 0 && static_cast<std::size_t>(preselect) < items.size() &&
      items[static_cast<std::size_t>(preselect)].enabled) {
    const ChoiceItem& item = items[static_cast<std::size_t>(preselect)];
    notice(caption, item.text);
    return item.number;
  }
  notice(caption, "Cancel");
  return std::nullopt;
}

std::optional<std::vector<int>> AutomaticAnswers::chooseMany(const std::string& caption,
                                                             const std::vector<ChoiceItem>& items) {
  // Nobody at the station chooses (the expanders): the list as the dialog would open it, the
  // ticked entries that may be chosen, in both automatic modes.
  if (!unattended()) return inner_.chooseMany(caption, items);
  // With nothing ticked the result is an empty list, which differs from the nullopt of a cancelled
  // dialog.
  std::vector<int> chosen;
  for (const ChoiceItem& item : items)
    if (item.enabled && item.checked) chosen.push_back(item.number);
  notice(caption, std::to_string(chosen.size()) + " ticked");
  return chosen;
}

// A suppressed text is dropped without a notice, since it asks nothing.
void AutomaticAnswers::showText(const std::string& caption, const std::string& text) {
  if (!unattended()) inner_.showText(caption, text);
}

std::optional<std::string> AutomaticAnswers::inputBox(const std::string& caption,
                                                      const std::string& prompt,
                                                      const std::string& preset) {
  if (!unattended()) return inner_.inputBox(caption, prompt, preset);
  notice(caption, "Cancel");
  return std::nullopt;
}

bool AutomaticAnswers::showPortDialog(PortDialog& dialog) {
  if (!unattended()) return inner_.showPortDialog(dialog);
  notice("Choose port", "Cancel");
  return false;
}

} // namespace isp
