#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace isp {

class PortDialog; // toolkit-free model of the port choice dialog (link/)

enum class BoxKind : std::uint8_t { Information, Confirmation, Warning, Error };

// Buttons of a message box, combined as a bit set.
enum Buttons : unsigned {
  kOk = 1u << 0,
  kYes = 1u << 1,
  kNo = 1u << 2,
  kYesToAll = 1u << 3,
  kAbort = 1u << 4,
  kRetry = 1u << 5,
  kIgnore = 1u << 6,
  kCancel = 1u << 7,
};

// What the user answered; Closed when the box was closed without a button.
enum class Answer : std::uint8_t { Closed, Ok, Yes, No, YesToAll, Abort, Retry, Ignore, Cancel };

// The answer that changes nothing, the first of No, Cancel, Abort and OK that a box offers;
// Closed when it offers none of them. What a box gets when nobody is there to answer it.
inline Answer EndingAnswer(unsigned buttons) {
  if ((buttons & kNo) != 0) return Answer::No;
  if ((buttons & kCancel) != 0) return Answer::Cancel;
  if ((buttons & kAbort) != 0) return Answer::Abort;
  if ((buttons & kOk) != 0) return Answer::Ok;
  return Answer::Closed;
}

// One entry of a choice dialog; number is what the caller reads back.
struct ChoiceItem {
  std::string text;
  int number = 0;
  bool enabled = true;
  bool checked = false;
};

// A step the device did not take and that is being tried again: what ("block 17"), why ("no
// answer"), the try now starting and the most there are.
struct RetryNotice {
  std::string what;
  std::string why;
  int attempt = 0;
  int of = 0;
};
// "block 17: no answer, retrying 2/4".
inline std::string RetryText(const RetryNotice& n) {
  return n.what + ": " + n.why + ", retrying " + std::to_string(n.attempt) + "/" +
         std::to_string(n.of);
}

// One expander the bus search found, as its choice lists it: for the logs and the station
// stream, whoever answers the choice.
struct ExpanderListing {
  int address = 0;
  int code = 0;        // device type code it reported; 0xFFFE: an address conflict
  std::string name;    // the device name of a bus type, else empty
  std::string version; // its version text, empty when none was read
  // "ticked", "not ticked", "newer" (than the program here, so not ticked), "no program"
  // (here for its type), "conflict", "unknown type".
  std::string state;
  std::string text; // the item as a list shows it: "[x] 0x0010 (Expander EX-193):  v1.00"
};

// The calls the logic makes into the user interface. A front end (terminal or window)
// implements them; tests script them. Every call is modal and returns on the calling thread.
class UserInterface {
public:
  virtual ~UserInterface() = default;

  virtual Answer messageBox(const std::string& text, BoxKind kind, unsigned buttons) = 0;

  // One item out of a list (device, program, card address). sorted: the list shows its items
  // in alphabetical order. preselect: index into items, -1 for none. The result is the number
  // of the chosen item, or nothing when the user cancelled.
  virtual std::optional<int> chooseOne(const std::string& caption, const std::string& info,
                                       const std::vector<ChoiceItem>& items, bool sorted,
                                       int preselect) = 0;

  // Several items out of a list (expanders): the numbers of the ticked enabled items, or
  // nothing when the user cancelled.
  virtual std::optional<std::vector<int>> chooseMany(const std::string& caption,
                                                     const std::vector<ChoiceItem>& items) = 0;

  // Text window with a caption; returns when the user closes it.
  virtual void showText(const std::string& caption, const std::string& text) = 0;

  // Input box: the text entered, or nothing for Cancel.
  virtual std::optional<std::string> inputBox(const std::string& caption, const std::string& prompt,
                                              const std::string& preset) = 0;

  // The port choice dialog, shown modally on the given model; true for OK.
  virtual bool showPortDialog(PortDialog& dialog) = 0;

  // Application title (task bar); the status panel mirrors its activity here.
  virtual void setTitle(const std::string& title) = 0;

  // The application was asked to end (full-auto modes); the front end ends its loop.
  virtual void terminate() = 0;

  // Not a question: a retry as it happens, for front ends that show or log them.
  virtual void retrying(const RetryNotice&) {}

  // Not a question: what the bus search found, just before its choice is asked.
  virtual void expandersFound(const std::vector<ExpanderListing>&) {}

  // A person can answer now: false for a terminal whose input is not one (or has ended) and in
  // the automatic modes. A question whose answer would only come back unchanged is then not
  // asked again.
  virtual bool canAsk() const { return true; }
};

// Asks nobody, for the work that must never wait for a person (a listing, a presence check):
// every question is closed or cancelled; the message boxes' texts go to messages when given.
class SilentUi final : public UserInterface {
public:
  explicit SilentUi(std::vector<std::string>* messages = nullptr) : messages_(messages) {}
  Answer messageBox(const std::string& text, BoxKind, unsigned) override {
    if (messages_ != nullptr) messages_->push_back(text);
    return Answer::Closed;
  }
  std::optional<int> chooseOne(const std::string&, const std::string&,
                               const std::vector<ChoiceItem>&, bool, int) override {
    return std::nullopt;
  }
  std::optional<std::vector<int>> chooseMany(const std::string&,
                                             const std::vector<ChoiceItem>&) override {
    return std::nullopt;
  }
  void showText(const std::string&, const std::string&) override {}
  std::optional<std::string> inputBox(const std::string&, const std::string&,
                                      const std::string&) override {
    return std::nullopt;
  }
  bool showPortDialog(PortDialog&) override { return false; }
  void setTitle(const std::string&) override {}
  void terminate() override {}
  bool canAsk() const override { return false; }

private:
  std::vector<std::string>* messages_;
};

} // namespace isp
