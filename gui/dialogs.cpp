/*
 * Builds the modal windows as pixel layouts, loads them with the caller's bytes and item numbers,
 * and turns what the user clicked back into a plain value. A dialog is created once with its
 * controls wired, then loaded by fill(), then run with exec() by choose() or ask(), where a
 * rejected dialog becomes an empty optional. The port dialog works differently: its controls write
 * into the PortDialog model at once, and sync() paints the model back onto them, so the caller
 * reads the result from the model. The message box is built anew for each question from a bit mask
 * of buttons.
 */
#include "gui/dialogs.h"

#include <QApplication>
#include <QButtonGroup>
#include <QMessageBox>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cctype>

#include "gui/look.h"
#include "link/serial_port.h"

namespace isp::gui {

namespace {

// The parent widget owns the new one, so the dialogs keep raw pointers and delete nothing. The
// object name is what findChild() looks up, which makes it part of the contract with the tests.
template <typename W> W* Make(QWidget* parent, const char* name, int x, int y, int w, int h) {
  auto* widget = new W(parent);
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(x, y, w, h);
  return widget;
}

// An ampersand in the caption makes the next letter the Alt accelerator, so "&Ok" answers to
// Alt+O.
QPushButton* Button(QWidget* parent, const char* name, const char* caption, int x, int y, int w,
                    int h) {
  auto* b = Make<QPushButton>(parent, name, x, y, w, h);
  b->setText(QString::fromLatin1(caption));
  return b;
}

// Fixed dialog frame with the system menu (close) only.
void FixedDialog(QDialog& d, int width, int height) {
  // CustomizeWindowHint drops the default title bar hints, so the frame gets just the ones named
  // here.
  d.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  d.setFixedSize(width, height);
}

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which a plain char above 0x7F may be.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

} // namespace

// ---------------------------------------------------------------------------------------------

ChoiceDialog::ChoiceDialog(Layout layout, QWidget* parent) : QDialog(parent) {
  if (layout == Layout::Question) {
    FixedDialog(*this, 488, 210);
    STinfo = Make<QLabel>(this, "STinfo", 12, 16, 464, 49);
    combo = Make<QComboBox>(this, "CBhardware", 12, 88, 464, 21);
    combo->setMaxVisibleItems(12);
    Bok = Button(this, "Bok", "&Ok", 200, 128, 88, 25);
    Bcancel = Button(this, "Bcancel", "&Cancel", 183, 168, 121, 25);
  } else {
    FixedDialog(*this, 256, 174);
    // The address layout has no visible question, but the label still exists, so fill() and the
    // font settings below need no separate case.
    STinfo = Make<QLabel>(this, "STinfo", 0, 0, 0, 0);
    STinfo->hide();
    combo = Make<QComboBox>(this, "CBadr", 56, 40, 144, 21);
    combo->setMaxVisibleItems(17);
    Bok = Button(this, "Bok", "&Ok", 84, 88, 88, 25);
    Bcancel = Button(this, "Bcancel", "&Cancel", 68, 128, 121, 25);
  }
  STinfo->setFont(QuestionFont());
  STinfo->setWordWrap(true);
  STinfo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Bok->setDefault(true);
  connect(Bok, &QPushButton::clicked, this, &QDialog::accept);
  connect(Bcancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Sorts a list of indices instead of the items, so preselect keeps meaning the caller's index.
// With "panel B", "Panel a", "panel c" sorted and preselect 0, the order is 1, 0, 2 and row 1
// becomes current. A preselect of -1 matches no index and leaves nothing selected.
void ChoiceDialog::fill(const std::string& caption, const std::string& info,
                        const std::vector<ChoiceItem>& items, bool sorted, int preselect) {
  setWindowTitle(FromBytes(caption));
  STinfo->setText(FromBytes(info, true));
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  if (sorted)
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return Lower(items[a].text) < Lower(items[b].text);
    });
  combo->clear();
  int current = -1;
  for (std::size_t i : order) {
    // Read before the item is added, count() is the row that item is about to get.
    if (static_cast<int>(i) == preselect) current = combo->count();
    combo->addItem(FromBytes(items[i].text), items[i].number);
  }
  // Needed for -1 too: a combo box selects its first item by itself when it is filled from empty.
  combo->setCurrentIndex(current);
}

// OK with nothing selected just shows the dialog again; rejecting it is the way out without a
// choice. The test is on the optional, so an item numbered 0 is a valid answer.
std::optional<int> ChoiceDialog::choose() {
  for (;;) {
    if (exec() != QDialog::Accepted) return std::nullopt;
    if (const auto n = selectedNumber()) return n;
  }
}

// The number travels with the item as its data, so the row the sorting gave it does not matter.
std::optional<int> ChoiceDialog::selectedNumber() const {
  if (combo->currentIndex() < 0) return std::nullopt;
  return combo->currentData().toInt();
}

void ChoiceDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  combo->setFocus();
}

// ---------------------------------------------------------------------------------------------

ExpanderDialog::ExpanderDialog(QWidget* parent) : QDialog(parent) {
  // Set by hand instead of through FixedDialog() because this window also has a minimize button.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(944, 102);
  CLBexp = Make<QListWidget>(this, "CLBexp", 16, 16, 721, 68);
  CLBexp->setFont(MonoFont(13));
  CLBexp->setUniformItemSizes(true);
  Ball = Button(this, "Ball", "&All", 746, 16, 72, 25);
  Bnone = Button(this, "Bnone", "&None", 746, 48, 72, 25);
  Bok = Button(this, "Bok", "&Ok", 859, 16, 54, 25);
  Bcancel = Button(this, "Bcancel", "&Cancel", 842, 48, 88, 25);
  Bok->setDefault(true);
  connect(Ball, &QPushButton::clicked, this, [this] { tickAll(true); });
  connect(Bnone, &QPushButton::clicked, this, [this] { tickAll(false); });
  connect(Bok, &QPushButton::clicked, this, &QDialog::accept);
  connect(Bcancel, &QPushButton::clicked, this, &QDialog::reject);
}

void ExpanderDialog::fill(const std::string& caption, const std::vector<ChoiceItem>& items) {
  setWindowTitle(FromBytes(caption));
  CLBexp->clear();
  for (const auto& it : items) {
    // Passing the list to the constructor appends the item and makes the list its owner.
    auto* item = new QListWidgetItem(FromBytes(it.text), CLBexp);
    item->setData(Qt::UserRole, it.number);
    // A disabled item still shows its tick but cannot be changed by the user. No item is
    // selectable, since the answer lies in the ticks.
    item->setFlags(it.enabled ? Qt::ItemIsEnabled | Qt::ItemIsUserCheckable : Qt::NoItemFlags);
    item->setCheckState(it.checked ? Qt::Checked : Qt::Unchecked);
    item->setSizeHint(QSize(CLBexp->width() - 4, 16));
  }
  // The list grows by an item's height for every item beyond the fourth, up to 32 items.
  const int more = std::clamp(static_cast<int>(items.size()), 4, 32) - 4;
  // Ten items give more = 6, so the list is 68 + 96 = 164 pixels high and the dialog 198. From 32
  // items on, the height stays at 68 + 448 = 516 and the list scrolls.
  CLBexp->resize(CLBexp->width(), 68 + 16 * more);
  setFixedSize(944, 102 + 16 * more);
  const QRect area = screen() ? screen()->availableGeometry() : QRect(0, 0, 1024, 768);
  // Centred across and a third of the spare height down. The max() keeps the top left corner on
  // the screen when the dialog is larger than the area.
  move(area.left() + std::max(0, (area.width() - width()) / 2),
       area.top() + std::max(0, (area.height() - height()) / 3));
  CLBexp->setCurrentRow(-1);
  CLBexp->clearSelection();
  CLBexp->setFocus();
}

void ExpanderDialog::tickAll(bool on) {
  for (int i = 0; i < CLBexp->count(); ++i) {
    QListWidgetItem* item = CLBexp->item(i);
    if (item->flags() & Qt::ItemIsEnabled) item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
  }
}

// A disabled item is left out even when it is ticked.
std::vector<int> ExpanderDialog::ticked() const {
  std::vector<int> numbers;
  for (int i = 0; i < CLBexp->count(); ++i) {
    const QListWidgetItem* item = CLBexp->item(i);
    if ((item->flags() & Qt::ItemIsEnabled) && item->checkState() == Qt::Checked)
      numbers.push_back(item->data(Qt::UserRole).toInt());
  }
  return numbers;
}

// OK with no ticks gives an empty vector, which differs from the empty optional of a cancelled
// dialog.
std::optional<std::vector<int>> ExpanderDialog::choose() {
  if (exec() != QDialog::Accepted) return std::nullopt;
  return ticked();
}

// ---------------------------------------------------------------------------------------------

InfoWindow::InfoWindow(QWidget* parent) : QDialog(parent) {
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setWindowTitle(QStringLiteral("Info"));
  resize(194, 74);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  Minfo = new QPlainTextEdit(this);
  Minfo->setObjectName(QStringLiteral("Minfo"));
  // 14 pixels rather than the 15 of 11 points: the sizing rule below counts 9 x 17 pixels a
  // character, and this family's characters are a little larger than that at 15.
  Minfo->setFont(MonoFont(14));
  Minfo->setReadOnly(true);
  Minfo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  Minfo->setLineWrapMode(QPlainTextEdit::NoWrap);
  Minfo->setPlainText(QStringLiteral("Minfo"));
  Minfo->setMinimumSize(1, 1); // a short text makes a small window
  layout->addWidget(Minfo);
  // Ctrl+A selects the whole text; Esc closes the window (the dialog's own key).
  auto* all = new QShortcut(QKeySequence::SelectAll, this);
  connect(all, &QShortcut::activated, Minfo, &QPlainTextEdit::selectAll);
}

// Counts in bytes, leaving out the line ends. For "ab\r\nabcd" there are 2 lines and the longest
// has 4, so the result is 46 x 61. A line feed at the very end starts no further line, and an
// empty text gives 10 x 27.
QSize InfoWindow::MemoSizeFor(const std::string& text) {
  std::size_t longest = 0;
  int lines = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::size_t len = end - start;
    // The length test keeps an empty line from looking at the byte before its own start.
    if (len > 0 && text[end - 1] == '\r') --len;
    longest = std::max(longest, len);
    ++lines;
    start = end + 1;
  }
  return {9 * static_cast<int>(longest) + 10, 17 * (lines + 1) + 10};
}

void InfoWindow::fill(const std::string& caption, const std::string& text) {
  setWindowTitle(FromBytes(caption));
  Minfo->setPlainText(FromBytes(text, true));
  const QSize memo = MemoSizeFor(text);
  // The frame takes its width on both sides, so it is added to leave the viewport exactly the
  // memo's size.
  const int frame = 2 * Minfo->frameWidth();
  resize(memo.width() + frame, memo.height() + frame);
  Minfo->moveCursor(QTextCursor::End);
  const QRect area = screen() ? screen()->geometry() : QRect(0, 0, 1024, 768);
  move(area.center() - rect().center());
}

// ---------------------------------------------------------------------------------------------

InputDialog::InputDialog(QWidget* parent) : QDialog(parent) {
  FixedDialog(*this, 360, 110);
  prompt = Make<QLabel>(this, "prompt", 12, 10, 336, 34);
  prompt->setWordWrap(true);
  prompt->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
  edit = Make<QLineEdit>(this, "edit", 12, 48, 336, 21);
  edit->setMaxLength(255);
  Bok = Button(this, "Bok", "OK", 192, 78, 75, 25);
  Bcancel = Button(this, "Bcancel", "Cancel", 273, 78, 75, 25);
  Bok->setDefault(true);
  connect(Bok, &QPushButton::clicked, this, &QDialog::accept);
  connect(Bcancel, &QPushButton::clicked, this, &QDialog::reject);
}

void InputDialog::fill(const std::string& caption, const std::string& text,
                       const std::string& preset) {
  setWindowTitle(FromBytes(caption));
  prompt->setText(FromBytes(text, true));
  edit->setText(FromBytes(preset));
  // With the preset selected, the first key typed replaces it.
  edit->selectAll();
  edit->setFocus();
}

// An accepted empty line comes back as an empty string, not as an empty optional.
std::optional<std::string> InputDialog::ask() {
  if (exec() != QDialog::Accepted) return std::nullopt;
  return ToBytes(edit->text());
}

// ---------------------------------------------------------------------------------------------

PortChoiceDialog::PortChoiceDialog(PortDialog& model, QWidget* parent)
    : QDialog(parent), model_(model) {
  // The model is held by reference and must outlive the dialog.
  FixedDialog(*this, 280, 172);
  setWindowTitle(QStringLiteral("Choose port"));
  LXRS = Make<QScrollArea>(this, "LXRS", 14, 8, 98, 124);
  LXRS->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  LXRS->setFrameShape(QFrame::NoFrame);
  CBslow = Make<QCheckBox>(this, "CBslow", 128, 8, 137, 17);
  CBslow->setText(QStringLiteral("&Slow mode"));
  CBrst = Make<QCheckBox>(this, "CBrst", 128, 25, 137, 17);
  CBrst->setText(QStringLiteral("&Restart"));
  CBrs485 = Make<QCheckBox>(this, "CBrs485", 128, 42, 137, 17);
  CBrs485->setText(QStringLiteral("Us&e RS-485"));
  CBdirectRS = Make<QCheckBox>(this, "CBdirectRS", 128, 59, 137, 17);
  CBdirectRS->setText(QStringLiteral("&Direct connection"));
  Bscan = Button(this, "Bscan", "Sc&an", 14, 139, 98, 25);
  Bok = Button(this, "Bok", "&Ok", 124, 139, 53, 25);
  Bcancel = Button(this, "Bcancel", "&Cancel", 184, 139, 88, 25);
  Bok->setDefault(true);

  const std::array<std::pair<QCheckBox*, CheckBox*>, 4> boxes{{{CBslow, &model_.slow},
                                                               {CBrst, &model_.restart},
                                                               {CBrs485, &model_.rs485},
                                                               {CBdirectRS, &model_.directRS}}};
  // A tick reaches the model the moment it changes, and rejecting the dialog does not take it
  // back. The lambda copies the option pointer, as the array is gone when the constructor returns.
  for (auto [box, option] : boxes)
    connect(box, &QCheckBox::toggled, this, [option = option](bool on) { option->ticked = on; });
  connect(Bscan, &QPushButton::clicked, this, [this] { scan(); });
  connect(Bok, &QPushButton::clicked, this, [this] {
    if (model_.okEnabled()) accept();
  });
  connect(Bcancel, &QPushButton::clicked, this, &QDialog::reject);
  // The entries must exist first, because sync() enables and checks them.
  buildEntries();
  sync();
}

// Run at construction and after each scan. The radio buttons and their group belong to the new
// list widget, so replacing that widget removes them together, and entries_ must be refilled in
// the same call.
void PortChoiceDialog::buildEntries() {
  auto* list = new QWidget;
  auto* group = new QButtonGroup(list);
  group->setExclusive(true);
  entries_.clear();
  int bottom = 0;
  const auto& entries = model_.port().entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SerialPort::Entry& e = entries[i];
    auto* radio = new QRadioButton(FromBytes(e.caption), list);
    radio->setGeometry(e.left, e.top, e.width, e.height);
    radio->setObjectName(QStringLiteral("entry%1").arg(i));
    // The group id is the index in the port's entries, which idClicked hands to select() below.
    group->addButton(radio, static_cast<int>(i));
    entries_.push_back(radio);
    bottom = std::max(bottom, e.top + e.height);
  }
  list->resize(LXRS->width() - LXRS->verticalScrollBar()->sizeHint().width(),
               std::max(LXRS->height(), bottom + 8));
  // idClicked comes from clicks and not from setChecked(), so the selection painted by sync() does
  // not run back into select().
  connect(group, &QButtonGroup::idClicked, this, [this](int i) {
    model_.select(i);
    sync();
  });
  LXRS->setWidget(list); // deletes the previous list and its entries
}

// Copies the model to the controls and must follow each change of the model. A selected index
// below 0 checks no entry and moves no focus.
void PortChoiceDialog::sync() {
  const std::array<std::pair<QCheckBox*, const CheckBox*>, 4> boxes{
      {{CBslow, &model_.slow},
       {CBrst, &model_.restart},
       {CBrs485, &model_.rs485},
       {CBdirectRS, &model_.directRS}}};
  for (auto [box, option] : boxes) {
    // Without the blocker, painting a tick would emit toggled and write to the model as if the
    // user had clicked.
    const QSignalBlocker block(box);
    box->setChecked(option->ticked);
    box->setVisible(option->visible);
  }
  Bscan->setVisible(model_.scanVisible);
  Bok->setEnabled(model_.okEnabled());
  const auto& entries = model_.port().entries();
  const int selected = model_.port().selectedEntry();
  for (std::size_t i = 0; i < entries_.size() && i < entries.size(); ++i) {
    QAbstractButton* radio = entries_[i];
    radio->setEnabled(entries[i].enabled);
    if (static_cast<int>(i) == selected) radio->setChecked(true);
  }
  if (selected >= 0 && static_cast<std::size_t>(selected) < entries_.size() &&
      entries_[static_cast<std::size_t>(selected)]->isEnabled())
    entries_[static_cast<std::size_t>(selected)]->setFocus();
}

void PortChoiceDialog::scan() {
  // Nothing can be pressed while the ports are tried one after the other.
  LXRS->hide();
  for (QWidget* w : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    w->setEnabled(false);
  model_.FormShow();
  buildEntries();
  for (QWidget* w : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    w->setEnabled(true);
  LXRS->show();
  // Has to come last: the loop above enabled everything, OK and closed ports included, and sync()
  // sets them back to what the model allows.
  sync();
}

bool PortChoiceDialog::choose() {
  // The model may have changed since the constructor painted it.
  sync();
  return exec() == QDialog::Accepted;
}

// ---------------------------------------------------------------------------------------------

Answer ShowMessageBox(QWidget* parent, const std::string& text, BoxKind kind, unsigned buttons) {
  struct Map {
    unsigned bit;
    QMessageBox::StandardButton button;
    Answer answer;
  };
  // Read in both directions: from the caller's bits to the buttons shown, and from the button
  // clicked to the answer.
  static constexpr std::array<Map, 8> kMap{{
      {kYes, QMessageBox::Yes, Answer::Yes},
      {kNo, QMessageBox::No, Answer::No},
      {kYesToAll, QMessageBox::YesToAll, Answer::YesToAll},
      {kOk, QMessageBox::Ok, Answer::Ok},
      {kAbort, QMessageBox::Abort, Answer::Abort},
      {kRetry, QMessageBox::Retry, Answer::Retry},
      {kIgnore, QMessageBox::Ignore, Answer::Ignore},
      {kCancel, QMessageBox::Cancel, Answer::Cancel},
  }};
  QMessageBox box(parent);
  switch (kind) {
  case BoxKind::Information:
    box.setIcon(QMessageBox::Information);
    box.setWindowTitle(QStringLiteral("Information"));
    break;
  case BoxKind::Confirmation:
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(QStringLiteral("Confirm"));
    break;
  case BoxKind::Warning:
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(QStringLiteral("Warning"));
    break;
  case BoxKind::Error:
    box.setIcon(QMessageBox::Critical);
    box.setWindowTitle(QStringLiteral("Error"));
    break;
  }
  box.setText(FromBytes(text, true));
  QMessageBox::StandardButtons shown;
  for (const auto& m : kMap)
    if (buttons & m.bit) shown |= m.button;
  // A mask with none of the known bits still gets one button, so the box can be answered.
  if (shown == QMessageBox::NoButton) shown = QMessageBox::Ok;
  box.setStandardButtons(shown);
  box.exec();
  // Esc counts as the box's escape button, which is No in a Yes and No box. With no button clicked
  // the lookup gives NoButton, no row matches, and the answer is Closed.
  const QMessageBox::StandardButton clicked = box.standardButton(box.clickedButton());
  for (const auto& m : kMap)
    if (m.button == clicked) return m.answer;
  return Answer::Closed;
}

} // namespace isp::gui
