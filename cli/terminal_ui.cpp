#include "cli/terminal_ui.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "cli/terminal_panel.h"

namespace isp::cli {

namespace {

// Ties a button bit to its answer and to the replies accepted for it. Keys must differ from each
// other, as the first offered match wins; abort uses b because a answers yes to all.
struct ButtonWord {
  unsigned button;
  Answer answer;
  const char* key;   // what the user types (or the whole word)
  const char* label; // how the prompt offers it
  const char* word;
};

// In the order the prompt offers them.
constexpr std::array<ButtonWord, 8> kButtons{{
    {kYes, Answer::Yes, "y", "[y]es", "yes"},
    {kNo, Answer::No, "n", "[n]o", "no"},
    {kYesToAll, Answer::YesToAll, "a", "yes to [a]ll", "all"},
    {kOk, Answer::Ok, "o", "[o]k", "ok"},
    {kAbort, Answer::Abort, "b", "a[b]ort", "abort"},
    {kRetry, Answer::Retry, "r", "[r]etry", "retry"},
    {kIgnore, Answer::Ignore, "i", "[i]gnore", "ignore"},
    {kCancel, Answer::Cancel, "c", "[c]ancel", "cancel"},
}};

const char* answerName(Answer a) {
  switch (a) {
  case Answer::Ok: return "OK";
  case Answer::Yes: return "Yes";
  case Answer::No: return "No";
  case Answer::YesToAll: return "Yes to All";
  case Answer::Abort: return "Abort";
  case Answer::Retry: return "Retry";
  case Answer::Ignore: return "Ignore";
  case Answer::Cancel: return "Cancel";
  // Left to the common return below, so the switch names each answer without a default.
  case Answer::Closed: break;
  }
  return "nothing";
}

const char* kindName(BoxKind k) {
  switch (k) {
  case BoxKind::Information: return "Information";
  case BoxKind::Confirmation: return "Question";
  case BoxKind::Warning: return "Warning";
  case BoxKind::Error: return "Error";
  }
  return "Message";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  // The carriage return is included so that input lines ending in CR LF compare like others.
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Expects a reply already in lower case.
bool isCancel(const std::string& s) { return s == "c" || s == "cancel" || s == "q"; }

// 1-based entry number typed by the user, or 0.
std::size_t entryNumber(const std::string& s, std::size_t count) {
  std::size_t n = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be a number in range: "3x", "-1", "0", an empty text and a value too large
  // for the type all give 0.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || n < 1 || n > count) return 0;
  return n;
}

// Case-insensitive order of the texts, as a sorted list box shows them.
std::vector<std::size_t> displayOrder(const std::vector<ChoiceItem>& items, bool sorted) {
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  if (sorted)
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return lower(items[a].text) < lower(items[b].text);
    });
  return order;
}

} // namespace

TerminalUi::TerminalUi(std::istream& in, std::ostream& out, bool interactive, bool titles,
                       TerminalPanel* panel)
    : in_(in), out_(out), interactive_(interactive), titles_(titles), panel_(panel) {}

// Returns the trimmed reply, or nothing when there is no answer. An empty reply is an answer,
// Enter, and each dialog decides what it means.
std::optional<std::string> TerminalUi::ask(const std::string& prompt) {
  if (!interactive_) return std::nullopt;
  out_ << prompt << std::flush;
  std::string line;
  // Reset for each question, since unattended() words its message by how the last one ended.
  interruptedAnswer_ = false;
  if (!std::getline(in_, line)) {
    if (interrupted_ && interrupted_()) {
      // The failed read left the stream in an error state; without clearing it, later questions
      // could not be read.
      in_.clear();
      interruptedAnswer_ = true;
      out_ << '\n';
      return std::nullopt;
    }
    interactive_ = false; // input closed: nobody is there to answer any more
    out_ << '\n';
    return std::nullopt;
  }
  return trim(line);
}

void TerminalUi::unattended(const std::string& what) {
  out_ << (interruptedAnswer_ ? "(interrupted: " : "(no terminal: ") << what << ")\n" << std::flush;
}

Answer TerminalUi::messageBox(const std::string& text, BoxKind kind, unsigned buttons) {
  if (panel_) panel_->interrupt();
  // With no known button no reply could ever match, so the box becomes a plain OK box.
  if ((buttons & (kOk | kYes | kNo | kYesToAll | kAbort | kRetry | kIgnore | kCancel)) == 0)
    buttons = kOk;
  out_ << kindName(kind) << ": " << printable(text, true) << '\n';
  std::string offer;
  for (const auto& b : kButtons)
    if (buttons & b.button) offer += (offer.empty() ? "" : " / ") + std::string(b.label);
  while (true) {
    const auto reply = ask(offer + "? ");
    if (!reply) break;
    const std::string r = lower(*reply);
    for (const auto& b : kButtons)
      if ((buttons & b.button) && (r == b.key || r == b.word)) return b.answer;
    // Enter acknowledges a box that has nothing to decide.
    if (r.empty() && buttons == kOk) return Answer::Ok;
  }
  // Nobody answered, so EndingAnswer() picks the result from the buttons offered, and the choice
  // is printed for whoever reads the output.
  const Answer answer = EndingAnswer(buttons);
  unattended(answer == Answer::Closed ? std::string("closed")
                                      : std::string("answered ") + answerName(answer));
  return answer;
}

// Returns the chosen item's number field, not its place in the list. preselect is an index into
// items as given, whatever the sorting.
std::optional<int> TerminalUi::chooseOne(const std::string& caption, const std::string& info,
                                         const std::vector<ChoiceItem>& items, bool sorted,
                                         int preselect) {
  if (panel_) panel_->interrupt();
  const auto order = displayOrder(items, sorted);
  const bool hasPreselect = preselect >= 0 && static_cast<std::size_t>(preselect) < items.size();
  std::size_t preselectShown = 0; // 1-based position in the list shown
  out_ << printable(caption) << '\n';
  if (!info.empty()) out_ << printable(info, true) << '\n';
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& item = items[order[i]];
    const bool pre = hasPreselect && order[i] == static_cast<std::size_t>(preselect);
    // Enter must select by the place shown: for "b", "A" sorted with preselect 0, "b" is entry 2,
    // and order[1] leads back to item 0.
    if (pre) preselectShown = i + 1;
    out_ << (pre ? " *" : "  ") << (i + 1) << ") " << printable(item.text)
         << (item.enabled ? "" : " (not available)") << '\n';
  }
  const std::string prompt =
      "Choose 1-" + std::to_string(order.size()) +
      (preselectShown ? " [" + std::to_string(preselectShown) + "]" : std::string()) +
      ", c to cancel: ";
  // Has to come before the loop, which no reply but a cancel could end with an empty list.
  if (order.empty()) {
    out_ << "(nothing to choose)\n" << std::flush;
    return std::nullopt;
  }
  while (true) {
    const auto reply = ask(prompt);
    if (!reply) break;
    const std::string r = lower(*reply);
    if (isCancel(r)) return std::nullopt;
    std::size_t n = r.empty() ? preselectShown : entryNumber(r, order.size());
    // An entry that is disabled or out of range, or Enter without a preselection, leads to the
    // same question again.
    if (n != 0 && items[order[n - 1]].enabled) return items[order[n - 1]].number;
  }
  // A missing user gets the preselected item, but an interruption counts as a cancel.
  if (!interruptedAnswer_ && hasPreselect && items[static_cast<std::size_t>(preselect)].enabled) {
    unattended("chose " + printable(items[static_cast<std::size_t>(preselect)].text));
    return items[static_cast<std::size_t>(preselect)].number;
  }
  unattended("cancelled");
  return std::nullopt;
}

std::optional<std::vector<int>> TerminalUi::chooseMany(const std::string& caption,
                                                       const std::vector<ChoiceItem>& items) {
  if (panel_) panel_->interrupt();
  std::vector<bool> ticked(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    ticked[i] = items[i].checked;
  // Numbers come in the order of items. A disabled entry is left out even when it was ticked from
  // the start.
  const auto result = [&] {
    std::vector<int> numbers;
    for (std::size_t i = 0; i < items.size(); ++i)
      if (ticked[i] && items[i].enabled) numbers.push_back(items[i].number);
    return numbers;
  };
  out_ << printable(caption) << '\n';
  while (true) {
    // The list is printed again each round, so the user sees the effect of the last reply.
    for (std::size_t i = 0; i < items.size(); ++i)
      out_ << "  " << (i + 1) << ") ["
           << (!items[i].enabled ? '-'
               : ticked[i]       ? 'x'
                                 : ' ')
           << "] " << printable(items[i].text) << '\n';
    const auto reply = ask("Numbers to tick or untick, a all, n none, Enter to accept, c to "
                           "cancel: ");
    if (!reply) break;
    const std::string r = lower(*reply);
    if (r.empty()) return result();
    if (isCancel(r)) return std::nullopt;
    if (r == "a" || r == "n") {
      // Disabled entries keep their state.
      for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].enabled) ticked[i] = r == "a";
      continue;
    }
    std::string word;
    // Runs one place past the end so that the last number is handled like those followed by a
    // separator. "1, 3" toggles entries 1 and 3; the space after the comma finds an empty word and
    // is skipped.
    for (std::size_t pos = 0; pos <= r.size(); ++pos) {
      if (pos < r.size() && r[pos] != ' ' && r[pos] != ',') {
        word += r[pos];
        continue;
      }
      if (word.empty()) continue;
      const std::size_t n = entryNumber(word, items.size());
      if (n != 0 && items[n - 1].enabled)
        ticked[n - 1] = !ticked[n - 1];
      else
        out_ << "  no entry " << printable(word) << " to change\n";
      word.clear();
    }
  }
  // Without a reply the ticks are accepted as they stand, including changes from earlier rounds.
  const auto numbers = result();
  unattended("accepted " + std::to_string(numbers.size()) + " ticked");
  return numbers;
}

void TerminalUi::showText(const std::string& caption, const std::string& text) {
  if (panel_) panel_->interrupt();
  out_ << "--- " << printable(caption) << " ---\n" << printable(text, true);
  // Ensures that what follows starts on a new line, without adding a blank one after empty text.
  if (!text.empty() && text.back() != '\n') out_ << '\n';
  out_ << std::flush;
}

std::optional<std::string> TerminalUi::inputBox(const std::string& caption,
                                                const std::string& prompt,
                                                const std::string& preset) {
  if (panel_) panel_->interrupt();
  out_ << printable(caption) << '\n';
  const auto reply =
      ask(printable(prompt, true) +
          (preset.empty() ? std::string() : " [" + printable(preset) + "]") + " (c to cancel): ");
  if (!reply) {
    unattended("cancelled");
    return std::nullopt;
  }
  // Only "c" cancels here, in either case; "q" and "cancel" are returned as text, unlike in the
  // lists.
  if (lower(*reply) == "c") return std::nullopt;
  // Enter takes the preset, which may itself be empty. A typed reply comes back without
  // surrounding spaces.
  return reply->empty() ? preset : *reply;
}

// Leaves the dialog untouched and reports that no port was chosen; PortPromptUi supplies its own
// version and does not forward here.
bool TerminalUi::showPortDialog(PortDialog&) {
  if (panel_) panel_->interrupt();
  out_ << "Choose the port on the command line (isp --ports lists them).\n" << std::flush;
  return false;
}

void TerminalUi::setTitle(const std::string& title) {
  // A repeated title writes nothing, which keeps escape sequences from piling up in the output.
  if (title == title_) return;
  title_ = title;
  // The bell character ends the title sequence, so printable() must remove any from the title or
  // its remainder would land on the screen.
  if (titles_) out_ << "\x1b]0;" << printable(title) << '\a' << std::flush;
}

} // namespace isp::cli
