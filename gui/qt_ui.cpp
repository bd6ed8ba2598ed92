#include "gui/qt_ui.h"

#include <QCoreApplication>
#include <QThread>

#include "gui/dialogs.h"
#include "gui/look.h"

namespace isp::gui {

void QtUserInterface::setOwner(QWidget* owner) {
  owner_ = owner;
  if (owner_ && !title_.empty()) owner_->setWindowTitle(FromBytes(title_));
}

Answer QtUserInterface::messageBox(const std::string& text, BoxKind kind, unsigned buttons) {
  return ShowMessageBox(owner_, text, kind, buttons, look_ ? look_(text) : QuestionLook{});
}

std::optional<int> QtUserInterface::chooseOne(const std::string& caption, const std::string& info,
                                              const std::vector<ChoiceItem>& items, bool sorted,
                                              int preselect) {
  // The card address is chosen without a question; device and program with one.
  ChoiceDialog dialog(info.empty() ? ChoiceDialog::Layout::Address : ChoiceDialog::Layout::Question,
                      owner_);
  dialog.fill(caption, info, items, sorted, preselect);
  return dialog.choose();
}

std::optional<std::vector<int>> QtUserInterface::chooseMany(const std::string& caption,
                                                            const std::vector<ChoiceItem>& items) {
  ExpanderDialog dialog(owner_);
  dialog.fill(caption, items);
  return dialog.choose();
}

void QtUserInterface::showText(const std::string& caption, const std::string& text) {
  InfoWindow window(owner_);
  window.fill(caption, text);
  window.exec();
}

std::optional<std::string> QtUserInterface::inputBox(const std::string& caption,
                                                     const std::string& prompt,
                                                     const std::string& preset) {
  InputDialog dialog(owner_);
  dialog.fill(caption, prompt, preset);
  return dialog.ask();
}

bool QtUserInterface::showPortDialog(PortDialog& model) {
  PortChoiceDialog dialog(model, owner_);
  return dialog.choose();
}

void QtUserInterface::setTitle(const std::string& title) {
  if (title == title_) return;
  title_ = title;
  if (owner_) owner_->setWindowTitle(FromBytes(title));
}

void QtUserInterface::terminate() {
  terminated_ = true;
  // Outside any message loop (a run at start-up) the caller does not enter one; telling the
  // application to exit there would make every later loop, a dialog's too, end at once.
  if (QThread::currentThread()->loopLevel() > 0) QCoreApplication::exit(0);
}

} // namespace isp::gui
