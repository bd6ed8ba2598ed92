#pragma once
// The port choice dialog on a terminal: the terminal user interface for everything else, and
// for the port dialog a numbered list of the ports with the dialog's options, each port with
// its device and, when it does not open, why. With nobody to ask, the selected port is taken
// when there is one, else the dialog is cancelled.
#include <istream>
#include <ostream>

#include "cli/terminal_ui.h"
#include "platform/serial.h"

namespace isp::cli {

class PortPromptUi final : public UserInterface {
public:
  // serial: lists the ports as isp --ports does (the device of each, why one does not open,
  // the aliases whose device is gone); null lists the dialog's entries only.
  PortPromptUi(TerminalUi& base, std::istream& in, std::ostream& out, TerminalPanel* panel,
               SerialSystem* serial = nullptr)
      : base_(base), in_(in), out_(out), panel_(panel), serial_(serial) {}

  Answer messageBox(const std::string& text, BoxKind kind, unsigned buttons) override {
    return base_.messageBox(text, kind, buttons);
  }
  std::optional<int> chooseOne(const std::string& caption, const std::string& info,
                               const std::vector<ChoiceItem>& items, bool sorted,
                               int preselect) override {
    return base_.chooseOne(caption, info, items, sorted, preselect);
  }
  std::optional<std::vector<int>> chooseMany(const std::string& caption,
                                             const std::vector<ChoiceItem>& items) override {
    return base_.chooseMany(caption, items);
  }
  void showText(const std::string& caption, const std::string& text) override {
    base_.showText(caption, text);
  }
  std::optional<std::string> inputBox(const std::string& caption, const std::string& prompt,
                                      const std::string& preset) override {
    return base_.inputBox(caption, prompt, preset);
  }
  bool showPortDialog(PortDialog& dialog) override;
  void setTitle(const std::string& title) override { base_.setTitle(title); }
  void terminate() override { base_.terminate(); }
  bool canAsk() const override { return base_.canAsk(); }

private:
  TerminalUi& base_;
  std::istream& in_;
  std::ostream& out_;
  TerminalPanel* panel_;
  SerialSystem* serial_;
};

} // namespace isp::cli
