#pragma once
// The user-interface calls of the logic as modal windows over the main window: message boxes,
// the choice dialogs, the information window, the input box and the port dialog. The title of
// the main window mirrors the application title the status panel sets.
#include <QPointer>
#include <QWidget>

#include <functional>

#include "gui/dialogs.h"
#include "platform/ui.h"

namespace isp::gui {

class QtUserInterface final : public UserInterface {
public:
  // owner: the window the dialogs belong to and whose title shows the application title; it
  // may come later (the window needs the session, which needs this).
  explicit QtUserInterface(QWidget* owner = nullptr) : owner_(owner) {}
  void setOwner(QWidget* owner);
  // What the window adds to each message box (see QuestionLook); none by default.
  void setQuestionLook(std::function<QuestionLook(const std::string&)> look) {
    look_ = std::move(look);
  }
  // Told each retry of the run as it happens.
  void setRetryHandler(std::function<void(const RetryNotice&)> handler) {
    retry_ = std::move(handler);
  }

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
  // Ends the application's message loop; one that has not started yet is not entered.
  void terminate() override;
  void retrying(const RetryNotice& notice) override {
    if (retry_) retry_(notice);
  }

  bool terminated() const { return terminated_; }
  const std::string& title() const { return title_; }

private:
  QPointer<QWidget> owner_;
  std::function<QuestionLook(const std::string&)> look_;
  std::function<void(const RetryNotice&)> retry_;
  std::string title_;
  bool terminated_ = false;
};

} // namespace isp::gui
