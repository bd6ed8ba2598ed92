#include "cli/json_events.h"

#include <cstdio>

#include "cli/terminal_panel.h"
#include "run/result.h"

namespace isp::cli {

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7F) {
      // An escape takes six characters and the closing zero, so 8 bytes are enough for any byte
      // value.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string JsonObject(const std::vector<std::pair<std::string, JsonValue>>& fields) {
  std::string out = "{";
  for (const auto& [name, value] : fields) {
    // The opening brace makes the size 1, so the comma comes from the second field on.
    if (out.size() > 1) out += ',';
    out += JsonString(name) + ':';
    // The last branch takes whatever is left for a string, and std::get throws on another type: a
    // type added to JsonValue needs its own branch before it.
    if (std::holds_alternative<std::nullptr_t>(value))
      out += "null";
    else if (const auto* n = std::get_if<long long>(&value))
      out += std::to_string(*n);
    else if (const auto* b = std::get_if<JsonBool>(&value))
      out += b->value ? "true" : "false";
    else
      out += JsonString(std::get<std::string>(value));
  }
  return out + "}";
}

const char* AnswerWord(Answer a) {
  switch (a) {
  case Answer::Closed: return "none";
  case Answer::Ok: return "ok";
  case Answer::Yes: return "yes";
  case Answer::No: return "no";
  case Answer::YesToAll: return "yes to all";
  case Answer::Abort: return "abort";
  case Answer::Retry: return "retry";
  case Answer::Ignore: return "ignore";
  case Answer::Cancel: return "cancel";
  }
  // Reached only by a value outside the enumeration, which then reads like a closed question.
  return "none";
}

namespace {
// Reads the row at the moment of the event, so a status or progress event carries the whole line,
// without its colours.
std::string LineText(const StatusPanel& panel, int row) {
  return TerminalPanel::render(panel.line(row), false);
}
} // namespace

// Only a reference to the stream is kept, so the stream must outlive this object.
JsonEvents::JsonEvents(std::ostream& out, std::string port) : out_(out), port_(std::move(port)) {}

void JsonEvents::emit(const std::string& event,
                      std::vector<std::pair<std::string, JsonValue>> fields) {
  // Both go to the front, so every object starts with event and port whatever the caller passed;
  // an empty port becomes null.
  fields.insert(fields.begin(), {{"event", event},
                                 {"port", port_.empty() ? JsonValue(nullptr) : JsonValue(port_)}});
  // One line per object, flushed at once: a station reads the stream as it comes.
  out_ << JsonObject(fields) << '\n' << std::flush;
}

void JsonEvents::lineAdded(const StatusPanel& panel, int row, bool scrolled) {
  // After a scroll the row numbers stand for other lines, so no remembered percentage holds any
  // more.
  if (scrolled) percent_.clear();
  // A new line in a used row starts afresh: if the old one ended at 50, a 50 on the new one is
  // still sent.
  percent_.erase(row);
  emit("line", {{"row", row}, {"text", LineText(panel, row)}});
}

void JsonEvents::lineChanged(const StatusPanel& panel, int row) {
  emit("status", {{"row", row}, {"text", LineText(panel, row)}});
}

void JsonEvents::progressDrawn(const StatusPanel& panel, int row, int percent) {
  const auto it = percent_.find(row);
  // The panel may draw the same step many times; only a changed percentage makes an event.
  if (it != percent_.end() && it->second == percent) return;
  percent_[row] = percent;
  emit("progress", {{"row", row}, {"percent", percent}, {"text", LineText(panel, row)}});
}

void JsonEvents::question(const std::string& text, Answer answer) {
  emit("question", {{"text", text}, {"answer", std::string(AnswerWord(answer))}});
}

void JsonEvents::choice(const std::string& caption, const std::optional<std::string>& answer) {
  emit("choice", {{"caption", caption}, {"answer", answer ? JsonValue(*answer) : nullptr}});
}

void JsonEvents::input(const std::string& caption, const std::string& prompt,
                       const std::optional<std::string>& answer) {
  emit("input", {{"caption", caption},
                 {"prompt", prompt},
                 {"answer", answer ? JsonValue(*answer) : nullptr}});
}

void JsonEvents::notice(const std::string& text) { emit("notice", {{"text", text}}); }
void JsonEvents::retry(const RetryNotice& n) {
  emit("retry", {{"what", n.what},
                 {"reason", n.why},
                 {"attempt", n.attempt},
                 {"of", n.of},
                 {"text", RetryText(n)}});
}
void JsonEvents::expander(const ExpanderListing& e) {
  const auto orNull = [](const std::string& s) { return s.empty() ? JsonValue(nullptr) : s; };
  emit("expander", {{"address", e.address},
                    {"type", e.code == 0xFFFE ? JsonValue(nullptr) : JsonValue(e.code)},
                    {"name", orNull(e.name)},
                    {"version", orNull(e.version)},
                    {"state", e.state},
                    {"text", e.text}});
}
void JsonEvents::error(const std::string& text) { emit("error", {{"text", text}}); }
void JsonEvents::warning(const std::string& text) { emit("warning", {{"text", text}}); }

std::vector<std::pair<std::string, JsonValue>> ResultFields(const RunRecord& r) {
  const char region = ReportedRegion(r.exitCode, r.region);
  JsonValue regionValue = nullptr;
  if (region != 0) regionValue = std::string(1, region > ' ' && region < 127 ? region : '?');
  const auto orNull = [](const std::string& s) { return s.empty() ? JsonValue(nullptr) : s; };
  const std::string word = r.word.empty() ? ResultWord(ResultOf(r.exitCode)) : r.word;
  return {{"exit_code", static_cast<long long>(r.exitCode)},
          {"result", static_cast<long long>(r.exitCode & 0xFFu)},
          {"word", word},
          {"region", regionValue},
          {"version_before", orNull(r.versionBefore)},
          {"version_after", orNull(r.versionAfter)},
          {"bytes_written", static_cast<long long>(r.bytesWritten)},
          {"duration_ms", static_cast<long long>(r.durationMs)},
          {"retries", static_cast<long long>(r.retries)},
          {"reason", orNull(r.reason)},
          {"failure", orNull(r.failure)},
          {"left_without_program", JsonBool{r.leftWithoutProgram}},
          {"last_run", orNull(r.ended)},
          {"result_from_earlier_run", JsonBool{r.earlierResult}}};
}

void JsonEvents::result(const RunRecord& record) { emit("result", ResultFields(record)); }

Answer JsonUi::messageBox(const std::string& text, BoxKind kind, unsigned buttons) {
  // Asked first and reported after, so nothing is in the stream while the question is open.
  const Answer a = inner_.messageBox(text, kind, buttons);
  if (events_ != nullptr) events_->question(text, a);
  return a;
}

std::optional<int> JsonUi::chooseOne(const std::string& caption, const std::string& info,
                                     const std::vector<ChoiceItem>& items, bool sorted,
                                     int preselect) {
  const auto chosen = inner_.chooseOne(caption, info, items, sorted, preselect);
  if (events_ != nullptr) {
    std::optional<std::string> text;
    for (const auto& i : items)
      if (chosen && i.number == *chosen) text = i.text;
    // A chosen number that matches no item is reported as the number itself, such as "7"; without
    // a choice the text is still unset and becomes null.
    events_->choice(caption, chosen ? text.value_or(std::to_string(*chosen)) : text);
  }
  return chosen;
}

std::optional<std::vector<int>> JsonUi::chooseMany(const std::string& caption,
                                                   const std::vector<ChoiceItem>& items) {
  const auto chosen = inner_.chooseMany(caption, items);
  if (events_ != nullptr) {
    std::optional<std::string> text;
    if (chosen) {
      // Confirming with nothing selected gives an empty string, which stays distinct from the null
      // of Cancel.
      text = "";
      // The outer loop runs over the items, so the texts come in list order: with A=1, B=2, C=3
      // and the choice {3, 1} the answer is "A, C".
      for (const auto& i : items)
        for (const int n : *chosen)
          if (i.number == n) *text += (text->empty() ? "" : ", ") + i.text;
    }
    events_->choice(caption, text);
  }
  return chosen;
}

std::optional<std::string> JsonUi::inputBox(const std::string& caption, const std::string& prompt,
                                            const std::string& preset) {
  const auto answer = inner_.inputBox(caption, prompt, preset);
  if (events_ != nullptr) events_->input(caption, prompt, answer);
  return answer;
}

} // namespace isp::cli
