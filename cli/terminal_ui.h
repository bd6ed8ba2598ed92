#pragma once
// The user-interface calls of the logic on a terminal: message boxes and input boxes become
// prompts, choice dialogs numbered lists. With nobody to ask (input not a terminal, or closed)
// a question is answered No, a choice takes its preselected entry or else Cancel, an input box
// Cancel, and a line in parentheses says so.
#include <functional>
#include <istream>
#include <ostream>
#include <string>

#include "platform/ui.h"

namespace isp::cli {

class TerminalPanel;

class TerminalUi final : public UserInterface {
public:
  // interactive: in is a terminal a person answers on. titles: set the terminal window title
  // (only when out is a terminal). panel: ended before every question so the question starts
  // on a line of its own.
  TerminalUi(std::istream& in, std::ostream& out, bool interactive, bool titles = false,
             TerminalPanel* panel = nullptr);

  Answer messageBox(const std::string& text, BoxKind kind, unsigned buttons) override;
  std::optional<int> chooseOne(const std::string& caption, const std::string& info,
                               const std::vector<ChoiceItem>& items, bool sorted,
                               int preselect) override;
  std::optional<std::vector<int>> chooseMany(const std::string& caption,
                                             const std::vector<ChoiceItem>& items) override;
  void showText(const std::string& caption, const std::string& text) override;
  std::optional<std::string> inputBox(const std::string& caption, const std::string& prompt,
                                      const std::string& preset) override;
  bool showPortDialog(PortDialog& dialog) override;
  void setTitle(const std::string& title) override;
  void terminate() override { terminated_ = true; }
  bool canAsk() const override { return interactive_; }

  // Asked when the input gives up under a question: true means the user interrupted (Ctrl+C)
  // and the question takes its safe answer, while the input stays for later questions.
  void setInterrupted(std::function<bool()> interrupted) { interrupted_ = std::move(interrupted); }

  bool terminated() const { return terminated_; }
  const std::string& title() const { return title_; }
  bool interactive() const { return interactive_; }

private:
  // One line of input; nothing when the input has ended (from then on nobody is asked).
  std::optional<std::string> ask(const std::string& prompt);
  void unattended(const std::string& what);

  std::istream& in_;
  std::ostream& out_;
  bool interactive_;
  bool titles_;
  TerminalPanel* panel_;
  bool terminated_ = false;
  bool interruptedAnswer_ = false; // the last ask() was interrupted
  std::function<bool()> interrupted_;
  std::string title_;
};

} // namespace isp::cli
