/*
 * Mirrors the session's state in Qt controls and hands the user's input back to the session.
 * Clicks and keys meet in command(), which passes a key code to the model; sync() then copies the
 * model's state to the controls. While a run waits, the event loop's hook calls sync() again, and
 * comparing with values kept from the last pass shows what has just begun or ended. Since a run
 * goes on inside a command, command() and sync() can be entered again before an earlier call has
 * returned.
 */
#include "gui/main_form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionFocusRect>
#include <QToolTip>

#include "gui/icons.h"
#include "gui/look.h"
#include "gui/qt_event_loop.h"
#include "gui/qt_ui.h"
#include "run/result.h"
#include "shell/question_help.h"
#include "shell/session.h"

namespace isp::gui {

namespace {

constexpr int kClientWidth = 688;
constexpr int kClientHeight = 318;

// Gives the widget back under its own type, so that creating, naming, placing and storing it fit
// in one statement. The widget belongs to the parent it was created with.
template <typename W> W* Place(W* widget, const char* name, int x, int y, int w, int h) {
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(x, y, w, h);
  return widget;
}

// A wait this long or longer shows its time left in the status bar (ms).
constexpr std::uint32_t kLongWaitMs = 5000;
// How long the status bar says why a key did nothing (ms of the wall clock).
constexpr qint64 kRefusalMs = 5000;

// Strips spaces only, not tabs or line ends; a text of nothing but spaces gives an empty string.
std::string Trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Pieces of text at most width characters long, broken at spaces where it can be.
std::vector<std::string> Wrapped(const std::string& text, std::size_t width) {
  std::vector<std::string> pieces;
  std::string rest = text;
  // The lower limit keeps the cut below above zero, so that each turn of the loop shortens the
  // rest.
  width = std::max<std::size_t>(width, 8);
  while (rest.size() > width) {
    // The search includes position width itself: with width 8, "abcdefgh ij" breaks at the space
    // at 8 into "abcdefgh" and "ij", a full piece.
    std::size_t cut = rest.rfind(' ', width);
    // Without a space, or with only a leading one, the word is cut hard at width; a cut at 0 would
    // add an empty piece.
    if (cut == std::string::npos || cut == 0) cut = width;
    pieces.push_back(rest.substr(0, cut));
    rest = Trimmed(rest.substr(cut));
  }
  if (!rest.empty()) pieces.push_back(rest);
  return pieces;
}

// The cover over the controls while the window takes no input: it swallows clicks and keys,
// but still shows each control's tooltip, so that a disabled Stop can say why.
class InputCover final : public QWidget {
public:
  InputCover(QWidget* parent, QWidget* controls) : QWidget(parent), controls_(controls) {}

protected:
  bool event(QEvent* e) override {
    if (e->type() == QEvent::ToolTip) {
      auto* help = static_cast<QHelpEvent*>(e);
      QWidget* under = controls_->childAt(controls_->mapFrom(this, help->pos()));
      if (under != nullptr && !under->toolTip().isEmpty())
        QToolTip::showText(help->globalPos(), under->toolTip(), this);
      else
        QToolTip::hideText();
      // The event counts as handled even when there is no tooltip to show, so that it does not
      // travel on to the window.
      return true;
    }
    // What the cover leaves unhandled goes up to its parent, the window, and not down to the
    // controls, which are no ancestors of the cover.
    return QWidget::event(e);
  }

private:
  QWidget* controls_;
};

// The window's own keys: Ctrl+I (9), Ctrl+O (15), Ctrl+P (16), Esc (27); F1 for help (-1).
int WindowKey(const QKeyEvent& e) {
  // The modifiers are compared as a whole, so Ctrl+Shift+P is no match; only the keypad flag is
  // left out of the comparison.
  const Qt::KeyboardModifiers mods = e.modifiers() & ~Qt::KeypadModifier;
  if (mods == Qt::ControlModifier) {
    switch (e.key()) {
    case Qt::Key_I: return 9;
    case Qt::Key_O: return 15;
    case Qt::Key_P: return 16;
    default: return 0;
    }
  }
  if (mods == Qt::NoModifier && e.key() == Qt::Key_Escape) return 27;
  if (mods == Qt::NoModifier && e.key() == Qt::Key_F1) return -1;
  return 0;
}

} // namespace

// The model calls back into this view through a plain pointer, so onChange has to be cleared
// before the view goes; ~MainForm() does that.
IconButtonView::IconButtonView(IconButton& model, QWidget* parent)
    : QAbstractButton(parent), model_(model) {
  setFocusPolicy(Qt::TabFocus);
  model_.onChange = [this](const IconButton&) { sync(); };
  sync();
}

void IconButtonView::sync() {
  // Comes before the early return, because a button can change between enabled and disabled while
  // its icon's name stays the same.
  setEnabled(model_.enabled());
  if (shown_ == model_.icon()) return;
  shown_ = model_.icon();
  image_ = IconImage(shown_);
  update();
}

void IconButtonView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawImage(0, 0, image_);
  if (hasFocus()) {
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = rect();
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &p, this);
  }
}

// The base class presses on Space; Return and Enter are added here. click() emits the same signal
// as the mouse does, so each way of pressing ends in the same command.
void IconButtonView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (isEnabled()) click();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

MainForm::MainForm(Session& session, QtEventLoop& events) : s_(session), events_(events) {
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setWindowTitle(QStringLiteral("ISP"));
  setWindowIcon(AppIcon());
  setFixedSize(kClientWidth, kClientHeight);
  client = Place(new QWidget(this), "client", 0, 0, kClientWidth, kClientHeight);

  MainWindow& w = s_.window;
  Iopen = Place(new IconButtonView(w.Iopen, client), "Iopen", 8, 8, 31, 31);
  Iprogram = Place(new IconButtonView(w.Iprogram, client), "Iprogram", 48, 8, 31, 31);
  Istop = Place(new IconButtonView(w.Istop, client), "Istop", 88, 8, 31, 31);
  Iinfo = Place(new IconButtonView(w.Iinfo, client), "Iinfo", 128, 8, 31, 31);
  Iopen->setToolTip(QStringLiteral("Open file (Ctrl+O)"));
  Iprogram->setToolTip(QStringLiteral("Program (Ctrl+P)"));
  Istop->setToolTip(QStringLiteral("Stop (ESC)"));
  Iinfo->setToolTip(QStringLiteral("Info (Ctrl+I)"));
  // The buttons send the codes which WindowKey() gives for their keys, so that a click and a key
  // follow one path, with the same checks and refusals.
  connect(Iopen, &QAbstractButton::clicked, this, [this] { command(15); });
  connect(Iprogram, &QAbstractButton::clicked, this, [this] { command(16); });
  connect(Istop, &QAbstractButton::clicked, this, [this] { command(27); });
  connect(Iinfo, &QAbstractButton::clicked, this, [this] { command(9); });

  Lver = Place(new QLabel(client), "Lver", 168, 7, 512, 33);
  Lver->setFont(CaptionFont());
  Lver->setAlignment(Qt::AlignCenter);
  Lver->setAutoFillBackground(true);

  Info1 = Place(new StatusView(s_.panel, client), "Info1", 8, 48, 672, 208);
  Info1->describeTo(s_.panel);
  // As the terminal: bytes, rate and time left of the phase, where the line has room.
  Info1->setProgressNote([this](int row, int percent, std::size_t room) {
    return s_.report.progressNote(row, percent, room);
  });

  CBman = Place(new QCheckBox(QStringLiteral("&Manual program select"), client), "CBman", 8, 256,
                233, 17);
  CBdonotscan = Place(new QCheckBox(QStringLiteral("Do &not scan COM ports"), client),
                      "CBdonotscan", 8, 273, 233, 17);
  // The boxes write the user's choice straight into the model. sync() copies the other way with
  // the signals blocked, so the two directions do not chase each other.
  connect(CBman, &QCheckBox::toggled, this, [this](bool on) { s_.window.CBman.ticked = on; });
  connect(CBdonotscan, &QCheckBox::toggled, this,
          [this](bool on) { s_.window.CBdonotscan.ticked = on; });

  LBhiddevs = Place(new QListWidget(client), "LBhiddevs", 88, 257, 593, 32);
  LBhiddevs->setFont(MonoFont(11));
  // Stays disabled and hidden until syncUsbList() sees that the model wants the list shown.
  LBhiddevs->setEnabled(false);
  LBhiddevs->hide();
  s_.window.windowShowsUsbList = true;
  // A double click or Enter picks the device the run then takes.
  connect(LBhiddevs, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* item) { s_.window.LBhiddevsDblClick(LBhiddevs->row(item)); });

  StatusBar1 = Place(new QStatusBar(client), "StatusBar1", 0, kClientHeight - 24, kClientWidth, 24);
  StatusBar1->setSizeGripEnabled(false);
  statusPanel0 = new QLabel(QStringLiteral("isp-gui " ISP_VERSION "    F1 lists the keys"));
  statusPanel0->setFixedWidth(456);
  statusPanel1 = new QLabel;
  StatusBar1->addWidget(statusPanel0);
  StatusBar1->addWidget(statusPanel1, 1);
  // Read, never clicked: drawn in the colours of text, deaf to the mouse.
  StatusBar1->setAttribute(Qt::WA_TransparentForMouseEvents);
  StatusBar1->setFocusPolicy(Qt::NoFocus);
  // Kept because a run's notes replace the label's text; syncNote() puts this one back when no run
  // goes on.
  idleNote_ = statusPanel0->text();

  // Created after the client area and as its sibling, so that it lies above the controls, status
  // bar included. sync() shows and hides it.
  inputLock_ = Place(new InputCover(this, client), "inputLock", 0, 0, kClientWidth, kClientHeight);
  inputLock_->setFocusPolicy(Qt::StrongFocus);
  inputLock_->hide();

  // Keys reach the window whichever control has the focus (see eventFilter).
  qApp->installEventFilter(this);
  ShowFocus(this);

  // Set only now, since sync() uses the controls created above.
  events_.setPendingHook([this] { sync(); });
  placeOnScreen();
  sync();
}

// The filter is installed on the whole application, so it must let through what is not for this
// window: keys typed in a dialog or the help belong to another window() and reach their own
// controls.
bool MainForm::eventFilter(QObject* watched, QEvent* event) {
  // Key preview: the window sees its keys before any of its controls, also while a run started
  // by one of them goes on (a shortcut of the toolkit would not fire inside another's handler).
  if (event->type() != QEvent::KeyPress || !watched->isWidgetType() ||
      static_cast<QWidget*>(watched)->window() != this)
    return false;
  const int key = WindowKey(*static_cast<QKeyEvent*>(event));
  if (key == 0) return false;
  // Help does not pass through command(), so F1 also works while the input is locked.
  if (key < 0)
    showHelp();
  else
    command(static_cast<char>(key));
  return true;
}

// The application, the event loop and the button models hold pointers to this window or its views.
// They are withdrawn here, before the child widgets are destroyed.
MainForm::~MainForm() {
  qApp->removeEventFilter(this);
  events_.setPendingHook({});
  for (IconButton* b : {&s_.window.Iopen, &s_.window.Iprogram, &s_.window.Istop, &s_.window.Iinfo})
    b->onChange = nullptr;
}

void MainForm::placeOnScreen() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->geometry();
  int top = (area.height() - height()) / 2;
  // On a screen 1080 pixels high the centred top is (1080 - 318) / 2 = 381 and becomes 181. At 700
  // pixels it is 191, which would turn negative, so the window goes to the top edge.
  top = top > 199 ? top - 200 : 0;
  const int left = std::max(0, (area.width() - width()) / 2);
  // The screen's own origin is added because the primary screen need not begin at 0, 0 of the
  // virtual desktop.
  move(area.left() + left, area.top() + top);
}

// The callbacks capture this window, so they may be called only while it lives.
void MainForm::attach(QtUserInterface& ui) {
  ui.setOwner(this);
  ui.setQuestionLook([this](const std::string& text) { return lookFor(text); });
  ui.setRetryHandler([this](const RetryNotice& n) {
    lastRetry_ = n;
    // Remembers the row the retry belongs to; syncNote() drops the notice once the panel's last
    // row is another one.
    retryRow_ = s_.panel.lastRow();
    syncNote();
  });
}

QuestionLook MainForm::lookFor(const std::string& question) const {
  const RetryNotice* retry = lastRetry_ ? &*lastRetry_ : nullptr;
  const QuestionHelp h = HelpForQuestion(question, s_.panel, s_.run, retry);
  QuestionLook look;
  look.detail = h.detail;
  look.noByDefault = h.noByDefault;
  // A negative first row means that the question concerns no line of the panel. A hidden window
  // has no useful place on the screen either, so about stays unset.
  if (h.firstRow >= 0 && isVisible()) {
    const int ch = std::max(s_.panel.geometry().charHeight, 1);
    const QPoint top = Info1->mapToGlobal(QPoint(0, h.firstRow * ch));
    // Both end rows count, hence the + 1: rows 2 to 3 at 16 pixels each give a rectangle 32 pixels
    // below the panel's top and 32 high.
    look.about = QRect(top, QSize(Info1->width(), (h.lastRow - h.firstRow + 1) * ch));
  }
  return look;
}

void MainForm::command(char key) {
  // A locked window turns the key away before the model sees it; F1 and the close request do not
  // come this way.
  if (inputLocked()) {
    explainRefused(key);
    return;
  }
  try {
    if (!s_.window.FormKeyPress(key)) explainRefused(key);
  } catch (const std::exception& e) {
    // Leaving through the toolkit's message handling would end the process without its exit
    // code; the application ends in order instead, with a failing result.
    failure_ = e.what();
    QMessageBox::critical(this, QStringLiteral("Error"),
                          QStringLiteral("Internal error: %1").arg(FromBytes(e.what())));
    // exit() only asks the message loop to leave and returns at once, so the sync() below still
    // runs.
    QCoreApplication::exit(4);
  }
  sync();
}

// Finds the reason for a key without effect. A key with no reason to give, such as Esc while
// nothing runs, leaves the status bar as it is.
void MainForm::explainRefused(char key) {
  std::string why;
  if (key == 27) {
    why = whyNoStop();
  } else if (key == 16 && !s_.programmer.running() && !s_.imageLoaded()) {
    why = "Program is off: " + ClosingLine(EndFacts(ResultCode::NoImage));
  } else if (s_.programmer.running()) {
    why = "a run is going on: wait for its end";
  }
  if (why.empty()) return;
  refusal_ = FromBytes(why);
  // Starts the time anew with each refusal. The text goes at the first syncNote() after
  // kRefusalMs.
  refusalShown_.start();
  syncNote();
}

std::string MainForm::whyNoStop() const {
  if (!s_.programmer.running() || s_.window.Istop.enabled()) return {};
  // Asked before the writing case, because an unattended run has no Stop in its other phases
  // either.
  if (s_.run.automaticMode)
    return "no Stop in an unattended run: it ends by itself, also when the device falls silent";
  return "no Stop while the device is written: it would be left without a working program";
}

void MainForm::showHelp() {
  // The window deletes itself when closed, which sets this guarded pointer to null; the next F1
  // then builds a new one. While it is open, F1 only brings it to the front.
  if (!help_) {
    help_ = new InfoWindow(this);
    help_->setAttribute(Qt::WA_DeleteOnClose);
    help_->setModal(false); // a run may be going on: it must not wait for this window
    help_->fill("Help", ToBytes(HelpText()));
  }
  help_->show();
  help_->raise();
  help_->activateWindow();
}

// The text has to agree with WindowKey() for the Ctrl keys, Esc and F1, and with the ampersands in
// the captions of the two boxes for Alt+M and Alt+N.
QString MainForm::HelpText() {
  return QStringLiteral("Ctrl+P  Program: choose the port, then program the device\n"
                        "Esc     Stop: end the run while it waits for the device\n"
                        "Ctrl+I  Info: the programs this tool carries (when several)\n"
                        "F1      this help\n"
                        "Tab     moves between the commands and the boxes;\n"
                        "        Space or Return runs the command chosen\n"
                        "Alt+M   Manual program select (several programs)\n"
                        "Alt+N   Do not scan COM ports (the port choice tries none)\n");
}

void MainForm::startedUp() {
  sync();
  if (!s_.imageLoaded()) showEnd();
}

void MainForm::showEnd() {
  const ResultCode result = ResultOf(s_.exitCode());
  const std::string closing = ClosingLine(s_.endFacts());
  StatusPanel& panel = s_.panel;
  // The run may already have written its closing line as the panel's last row; it is then not
  // added a second time.
  const bool shown = panel.lineCount() > 0 && Trimmed(panel.line(panel.lastRow()).text) == closing;
  if (!shown) {
    const std::uint8_t attribute = EndIsFailure(result)          ? kAttrBoldRed
                                   : result == ResultCode::NoRun ? kAttrBold
                                                                 : kAttrBoldGreen;
    for (const std::string& piece :
         Wrapped(closing, static_cast<std::size_t>(std::max(panel.columns() - 2, 1)))) {
      panel.LXadd("");
      panel.LXstatus(piece, 0, attribute);
    }
  }
  // The title takes the closing line up to its first colon, or all of it when there is none.
  s_.platform.ui.setTitle(panel.caption() + " - " + closing.substr(0, closing.find(':')));
}

// The first case that fits decides: a retry, then a long wait with a deadline, then a wait without
// one. Empty when none has anything to tell.
QString MainForm::runNote() const {
  std::string note;
  std::uint32_t left = 0;
  const std::uint32_t countdown = s_.link.countdown();
  if (lastRetry_) {
    note = RetryText(*lastRetry_);
    // Until the last of the tries has waited its time, each as long as this one.
    const int more = std::max(lastRetry_->of - lastRetry_->attempt, 0);
    // On attempt 2 of 5 with 3000 ms left of a 10000 ms wait, three more tries follow: 3000 + 3 *
    // 10000 = 33000, shown as "33 s left".
    left = countdown + static_cast<std::uint32_t>(more) * waitLength_;
  } else if (waitLength_ >= kLongWaitMs) {
    left = countdown;
  } else if (countdown == 0 && s_.window.Istop.enabled()) {
    // A wait without a deadline (the device to be switched on, a cable to be plugged in).
    const std::uint32_t waited = s_.platform.clock.nowMs() - lineSince_;
    if (waited >= kLongWaitMs)
      note = "waiting for " + std::to_string(waited / 1000) + " s; Esc stops the run";
  }
  // Rounds up, so 4001 ms shows as 5 s; in the last second nothing is shown.
  if (left >= 1000)
    note += (note.empty() ? "" : ", ") + std::to_string((left + 999) / 1000) + " s left";
  return FromBytes(note);
}

// Takes one reading of the countdown and the panel, updates the wait's bookkeeping and then picks
// the note. The bookkeeping must come first, since runNote() relies on waitLength_ and lineSince_.
void MainForm::syncNote() {
  const std::uint32_t countdown = s_.link.countdown();
  // A countdown only falls during a wait, so a rise marks a new one: readings of 0, 8000, 7900
  // keep waitLength_ at 8000, and a later 10000 replaces it.
  if (countdown > lastCountdown_) waitLength_ = countdown; // a new wait began
  lastCountdown_ = countdown;
  // A new row or a running countdown moves the start forward, so lineSince_ measures only the time
  // spent on one line without a deadline.
  if (s_.panel.lastRow() != lineRow_ || countdown != 0) {
    lineRow_ = s_.panel.lastRow();
    lineSince_ = s_.platform.clock.nowMs();
  }
  const bool running = s_.programmer.running();
  // A retry stands for the line it happened on, until that line moves on.
  if (lastRetry_ && (s_.panel.lastRow() != retryRow_ || !running)) lastRetry_.reset();
  // The choice goes from weak to strong: the idle or run note first, then a fresh refusal over
  // either.
  QString note = running ? runNote() : idleNote_;
  if (!refusal_.isEmpty() && refusalShown_.isValid() && refusalShown_.elapsed() < kRefusalMs)
    note = refusal_;
  // Touches the label only on a change, as this runs at every pass. The tooltip holds the whole
  // note, because the label's fixed width may cut it.
  if (statusPanel0->text() != note) {
    statusPanel0->setText(note);
    statusPanel0->setToolTip(note == idleNote_ ? QString() : note);
  }
  const std::string why = whyNoStop();
  Istop->setToolTip(why.empty() ? QStringLiteral("Stop (ESC)")
                                : QStringLiteral("Stop (ESC): ") + FromBytes(why));
}

void MainForm::syncCaption() {
  QString caption = FromBytes(s_.images.caption().view(), true);
  // With several programs the caption names the one loaded; the others are a key away.
  const std::size_t programs = s_.images.programChoiceList.size();
  if (programs > 1 && s_.window.IinfoVisible) {
    const QString more =
        QStringLiteral("  (%1 of %2 programs, Ctrl+I)").arg(s_.images.packageNumber).arg(programs);
    // The addition goes at the end of the caption's first line: with program 2 of 3 loaded, "  (2
    // of 3 programs, Ctrl+I)" stands before the first line end, or at the very end if there is
    // none.
    const qsizetype end = caption.indexOf(QChar(u'\n'));
    caption.insert(end < 0 ? caption.size() : end, more);
  }
  if (Lver->text() != caption) Lver->setText(caption);
}

void MainForm::sync() {
  const MainWindow& w = s_.window;
  const bool running = s_.programmer.running();
  // A run has just begun: what the last one left is cleared before syncNote() below looks at it.
  // With lastCountdown_ at 0, the first countdown of the run counts as a new wait.
  if (running && !wasRunning_) {
    lastRetry_.reset();
    waitLength_ = lastCountdown_ = 0;
  }
  Iopen->setVisible(w.IopenVisible);
  Iinfo->setVisible(w.IinfoVisible);
  for (IconButtonView* b : {Iopen, Iprogram, Istop, Iinfo})
    b->sync();
  syncCaption();
  syncNote();
  const std::pair<QCheckBox*, const CheckBox*> boxes[] = {{CBman, &w.CBman},
                                                          {CBdonotscan, &w.CBdonotscan}};
  for (const auto& [box, model] : boxes) {
    // Without the block, setChecked() would emit toggled and write back into the model.
    const QSignalBlocker block(box);
    box->setChecked(model->ticked);
    box->setVisible(model->visible);
  }
  statusPanel1->setText(FromBytes(w.statusBarPort));
  syncUsbList();
  // The cover should be hidden exactly when the window is enabled, so a difference means a change
  // is due. isHidden() tells the cover's own state even while the window is not on the screen yet,
  // unlike isVisible().
  if (w.windowEnabled != inputLock_->isHidden()) {
    inputLock_->setVisible(!w.windowEnabled);
    if (!w.windowEnabled) {
      inputLock_->raise();
      inputLock_->setFocus(); // keys go nowhere
    }
  }
  // The model counts its requests; comparing the count brings the window forward once for a new
  // request and not at every pass.
  if (w.frontRequests != frontRequests_) {
    frontRequests_ = w.frontRequests;
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
  }
  if (wasRunning_ && !running) {
    // Cleared before showEnd(), so that a sync() entered meanwhile does not write the end a second
    // time.
    wasRunning_ = false;
    showEnd();
  }
  wasRunning_ = running;
}

// Brings the names up to date first and then follows the model's wish to show or hide the list.
void MainForm::syncUsbList() {
  const MainWindow::UsbList& l = s_.window.usbList;
  QStringList names;
  for (const auto& e : s_.usb.entries())
    names << FromBytes(e.name);
  QStringList shown;
  for (int i = 0; i < LBhiddevs->count(); ++i)
    shown << LBhiddevs->item(i)->text();
  // Filled anew only when the names differ, because clear() would lose the user's selection at
  // each pass.
  if (shown != names) {
    LBhiddevs->clear();
    LBhiddevs->addItems(names);
  }
  LBhiddevs->setGeometry(88, l.top, 593, l.height);
  // showings tells a new showing from one already handled: only a new one drops the selection and
  // takes the focus, so that no device is chosen beforehand and later passes leave the user's
  // choice alone.
  if (l.visible && l.showings != usbListShowings_) {
    usbListShowings_ = l.showings;
    LBhiddevs->clearSelection();
    LBhiddevs->setCurrentRow(-1);
    LBhiddevs->setEnabled(true);
    LBhiddevs->show();
    LBhiddevs->raise();
    LBhiddevs->setFocus();
  } else if (!l.visible && LBhiddevs->isVisible()) {
    LBhiddevs->hide();
    LBhiddevs->setEnabled(false);
  }
}

void MainForm::closeEvent(QCloseEvent* event) {
  // Refused while a run is going: the run lives inside this window's message handling. In the
  // automatic modes Stop is disabled during the run, so the run itself is asked too. The answer
  // is a window of its own that does not hold the run up.
  if (!s_.window.FormClose() || s_.programmer.running()) {
    event->ignore();
    // One notice at a time: a repeated close request replaces the old one, which deletes itself on
    // closing.
    if (closeNotice_) closeNotice_->close();
    closeNotice_ = new QMessageBox(this);
    closeNotice_->setAttribute(Qt::WA_DeleteOnClose);
    closeNotice_->setWindowModality(Qt::NonModal);
    closeNotice_->setIcon(QMessageBox::Warning);
    closeNotice_->setWindowTitle(QStringLiteral("A run is going on"));
    const std::string why = whyNoStop();
    // An empty reason means that Stop is available, so the notice offers it; otherwise it only
    // tells why the user has to wait.
    if (why.empty()) {
      closeNotice_->setText(
          QStringLiteral("The window closes once the run has ended. Stop ends it now: the "
                         "device keeps what it holds."));
      QPushButton* stop =
          closeNotice_->addButton(QStringLiteral("&Stop the run"), QMessageBox::DestructiveRole);
      stop->setObjectName(QStringLiteral("Bstop"));
      closeNotice_->addButton(QStringLiteral("&Keep running"), QMessageBox::RejectRole);
      // The same way as Esc, so command() checks again whether Stop is still possible when the
      // button is pressed, perhaps much later.
      connect(stop, &QPushButton::clicked, this, [this] { command(27); });
    } else {
      closeNotice_->setText(QStringLiteral("The window closes once the run has ended: ") +
                            FromBytes(why) + QStringLiteral("."));
      closeNotice_->addButton(QMessageBox::Ok);
    }
    ShowFocus(closeNotice_);
    // show() returns at once, unlike exec(), so the run continues behind the notice.
    closeNotice_->show();
    return;
  }
  event->accept();
}

} // namespace isp::gui
