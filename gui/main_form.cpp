/*
 * Builds a fixed-size window over a session and keeps its widgets in step with the session's
 * state. Clicks and shortcuts turn into key codes that pass through command() to FormKeyPress(),
 * while the check boxes write their ticks straight into the model. State flows back through
 * sync(), which runs after a command and from the event loop's pending hook, so a run that polls
 * the loop still updates the window. Session and event loop are held by reference and must outlive
 * the window.
 */
#include "gui/main_form.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QShortcut>

#include "gui/icons.h"
#include "gui/look.h"
#include "gui/qt_event_loop.h"
#include "shell/session.h"

namespace isp::gui {

namespace {

constexpr int kClientWidth = 688;
constexpr int kClientHeight = 318;

template <typename W> W* Place(W* widget, const char* name, int x, int y, int w, int h) {
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(x, y, w, h);
  return widget;
}

} // namespace

IconButtonView::IconButtonView(IconButton& model, QWidget* parent)
    : QAbstractButton(parent), model_(model) {
  setFocusPolicy(Qt::NoFocus);
  // Takes over the model's callback with one that captures this view, so it has to be cleared
  // before the view goes; ~MainForm does that for its four buttons.
  model_.onChange = [this](const IconButton&) { sync(); };
  sync();
}

void IconButtonView::sync() {
  setEnabled(model_.enabled());
  // The enabled state is passed on before this exit, since it can change while the icon stays the
  // same. The picture is fetched only for a new icon name, which keeps the frequent calls from the
  // pending hook cheap.
  if (shown_ == model_.icon()) return;
  shown_ = model_.icon();
  image_ = IconImage(shown_);
  update();
}

void IconButtonView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawImage(0, 0, image_);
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
  connect(Iopen, &QAbstractButton::clicked, this, [this] { command(15); });
  connect(Iprogram, &QAbstractButton::clicked, this, [this] { command(16); });
  connect(Istop, &QAbstractButton::clicked, this, [this] { command(27); });
  connect(Iinfo, &QAbstractButton::clicked, this, [this] { command(9); });

  Lver = Place(new QLabel(client), "Lver", 168, 7, 512, 33);
  Lver->setFont(CaptionFont());
  Lver->setAlignment(Qt::AlignCenter);
  Lver->setAutoFillBackground(true);

  Info1 = Place(new StatusView(s_.panel, client), "Info1", 8, 48, 672, 208);
  // Must follow the placement above: describeTo() reads the view's current width and height, here
  // 672 by 208, and hands them to the panel.
  Info1->describeTo(s_.panel);

  CBman = Place(new QCheckBox(QStringLiteral("&Manual program select"), client), "CBman", 8, 256,
                233, 17);
  CBdonotscan = Place(new QCheckBox(QStringLiteral("Do &not scan COM ports"), client),
                      "CBdonotscan", 8, 273, 233, 17);
  connect(CBman, &QCheckBox::toggled, this, [this](bool on) { s_.window.CBman.ticked = on; });
  connect(CBdonotscan, &QCheckBox::toggled, this,
          [this](bool on) { s_.window.CBdonotscan.ticked = on; });

  LBhiddevs = Place(new QListWidget(client), "LBhiddevs", 88, 257, 593, 32);
  LBhiddevs->setFont(MonoFont(11));
  // Stays hidden and disabled until syncUsbList() finds a new showing in the model.
  LBhiddevs->setEnabled(false);
  LBhiddevs->hide();
  s_.window.windowShowsUsbList = true;
  // A double click or Enter picks the device the run then takes.
  connect(LBhiddevs, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* item) { s_.window.LBhiddevsDblClick(LBhiddevs->row(item)); });

  StatusBar1 = Place(new QStatusBar(client), "StatusBar1", 0, kClientHeight - 24, kClientWidth, 24);
  StatusBar1->setSizeGripEnabled(false);
  statusPanel0 = new QLabel(QStringLiteral("isp-gui " ISP_VERSION));
  statusPanel0->setFixedWidth(456);
  statusPanel1 = new QLabel;
  StatusBar1->addWidget(statusPanel0);
  StatusBar1->addWidget(statusPanel1, 1);
  StatusBar1->setEnabled(false);

  // A later sibling of client, so it lies above all the controls once shown. It accepts focus so
  // that sync() can move the keyboard away from them too.
  inputLock_ = Place(new QWidget(this), "inputLock", 0, 0, kClientWidth, kClientHeight);
  inputLock_->setFocusPolicy(Qt::StrongFocus);
  inputLock_->hide();

  // Keys reach the window whichever control has the focus.
  const std::pair<QKeySequence, char> keys[] = {{QKeySequence(Qt::CTRL | Qt::Key_I), 9},
                                                {QKeySequence(Qt::CTRL | Qt::Key_O), 15},
                                                {QKeySequence(Qt::CTRL | Qt::Key_P), 16},
                                                {QKeySequence(Qt::Key_Escape), 27}};
  for (const auto& [sequence, key] : keys) {
    // These shortcuts work for the whole window, even while the input cover has the focus, which
    // is why command() tests the lock itself.
    auto* shortcut = new QShortcut(sequence, this);
    connect(shortcut, &QShortcut::activated, this, [this, key = key] { command(key); });
  }

  // The hook captures this window, so the destructor has to take it out again.
  events_.setPendingHook([this] { sync(); });
  placeOnScreen();
  sync();
}

MainForm::~MainForm() {
  // The event loop and the button models live on after the window. Their callbacks are dropped
  // here, before the base class destroys the child views, or a later call would reach a dead
  // object.
  events_.setPendingHook({});
  for (IconButton* b : {&s_.window.Iopen, &s_.window.Iprogram, &s_.window.Istop, &s_.window.Iinfo})
    b->onChange = nullptr;
}

void MainForm::placeOnScreen() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->geometry();
  int top = (area.height() - height()) / 2;
  // On a screen 1080 high the centred top is (1080 - 318) / 2 = 381, which becomes 181. On one 700
  // high it is 191, too little to subtract 200 from, so the window goes to the top edge.
  top = top > 199 ? top - 200 : 0;
  // On a screen narrower than the window the difference is negative; zero keeps the left edge in
  // view.
  const int left = std::max(0, (area.width() - width()) / 2);
  move(area.left() + left, area.top() + top);
}

void MainForm::command(char key) {
  if (inputLocked()) return;
  try {
    // A run started here stays on the stack while its waits process window messages, so a Stop
    // click enters command() a second time inside the first call.
    s_.window.FormKeyPress(key);
  } catch (const std::exception& e) {
    // Leaving through the toolkit's message handling would end the process without its exit
    // code; the application ends in order instead, with a failing result.
    failure_ = e.what();
    // The box runs a message loop of its own, so the exit request comes only after it is closed.
    QMessageBox::critical(this, QStringLiteral("Error"),
                          QStringLiteral("Internal error: %1").arg(FromBytes(e.what())));
    QCoreApplication::exit(4);
  }
  sync();
}

void MainForm::sync() {
  const MainWindow& w = s_.window;
  Iopen->setVisible(w.IopenVisible);
  Iinfo->setVisible(w.IinfoVisible);
  for (IconButtonView* b : {Iopen, Iprogram, Istop, Iinfo})
    b->sync();
  QString caption = FromBytes(s_.images.caption().view(), true);
  if (Lver->text() != caption) Lver->setText(caption);
  const std::pair<QCheckBox*, const CheckBox*> boxes[] = {{CBman, &w.CBman},
                                                          {CBdonotscan, &w.CBdonotscan}};
  for (const auto& [box, model] : boxes) {
    // Without the blocker setChecked() would emit toggled, and the handler would write the value
    // back into the model.
    const QSignalBlocker block(box);
    box->setChecked(model->ticked);
    box->setVisible(model->visible);
  }
  statusPanel1->setText(FromBytes(w.statusBarPort));
  syncUsbList();
  // isHidden() tells the cover's own state even before the window is on screen. isVisible() would
  // still be false then, and a locked window would show and focus the cover again at each sync.
  if (w.windowEnabled != inputLock_->isHidden()) {
    inputLock_->setVisible(!w.windowEnabled);
    if (!w.windowEnabled) {
      inputLock_->raise();
      inputLock_->setFocus(); // keys go nowhere
    }
  }
}

void MainForm::syncUsbList() {
  const MainWindow::UsbList& l = s_.window.usbList;
  QStringList names;
  for (const auto& e : s_.usb.entries())
    names << FromBytes(e.name);
  QStringList shown;
  for (int i = 0; i < LBhiddevs->count(); ++i)
    shown << LBhiddevs->item(i)->text();
  // Refilled only when the names differ, because clear() drops the current row and sync() may run
  // many times while the user is choosing.
  if (shown != names) {
    LBhiddevs->clear();
    LBhiddevs->addItems(names);
  }
  LBhiddevs->setGeometry(88, l.top, 593, l.height);
  // A changed count means a new showing: the list opens with no row current and takes the focus.
  // Later passes with the same count leave the user's row alone, and once hidden the list returns
  // only with another count.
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
  // automatic modes Stop is disabled during the run, so the run itself is asked too.
  if (!s_.window.FormClose() || s_.programmer.running()) {
    event->ignore();
    return;
  }
  event->accept();
}

} // namespace isp::gui
