#pragma once
// `isp --json`: one JSON object per line for everything a station may want to follow, the
// result last. Field names are kept stable (the README lists them):
//   every object: "event", "port" (the port name, null when none was given)
//   line      a new status line: "row", "text"
//   status    a status written at the end of a line: "row", "text" (the whole line)
//   progress  "row", "percent", "text"
//   question  "text", "answer" (the answer given, "none" when closed)
//   choice    "caption", "answer" (the chosen entry's text, null for Cancel)
//   input     "caption", "prompt", "answer" (null for Cancel)
//   notice    "text": an answer taken without asking, in the automatic modes
//   retry     "what", "reason", "attempt", "of", "text": a step tried again as it happens
//   expander  "address", "type" (null for a conflict), "name", "version" (null when none were
//             read), "state", "text": one for each expander the bus search found
//   error     "text": what went wrong and what to do
//   warning   "text": something to know that did not stop the tool (a settings file's warning)
//   result    "exit_code", "result", "word", "region" (null when none), "version_before",
//             "version_after" (null when not known), "bytes_written", "duration_ms", "retries",
//             "reason" (why the run failed; null on success), "left_without_program"
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/ui.h"
#include "shell/run_report.h"
#include "ui/status_panel.h"

namespace isp::cli {

// true or false; a type of its own, so that no pointer or number turns into one unasked.
struct JsonBool {
  bool value = false;
};
using JsonValue = std::variant<std::nullptr_t, long long, std::string, JsonBool>;

// A JSON string literal. Bytes outside printable ASCII are escaped (\u00XX, taken as Latin-1),
// so that any device text makes valid JSON.
std::string JsonString(std::string_view s);
// {"name":value,...} in the order given, no newline.
std::string JsonObject(const std::vector<std::pair<std::string, JsonValue>>& fields);

// The fields of the result object after "event" and "port", in their order; one builder for
// every mode that ends with a result.
std::vector<std::pair<std::string, JsonValue>> ResultFields(const RunRecord& record);

class JsonEvents final : public StatusPanelListener {
public:
  // port: the port name, empty when none.
  JsonEvents(std::ostream& out, std::string port);

  void lineAdded(const StatusPanel& panel, int row, bool scrolled) override;
  void lineChanged(const StatusPanel& panel, int row) override;
  void progressDrawn(const StatusPanel& panel, int row, int percent) override;

  void question(const std::string& text, Answer answer);
  void choice(const std::string& caption, const std::optional<std::string>& answer);
  void input(const std::string& caption, const std::string& prompt,
             const std::optional<std::string>& answer);
  void notice(const std::string& text);
  void retry(const RetryNotice& n);
  void expander(const ExpanderListing& e);
  void error(const std::string& text);
  void warning(const std::string& text);
  void result(const RunRecord& record);

private:
  void emit(const std::string& event, std::vector<std::pair<std::string, JsonValue>> fields);

  std::ostream& out_;
  std::string port_;
  std::map<int, int> percent_; // last progress sent per row
};

// Passes every call to the front end's interface and reports each question with its answer.
class JsonUi final : public UserInterface {
public:
  // events: nullptr passes the calls through unreported.
  JsonUi(UserInterface& inner, JsonEvents* events) : inner_(inner), events_(events) {}

  Answer messageBox(const std::string& text, BoxKind kind, unsigned buttons) override;
  std::optional<int> chooseOne(const std::string& caption, const std::string& info,
                               const std::vector<ChoiceItem>& items, bool sorted,
                               int preselect) override;
  std::optional<std::vector<int>> chooseMany(const std::string& caption,
                                             const std::vector<ChoiceItem>& items) override;
  void showText(const std::string& caption, const std::string& text) override {
    inner_.showText(caption, text);
  }
  std::optional<std::string> inputBox(const std::string& caption, const std::string& prompt,
                                      const std::string& preset) override;
  bool showPortDialog(PortDialog& dialog) override { return inner_.showPortDialog(dialog); }
  void setTitle(const std::string& title) override { inner_.setTitle(title); }
  void terminate() override { inner_.terminate(); }
  bool canAsk() const override { return inner_.canAsk(); }

private:
  UserInterface& inner_;
  JsonEvents* events_;
};

// The word of an answer: "ok", "yes", "no", "yes to all", "abort", "retry", "ignore", "cancel",
// "none" (closed).
const char* AnswerWord(Answer a);

} // namespace isp::cli
