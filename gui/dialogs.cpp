/*
 * Builds the modal windows of the program from Qt widgets: choice list, tick list, text display,
 * text input, port choice and message box. A constructor lays out the widgets, fill() loads
 * captions and contents, and choose() or ask() then runs the dialog and hands back the result,
 * empty if it was dismissed. The port dialog differs: it has no fill(), because its state lives in
 * a PortDialog model that clicks write to and sync() copies back into the widgets. Message boxes
 * are built, placed and run in one call. The constructors also pass their window to ShowFocus(),
 * which keeps the keyboard focus drawn.
 */
#include "gui/dialogs.h"

#include <QApplication>
#include <QButtonGroup>
#include <QGuiApplication>
#include <QHBoxLayout>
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

// The parent owns the new widget and deletes it, so callers keep plain pointers. Position and size
// are pixels inside the parent, and the object name lets the widget be looked up at run time.
template <typename W> W* Make(QWidget* parent, const char* name, int x, int y, int w, int h) {
  auto* widget = new W(parent);
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(x, y, w, h);
  return widget;
}

// An ampersand in the caption marks the letter that presses the button together with Alt; "Sc&an"
// answers to Alt+A.
QPushButton* Button(QWidget* parent, const char* name, const char* caption, int x, int y, int w,
                    int h) {
  auto* b = Make<QPushButton>(parent, name, x, y, w, h);
  b->setText(QString::fromLatin1(caption));
  return b;
}

// Fixed dialog frame with the system menu (close) only.
void FixedDialog(QDialog& d, int width, int height) {
  // CustomizeWindowHint drops the default title bar buttons, so just those listed here remain.
  d.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  d.setFixedSize(width, height);
}

// The lambda takes unsigned char because std::tolower() is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

} // namespace

// ---------------------------------------------------------------------------------------------

ChoiceDialog::ChoiceDialog(Layout layout, QWidget* parent) : QDialog(parent) {
  // Both layouts set the same members under different object names, so fill(), choose() and the
  // code below need no case for the layout.
  if (layout == Layout::Question) {
    FixedDialog(*this, 488, 210);
    STinfo = Make<QLabel>(this, "STinfo", 12, 16, 464, 49);
    combo = Make<QComboBox>(this, "CBhardware", 12, 88, 464, 21);
    combo->setMaxVisibleItems(12);
    Bok = Button(this, "Bok", "&Ok", 200, 128, 88, 25);
    Bcancel = Button(this, "Bcancel", "&Cancel", 183, 168, 121, 25);
  } else {
    FixedDialog(*this, 256, 174);
    // This layout shows no question text, but the label still exists, hidden, so that the font
    // calls below and fill() can use it without a null check.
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
  // OK only once an item is chosen: an OK on nothing would only bring the dialog back.
  connect(combo, &QComboBox::currentIndexChanged, this,
          [this](int index) { Bok->setEnabled(index >= 0); });
  ShowFocus(this);
}

// preselect is an index into items as passed in, neither an item's number nor its place after
// sorting. With the texts "b", "A", sorted, and preselect 0, the order becomes 1, 0 and "b" is
// selected at combo position 1. A value outside the list, such as -1, selects nothing.
void ChoiceDialog::fill(const std::string& caption, const std::string& info,
                        const std::vector<ChoiceItem>& items, bool sorted, int preselect) {
  setWindowTitle(FromBytes(caption));
  STinfo->setText(FromBytes(info, true));
  // Indexes are sorted instead of the items, so that each entry's original index is still known
  // when it is compared with preselect.
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  // The sort ignores letter case and is stable: texts that differ in case alone keep the order in
  // which they were given.
  if (sorted)
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return Lower(items[a].text) < Lower(items[b].text);
    });
  combo->clear();
  int current = -1;
  for (std::size_t i : order) {
    if (static_cast<int>(i) == preselect) current = combo->count();
    // The item's number travels as the entry's data, so selectedNumber() returns the right one
    // whatever the sorting did.
    combo->addItem(FromBytes(items[i].text), items[i].number);
  }
  // Qt selects the first item added to an empty combo box by itself; setting -1 here undoes that
  // when nothing was preselected.
  combo->setCurrentIndex(current);
  // Set directly as well, because the combo box sends no signal when its index stays the same, as
  // with an empty list that remains at -1.
  Bok->setEnabled(current >= 0);
}

// Returns a number once the dialog is accepted with an item selected, or nullopt when it is
// cancelled or closed. An accept without a selection shows the dialog again.
std::optional<int> ChoiceDialog::choose() {
  for (;;) {
    if (exec() != QDialog::Accepted) return std::nullopt;
    if (const auto n = selectedNumber()) return n;
  }
}

std::optional<int> ChoiceDialog::selectedNumber() const {
  if (combo->currentIndex() < 0) return std::nullopt;
  return combo->currentData().toInt();
}

// Focus goes to the list at every showing, also when choose() brings the dialog back, so the arrow
// keys work at once.
void ChoiceDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  combo->setFocus();
}

// ---------------------------------------------------------------------------------------------

ExpanderDialog::ExpanderDialog(QWidget* parent) : QDialog(parent) {
  // The same frame as FixedDialog() gives, plus a minimize button, hence the flags written out
  // here.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(944, 102);
  CLBexp = Make<QListWidget>(this, "CLBexp", 16, 16, 721, 68);
  CLBexp->setFont(MonoFont(13));
  // Lets the view measure one row for all of them. This holds because fill() gives every row the
  // same size hint; rows of different heights would be laid out wrongly.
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
  ShowFocus(this);
}

void ExpanderDialog::fill(const std::string& caption, const std::vector<ChoiceItem>& items) {
  setWindowTitle(FromBytes(caption));
  CLBexp->clear();
  for (const auto& it : items) {
    // Passing the list to the constructor appends the item and makes the list its owner; clear()
    // deletes it at the next fill.
    auto* item = new QListWidgetItem(FromBytes(it.text), CLBexp);
    item->setData(Qt::UserRole, it.number);
    // A disabled item is greyed and cannot be ticked by the user, yet it still shows the tick it
    // was given.
    item->setFlags(it.enabled ? Qt::ItemIsEnabled | Qt::ItemIsUserCheckable : Qt::NoItemFlags);
    item->setCheckState(it.checked ? Qt::Checked : Qt::Unchecked);
    item->setSizeHint(QSize(CLBexp->width() - 4, 16));
  }
  // The list grows by an item's height for every item beyond the fourth, up to 32 items.
  const int more = std::clamp(static_cast<int>(items.size()), 4, 32) - 4;
  // Four rows of 16 pixels and 4 more make the base height of 68. Ten items give more = 6, a list
  // of 164 and a dialog of 198 pixels; from 32 items on it stays at 516 and 550 and the list
  // scrolls.
  CLBexp->resize(CLBexp->width(), 68 + 16 * more);
  setFixedSize(944, 102 + 16 * more);
  const QRect area = screen() ? screen()->availableGeometry() : QRect(0, 0, 1024, 768);
  // Centred across, with a third of the free height above. On a 1024 x 768 area a dialog of 944 x
  // 102 goes to 40, 222. The max() keeps the top left corner on the screen when the dialog is
  // larger than the area.
  move(area.left() + std::max(0, (area.width() - width()) / 2),
       area.top() + std::max(0, (area.height() - height()) / 3));
  // No row starts as current or selected, so that no highlight is mistaken for a tick.
  CLBexp->setCurrentRow(-1);
  CLBexp->clearSelection();
  CLBexp->setFocus();
}

// Disabled rows keep their state: All does not tick them and None does not clear them.
void ExpanderDialog::tickAll(bool on) {
  for (int i = 0; i < CLBexp->count(); ++i) {
    QListWidgetItem* item = CLBexp->item(i);
    if (item->flags() & Qt::ItemIsEnabled) item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
  }
}

// Returns the numbers in list order, which is the order of the items given to fill(). A disabled
// row is left out even if it shows a tick.
std::vector<int> ExpanderDialog::ticked() const {
  std::vector<int> numbers;
  for (int i = 0; i < CLBexp->count(); ++i) {
    const QListWidgetItem* item = CLBexp->item(i);
    if ((item->flags() & Qt::ItemIsEnabled) && item->checkState() == Qt::Checked)
      numbers.push_back(item->data(Qt::UserRole).toInt());
  }
  return numbers;
}

// OK with nothing ticked returns an empty vector, which callers must tell apart from the nullopt
// of a cancelled dialog.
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
  // Must come after setReadOnly(), which replaces these flags with its own. The keyboard flag
  // allows selecting text without a mouse.
  Minfo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Without wrapping, a line of text stays one row on the screen, which the line count in
  // MemoSizeFor() relies on.
  Minfo->setLineWrapMode(QPlainTextEdit::NoWrap);
  Minfo->setPlainText(QStringLiteral("Minfo"));
  Minfo->setMinimumSize(1, 1); // a short text makes a small window
  layout->addWidget(Minfo);
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(8, 6, 8, 8);
  buttons->addStretch(1);
  Bclose = new QPushButton(QStringLiteral("&Close"), this);
  Bclose->setObjectName(QStringLiteral("Bclose"));
  Bclose->setDefault(true);
  buttons->addWidget(Bclose);
  layout->addLayout(buttons);
  connect(Bclose, &QPushButton::clicked, this, &QDialog::accept);
  // Ctrl+A selects the whole text; Esc closes the window (the dialog's own key).
  auto* all = new QShortcut(QKeySequence::SelectAll, this);
  connect(all, &QShortcut::activated, Minfo, &QPlainTextEdit::selectAll);
  ShowFocus(this);
}

// Allows 9 pixels for each byte of the longest line and 17 for each line, with one spare line and
// 10 pixels of margin. "ab\r\nabcd" has 2 lines and a longest of 4, so 46 x 61. A newline at the
// end adds no line, and an empty text gives 10 x 27.
QSize InfoWindow::MemoSizeFor(const std::string& text) {
  std::size_t longest = 0;
  int lines = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::size_t len = end - start;
    // The carriage return of a CR LF ending takes no width. Checking len first keeps text[end - 1]
    // inside the current line.
    if (len > 0 && text[end - 1] == '\r') --len;
    longest = std::max(longest, len);
    ++lines;
    start = end + 1;
  }
  return {9 * static_cast<int>(longest) + 10, 17 * (lines + 1) + 10};
}

// Fixes the memo at its wanted size, lets the layout work out the window around it, then frees the
// memo again and fits the window to the screen. The order matters: each step uses the sizes left
// by the one before.
void InfoWindow::fill(const std::string& caption, const std::string& text) {
  setWindowTitle(FromBytes(caption));
  Minfo->setPlainText(FromBytes(text, true));
  const QSize memo = MemoSizeFor(text);
  const int frame = 2 * Minfo->frameWidth();
  // The window around a memo of that size, its Close button below.
  Minfo->setFixedSize(memo.width() + frame, memo.height() + frame);
  // Makes the layout take in the new fixed size now; otherwise sizeHint() could still answer for
  // the old contents.
  layout()->activate();
  QSize size = sizeHint();
  // Lifts the fixed size again, so that the memo follows when the user resizes the window or the
  // screen limits it.
  Minfo->setMinimumSize(1, 1);
  Minfo->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  // A text larger than the screen scrolls inside a window that fits it, scroll bars and all.
  const QRect area = screen() ? screen()->availableGeometry() : QRect(0, 0, 1024, 768);
  const int scrollBar = Minfo->verticalScrollBar()->sizeHint().width();
  // A window cut in height gets a vertical scroll bar, which takes width from the text. The width
  // is tested after this addition, so a bar that makes the window too wide also reserves height
  // for the horizontal one.
  if (size.height() > area.height()) size.rwidth() += scrollBar;
  if (size.width() > area.width()) size.rheight() += scrollBar;
  resize(size.boundedTo(area.size()));
  // Puts the caret at the end, so a long text opens at its last lines.
  Minfo->moveCursor(QTextCursor::End);
  Minfo->setFocus();
  // Needs the final size, so it follows resize().
  move(area.center() - rect().center());
}

// ---------------------------------------------------------------------------------------------

InputDialog::InputDialog(QWidget* parent) : QDialog(parent) {
  FixedDialog(*this, 360, 110);
  prompt = Make<QLabel>(this, "prompt", 12, 10, 336, 34);
  prompt->setWordWrap(true);
  // Aligned to the bottom, a prompt of one line sits directly above the input field.
  prompt->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
  edit = Make<QLineEdit>(this, "edit", 12, 48, 336, 21);
  // The limit holds for a preset too: setText() cuts a longer one.
  edit->setMaxLength(255);
  Bok = Button(this, "Bok", "OK", 192, 78, 75, 25);
  Bcancel = Button(this, "Bcancel", "Cancel", 273, 78, 75, 25);
  Bok->setDefault(true);
  connect(Bok, &QPushButton::clicked, this, &QDialog::accept);
  connect(Bcancel, &QPushButton::clicked, this, &QDialog::reject);
  ShowFocus(this);
}

void InputDialog::fill(const std::string& caption, const std::string& text,
                       const std::string& preset) {
  setWindowTitle(FromBytes(caption));
  prompt->setText(FromBytes(text, true));
  edit->setText(FromBytes(preset));
  // With the preset selected, the first key typed replaces it, while Enter accepts it unchanged.
  edit->selectAll();
  edit->setFocus();
}

// An empty input confirmed with OK returns an empty string; nullopt means that the dialog was
// cancelled or closed.
std::optional<std::string> InputDialog::ask() {
  if (exec() != QDialog::Accepted) return std::nullopt;
  return ToBytes(edit->text());
}

// ---------------------------------------------------------------------------------------------

PortChoiceDialog::PortChoiceDialog(PortDialog& model, QWidget* parent)
    : QDialog(parent), model_(model) {
  // model_ is a reference, and the check box handlers below keep pointers into it, so the model
  // must outlive this dialog.
  FixedDialog(*this, 280, 172);
  setWindowTitle(QStringLiteral("Choose port"));
  LXRS = Make<QScrollArea>(this, "LXRS", 14, 8, 98, 124);
  LXRS->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  LXRS->setFrameShape(QFrame::NoFrame);
  CBslow = Make<QCheckBox>(this, "CBslow", 128, 8, 137, 17);
  CBslow->setText(QStringLiteral("&Slow mode"));
  CBslow->setToolTip(QStringLiteral(
      "Stays at the first line speed instead of switching to the faster one: for a long cable "
      "or a line that loses bytes"));
  CBrst = Make<QCheckBox>(this, "CBrst", 128, 25, 137, 17);
  CBrst->setText(QStringLiteral("&Restart"));
  CBrst->setToolTip(QStringLiteral(
      "Sends the device no entry command: after Ok, switch it off and on (or plug it in) so "
      "that it starts its boot loader; for a device without a working program"));
  CBrs485 = Make<QCheckBox>(this, "CBrs485", 128, 42, 137, 17);
  CBrs485->setText(QStringLiteral("Us&e RS-485"));
  CBdirectRS = Make<QCheckBox>(this, "CBdirectRS", 128, 59, 137, 17);
  CBdirectRS->setText(QStringLiteral("&Direct connection"));
  // Beside the list, where the hidden boxes of the layout would be.
  Lnotice = Make<QLabel>(this, "Lnotice", 128, 78, 140, 54);
  Lnotice->setWordWrap(true);
  Lnotice->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Lnotice->setText(FromBytes(model_.notice()));
  // The notice is read once, here; an empty one leaves no label on show.
  Lnotice->setVisible(!model_.notice().empty());
  Bscan = Button(this, "Bscan", "Sc&an", 14, 139, 98, 25);
  Bok = Button(this, "Bok", "&Ok", 124, 139, 53, 25);
  Bcancel = Button(this, "Bcancel", "&Cancel", 184, 139, 88, 25);
  Bok->setDefault(true);

  // Pairs each check box with its option in the model. sync() holds the same pairs for the other
  // direction, so a new option belongs in both tables.
  const std::array<std::pair<QCheckBox*, CheckBox*>, 4> boxes{{{CBslow, &model_.slow},
                                                               {CBrst, &model_.restart},
                                                               {CBrs485, &model_.rs485},
                                                               {CBdirectRS, &model_.directRS}}};
  // The handler copies the option pointer, because the loop variable is gone by the time a box is
  // toggled.
  for (auto [box, option] : boxes)
    connect(box, &QCheckBox::toggled, this, [option = option](bool on) { option->ticked = on; });
  connect(Bscan, &QPushButton::clicked, this, [this] { scan(); });
  // The model is asked again at the moment of the click, so the dialog closes only if it agrees
  // then, whatever state the button shows.
  connect(Bok, &QPushButton::clicked, this, [this] {
    if (model_.okEnabled()) accept();
  });
  connect(Bcancel, &QPushButton::clicked, this, &QDialog::reject);
  // The entries must exist before sync(), which sets their enabled and checked state.
  buildEntries();
  sync();
  ShowFocus(this);
}

// Builds a new radio button for each entry of the model. The position in entries_, the button's id
// in the group and the index in the model are the same number; the click handler and sync() depend
// on that.
void PortChoiceDialog::buildEntries() {
  auto* list = new QWidget;
  // The group is a child of the list widget, so replacing the list also deletes the group and its
  // connection.
  auto* group = new QButtonGroup(list);
  group->setExclusive(true);
  // These pointers do not own the buttons. They are dropped before setWidget() deletes the old
  // list, so none is left dangling.
  entries_.clear();
  int bottom = 0;
  const auto& entries = model_.port().entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SerialPort::Entry& e = entries[i];
    auto* radio = new QRadioButton(FromBytes(e.caption), list);
    radio->setGeometry(e.left, e.top, e.width, e.height);
    radio->setObjectName(QStringLiteral("entry%1").arg(i));
    // The device behind the name, and why a greyed port does not open.
    QString tip = FromBytes(e.device);
    if (!e.why.empty())
      tip += (tip.isEmpty() ? QString() : QStringLiteral(": ")) + FromBytes(e.why);
    radio->setToolTip(tip);
    group->addButton(radio, static_cast<int>(i));
    entries_.push_back(radio);
    bottom = std::max(bottom, e.top + e.height);
  }
  // Leaves room for the vertical scroll bar and is at least as tall as the scroll area. In an area
  // 124 high, entries ending at 100 give a height of 124, and entries ending at 200 give 208 and
  // scroll.
  list->resize(LXRS->width() - LXRS->verticalScrollBar()->sizeHint().width(),
               std::max(LXRS->height(), bottom + 8));
  // idClicked comes from clicks and not from setChecked(), so the sync() called here does not
  // trigger this handler again.
  connect(group, &QButtonGroup::idClicked, this, [this](int i) {
    model_.select(i);
    sync();
  });
  LXRS->setWidget(list); // deletes the previous list and its entries
}

// Copies the model's state into the widgets. It has to run after anything that changes the model,
// as the widgets do not watch it.
void PortChoiceDialog::sync() {
  const std::array<std::pair<QCheckBox*, const CheckBox*>, 4> boxes{
      {{CBslow, &model_.slow},
       {CBrst, &model_.restart},
       {CBrs485, &model_.rs485},
       {CBdirectRS, &model_.directRS}}};
  for (auto [box, option] : boxes) {
    // Without the blocker, setChecked() would run the toggled handler and write to the model in
    // the middle of reading it.
    const QSignalBlocker block(box);
    box->setChecked(option->ticked);
    box->setVisible(option->visible);
  }
  Bscan->setVisible(model_.scanVisible);
  Bok->setEnabled(model_.okEnabled());
  const auto& entries = model_.port().entries();
  const int selected = model_.port().selectedEntry();
  // Bounded by both lists, because the model's entries can change before buildEntries() has made
  // buttons to match.
  for (std::size_t i = 0; i < entries_.size() && i < entries.size(); ++i) {
    QAbstractButton* radio = entries_[i];
    radio->setEnabled(entries[i].enabled);
    // Checking one button unchecks the others through the exclusive group. With no entry selected
    // the buttons stay as they are.
    if (static_cast<int>(i) == selected) radio->setChecked(true);
  }
  // A disabled button cannot take the focus, so the focus stays where it was in that case.
  if (selected >= 0 && static_cast<std::size_t>(selected) < entries_.size() &&
      entries_[static_cast<std::size_t>(selected)]->isEnabled())
    entries_[static_cast<std::size_t>(selected)]->setFocus();
}

void PortChoiceDialog::scan() {
  // Nothing can be pressed while the ports are tried one after the other.
  LXRS->hide();
  // Disabling the direct children is enough, since a disabled widget disables everything inside
  // it.
  for (QWidget* w : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    w->setEnabled(false);
  model_.FormShow();
  buildEntries();
  // Switches everything on without regard to the model; the sync() at the end then disables Ok and
  // single entries again where the model says so, and must stay last.
  for (QWidget* w : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    w->setEnabled(true);
  LXRS->show();
  sync();
}

// Syncs first, because the model may have changed since the constructor ran. On true, the choice
// is found in the model.
bool PortChoiceDialog::choose() {
  sync();
  return exec() == QDialog::Accepted;
}

// ---------------------------------------------------------------------------------------------

Answer ShowMessageBox(QWidget* parent, const std::string& text, BoxKind kind, unsigned buttons,
                      const QuestionLook& look) {
  // One row ties a bit of the buttons argument to Qt's button and to the answer returned. The
  // table is read forwards to show the buttons and backwards to translate the click.
  struct Map {
    unsigned bit;
    QMessageBox::StandardButton button;
    Answer answer;
  };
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
  ShowFocus(&box);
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
  // A mask with no known bit still gets an OK button, so the user has a way to close the box.
  if (shown == QMessageBox::NoButton) shown = QMessageBox::Ok;
  box.setStandardButtons(shown);
  if (!look.detail.empty()) box.setInformativeText(FromBytes(look.detail));
  // Return answers No where Yes would write over the device, Yes elsewhere.
  if (look.noByDefault && box.button(QMessageBox::No) != nullptr)
    box.setDefaultButton(QMessageBox::No);
  else if (box.button(QMessageBox::Yes) != nullptr)
    box.setDefaultButton(QMessageBox::Yes);
  if (!look.about.isNull()) {
    const QScreen* screen = parent != nullptr && parent->screen() != nullptr
                                ? parent->screen()
                                : QGuiApplication::primaryScreen();
    // The box has not been shown yet, so it must be given its real size before that size is used
    // to place it.
    box.adjustSize();
    // Without a parent window, the area asked about stands in for it, so the box still keeps clear
    // of that area.
    const QRect window = parent != nullptr ? parent->window()->frameGeometry() : look.about;
    if (screen != nullptr)
      box.move(PlaceClearOf(look.about, window, box.size(), screen->availableGeometry()));
  }
  box.exec();
  // The answer is taken from the button clicked and not from the result of exec(). If no button of
  // the table matches, Closed is returned.
  const QMessageBox::StandardButton clicked = box.standardButton(box.clickedButton());
  for (const auto& m : kMap)
    if (m.button == clicked) return m.answer;
  return Answer::Closed;
}

// Tries below the area, then right and left of the window, and last above the area. On a screen of
// 1024 x 768 at 0, 0, an area at 100, 200 of 300 x 50 has its bottom at 249, so a box of 200 x 150
// goes to 100, 253. If the area starts at y 600, the box would end at 803, past 767, and goes
// beside the window instead.
QPoint PlaceClearOf(const QRect& about, const QRect& window, QSize size, const QRect& screen) {
  const auto clamp = [&](QPoint p) {
    // The inner max() keeps the upper limit from falling below the lower one, which std::clamp()
    // does not allow. A box wider than the screen therefore starts at its left edge.
    p.setX(
        std::clamp(p.x(), screen.left(), std::max(screen.left(), screen.right() - size.width())));
    p.setY(
        std::clamp(p.y(), screen.top(), std::max(screen.top(), screen.bottom() - size.height())));
    return p;
  };
  const int gap = 4;
  const QPoint below(about.left(), about.bottom() + gap);
  if (below.y() + size.height() <= screen.bottom()) return clamp(below);
  const QPoint right(window.right() + gap, about.top());
  if (right.x() + size.width() <= screen.right()) return clamp(right);
  const QPoint left(window.left() - gap - size.width(), about.top());
  if (left.x() >= screen.left()) return clamp(left);
  // The last resort is taken without a test; clamped to the screen, the box may then overlap the
  // area.
  return clamp(QPoint(about.left(), about.top() - gap - size.height()));
}

namespace {

// The toolkit draws the focus only after a Tab; this keeps it drawn from the moment the window
// shows, for people who work from the keyboard alone.
class FocusShown final : public QObject {
public:
  // The window is the parent, so the filter is deleted together with it.
  explicit FocusShown(QWidget* window) : QObject(window) { window->installEventFilter(this); }

protected:
  // The filter is installed on the window alone, so the cast to QWidget holds. Returning false
  // passes every event on unchanged.
  bool eventFilter(QObject* o, QEvent*) override {
    // Showing and activating clear it; the next event of the window sets it again.
    auto* w = static_cast<QWidget*>(o);
    if (!w->testAttribute(Qt::WA_KeyboardFocusChange)) w->setAttribute(Qt::WA_KeyboardFocusChange);
    return false;
  }
};

} // namespace

// Can be called repeatedly for one window: the attribute is set each time, but the property
// records that a filter exists, so a second one is never added.
void ShowFocus(QWidget* window) {
  window->setAttribute(Qt::WA_KeyboardFocusChange);
  if (window->property("ispFocusShown").toBool()) return;
  window->setProperty("ispFocusShown", true);
  new FocusShown(window);
}

} // namespace isp::gui
