#pragma once
// The modal windows of the tool: the choice of one item (device, program), the card address,
// the expander check list, the information window, the input box and the port dialog. Each
// holds only its layout and its own small behaviour; the callers fill them and read them back.
// Controls carry the names of the layout as object names, so tests find them by name.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>

#include <optional>
#include <string>
#include <vector>

#include "platform/ui.h"
#include "run/port_dialog.h"

namespace isp::gui {

// One item out of a list. The question layout (device and program choice) shows the question
// above a sorted or unsorted list; the address layout (card address) shows the list alone.
class ChoiceDialog final : public QDialog {
public:
  enum class Layout { Question, Address };
  ChoiceDialog(Layout layout, QWidget* parent);

  // items keep their order unless sorted (alphabetical by text, letter case ignored);
  // preselect indexes items, -1 for none.
  void fill(const std::string& caption, const std::string& info,
            const std::vector<ChoiceItem>& items, bool sorted, int preselect);
  // Shows the dialog until OK is pressed with an item selected, or Cancel.
  std::optional<int> choose();
  // The number of the selected item; nothing when none is selected.
  std::optional<int> selectedNumber() const;

  QLabel* STinfo;
  QComboBox* combo; // CBhardware or CBadr
  QPushButton* Bok;
  QPushButton* Bcancel;

protected:
  void showEvent(QShowEvent* event) override;
};

// Several items out of a check list (expanders); disabled items keep their tick.
class ExpanderDialog final : public QDialog {
public:
  explicit ExpanderDialog(QWidget* parent);

  void fill(const std::string& caption, const std::vector<ChoiceItem>& items);
  std::optional<std::vector<int>> choose();
  // The numbers of the ticked enabled items.
  std::vector<int> ticked() const;
  void tickAll(bool on);

  QListWidget* CLBexp;
  QPushButton* Ball;
  QPushButton* Bnone;
  QPushButton* Bok;
  QPushButton* Bcancel;
};

// A read-only text sized to its longest line and its line count, and its Close button.
class InfoWindow final : public QDialog {
public:
  explicit InfoWindow(QWidget* parent);
  void fill(const std::string& caption, const std::string& text);
  // The memo's client size the text asks for.
  static QSize MemoSizeFor(const std::string& text);

  QPlainTextEdit* Minfo;
  QPushButton* Bclose;
};

class InputDialog final : public QDialog {
public:
  explicit InputDialog(QWidget* parent);
  void fill(const std::string& caption, const std::string& prompt, const std::string& preset);
  std::optional<std::string> ask();

  QLabel* prompt;
  QLineEdit* edit;
  QPushButton* Bok;
  QPushButton* Bcancel;
};

// The port dialog over its model: the port list as radio entries with their accelerators, the
// link options, Scan, and OK only while a port that opened is selected.
class PortChoiceDialog final : public QDialog {
public:
  PortChoiceDialog(PortDialog& model, QWidget* parent);
  bool choose();

  QScrollArea* LXRS;
  QLabel* Lnotice; // why the dialog is shown again (the chosen port is gone)
  QCheckBox* CBslow;
  QCheckBox* CBrst;
  QCheckBox* CBrs485;
  QCheckBox* CBdirectRS;
  QPushButton* Bscan;
  QPushButton* Bok;
  QPushButton* Bcancel;
  // The radio entries in list order (entry 0 is "no port").
  std::vector<QAbstractButton*> entries() const { return entries_; }

private:
  void buildEntries();
  void sync();
  void scan();

  PortDialog& model_;
  std::vector<QAbstractButton*> entries_;
};

// What the window adds to a question of the run: what the answers do, whether Return answers
// No, and the panel lines the question is about (global coordinates; null: none), which the box
// must leave in sight.
struct QuestionLook {
  std::string detail;
  bool noByDefault = false;
  QRect about;
};

// The message box: Yes, No, Yes to All, Abort, Retry and the others as the logic asks.
Answer ShowMessageBox(QWidget* parent, const std::string& text, BoxKind kind, unsigned buttons,
                      const QuestionLook& look = {});

// Where a box of this size goes so that it leaves `about` in sight: below it, else beside the
// window (right, then left), else above it; always inside the screen's area.
QPoint PlaceClearOf(const QRect& about, const QRect& window, QSize size, const QRect& screen);

// Draws the keyboard focus in this window from the start, not only once Tab was pressed.
void ShowFocus(QWidget* window);

} // namespace isp::gui
