// The window driven as a technician drives it, on the simulated bench without a display.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>

#include "gui/app.h"
#include "gui/dialogs.h"
#include "gui/icons.h"
#include "gui/look.h"
#include "gui/test_support.h"
#include "link/fake_serial.h"
#include "link/serial_port.h"
#include "package/container.h"
#include "package/sample_image.h"
#include "run/programming.h"
#include "run/result.h"
#include "run/version_rules.h"
#include "testsupport/virtual.h"

// Readable failures.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace isp::gui {
namespace {

// Answers the modal windows as they come, in order: each handler gets the window the
// application shows modally, once its message loop runs. A window nobody expected is rejected
// and counted.
class ModalScript final : public QObject {
public:
  using Handler = std::function<void(QWidget*)>;
  // A filter on the application object sees the events of its widgets, so dialogs created later,
  // deep inside a run, are caught without being known here.
  ModalScript() { qApp->installEventFilter(this); }
  ~ModalScript() override { qApp->removeEventFilter(this); }
  ModalScript& then(Handler h) {
    handlers_.push_back(std::move(h));
    return *this;
  }
  std::size_t left() const { return handlers_.size(); }
  int unexpected = 0;
  std::vector<QString> titles;

protected:
  // Only watches: it returns false, so each event goes on to its receiver.
  bool eventFilter(QObject* o, QEvent* e) override {
    auto* w = qobject_cast<QWidget*>(o);
    // The zero timer puts the handler off until the dialog's own exec() loop runs, since a click
    // sent during the Show event would come before that loop is entered. The QPointer turns null
    // if the window is deleted in the meantime.
    if (e->type() == QEvent::Show && w && w->isWindow() && w->windowModality() != Qt::NonModal)
      QTimer::singleShot(0, this, [this, w = QPointer<QWidget>(w)] {
        if (w && w->isVisible()) handle(w);
      });
    return false;
  }

private:
  void handle(QWidget* w) {
    // Recorded for expected and unexpected windows alike, so a test can also check that nothing
    // opened.
    titles.push_back(w->windowTitle());
    if (handlers_.empty()) {
      ++unexpected;
      // Without this, exec() would wait for ever on a window no handler closes, and the test would
      // hang instead of failing.
      if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
      return;
    }
    // Taken off the queue before it is called, because the handler may close this window and bring
    // up the next one, which needs the next handler.
    auto h = std::move(handlers_.front());
    handlers_.pop_front();
    h(w);
  }
  std::deque<Handler> handlers_;
};

// A control that is absent or of another class is reported by its name and comes back as null.
template <typename T> T* Child(QWidget* w, const char* name) {
  T* c = w->findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(c, nullptr) << name;
  return c;
}

// The panel as plain text for failure messages, with the padding at the end of each line cut off.
std::string PanelText(const Session& s) {
  std::string all;
  for (int r = 0; r < s.panel.lineCount(); ++r) {
    std::string t = s.panel.line(r).text;
    while (!t.empty() && t.back() == ' ')
      t.pop_back();
    all += t + "\n";
  }
  return all;
}

// Runs a step once while the run goes on: the first time a line that starts with prefix is
// added (percent < 0) or shows progress of at least percent.
class DuringRun final : public StatusPanelListener {
public:
  // Registers itself with the panel and leaves it in the destructor, so it must be declared after
  // the window that owns the panel and be destroyed before it.
  DuringRun(StatusPanel& panel, std::string prefix, int percent, std::function<void()> step)
      : panel_(panel), prefix_(std::move(prefix)), percent_(percent), step_(std::move(step)) {
    panel_.addListener(this);
  }
  ~DuringRun() override { panel_.removeListener(this); }
  // The sign of percent_ picks the event that counts: new lines when it is negative, progress
  // otherwise. The other event is ignored.
  void lineAdded(const StatusPanel& p, int row, bool) override {
    if (percent_ < 0) check(p, row);
  }
  void progressDrawn(const StatusPanel& p, int row, int percent) override {
    if (percent_ >= 0 && percent >= percent_) check(p, row);
  }
  bool done = false;

private:
  void check(const StatusPanel& p, int row) {
    // rfind with position 0 looks at the start of the line only, which makes it a prefix test.
    if (done || p.line(row).text.rfind(prefix_, 0) != 0) return;
    // Set before the step runs, because the step may click or process messages and so cause
    // further panel events that come back here.
    done = true;
    step_();
  }
  StatusPanel& panel_;
  std::string prefix_;
  int percent_;
  std::function<void()> step_;
};

// The device's memory holds the image's program blocks.
bool Holds(const devsim::Engine& engine, const Bytes& image) {
  const auto& m = engine.memory();
  const std::size_t n = 0x1900; // the program blocks of format 0x1947
  // The size is tested first so the comparison stays within the device's memory. The image itself
  // must hold at least n bytes.
  return m.size() >= n && std::equal(image.begin(), image.begin() + n, m.begin());
}

// Picks port COM1 in the port dialog and confirms.
void ChooseCom1(QWidget* d) {
  EXPECT_EQ(d->windowTitle(), QStringLiteral("Choose port"));
  auto* ok = Child<QPushButton>(d, "Bok");
  EXPECT_FALSE(ok->isEnabled()); // no port selected yet
  // Entry 0 is the choice of no port, so the first real port is entry 1.
  QTest::mouseClick(Child<QRadioButton>(d, "entry1"), Qt::LeftButton);
  EXPECT_TRUE(ok->isEnabled());
  QTest::mouseClick(ok, Qt::LeftButton);
}

// Inside this namespace the function hides the type of the same name, which is why the tests below
// write isp::Answer. An empty text means the wording is not checked.
void Answer(QWidget* d, QMessageBox::StandardButton button, const QString& text = {}) {
  auto* box = qobject_cast<QMessageBox*>(d);
  ASSERT_NE(box, nullptr) << d->windowTitle().toStdString();
  if (!text.isEmpty()) {
    EXPECT_EQ(box->text(), text);
  }
  // Checks that the box offers this button before it is clicked through the pointer.
  ASSERT_NE(box->button(button), nullptr);
  box->button(button)->click();
}

// A key as the keyboard gives it: to the control with the focus in that window, and from there
// to its parents while none takes it.
void Press(QWidget* window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QWidget* focus = window->window()->focusWidget();
  QTest::keyClick(focus != nullptr ? focus : window, key, modifiers);
}

// Keys and shortcuts reach only an active window, and activation arrives as an event, so it has to
// be waited for.
void Activate(QWidget& w) {
  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
}

TEST(MainWindow, StartUpShowsTheLoadedFirmwareAndItsCommands) {
  BenchWindow w(DemoDevice(), {DemoImage()}, {});
  // With no port among the arguments, this shows the window and reads the package without starting
  // a run.
  w.start();
  MainForm& f = w.form;
  EXPECT_EQ(f.size(), QSize(688, 318));
  EXPECT_EQ(f.windowTitle(), QStringLiteral("ISP"));
  EXPECT_EQ(f.Lver->text(), QStringLiteral("Keypad KP-19\n v6.20 2026-01-15 DEMO CONTROL PANEL"));
  EXPECT_FALSE(f.Iopen->isVisible()); // firmware comes only from the executable
  EXPECT_TRUE(f.Iprogram->isEnabled());
  EXPECT_FALSE(f.Istop->isEnabled());
  EXPECT_FALSE(f.Iinfo->isVisible()); // one program: nothing to show
  EXPECT_EQ(f.Iprogram->toolTip(), QStringLiteral("Program (Ctrl+P)"));
  EXPECT_EQ(f.Istop->toolTip(), QStringLiteral("Stop (ESC)"));
  EXPECT_EQ(f.Iinfo->toolTip(), QStringLiteral("Info (Ctrl+I)"));
  EXPECT_EQ(f.Iopen->toolTip(), QStringLiteral("Open file (Ctrl+O)"));
  EXPECT_FALSE(f.CBman->isVisible());
  EXPECT_TRUE(f.CBdonotscan->isVisible());
  EXPECT_EQ(f.CBdonotscan->text(), QStringLiteral("Do &not scan COM ports"));
  EXPECT_FALSE(f.LBhiddevs->isVisible());
  // 672 pixels at 8 to a character give the 84 columns expected below.
  EXPECT_EQ(f.Info1->geometry(), QRect(8, 48, 672, 208));
  EXPECT_EQ(w.session.panel.columns(), 84); // 8-pixel characters
  ExpectLooksLike(Screenshot(f), Reference("main-before"));
}

TEST(MainWindow, ProgramChoosesThePortAsksAndWrites) {
  BenchWindow w(DemoDevice(), {DemoImage()}, {});
  w.start();
  ModalScript script;
  script.then(ChooseCom1).then([](QWidget* d) {
    Answer(d, QMessageBox::Yes, QStringLiteral("Continue ?"));
  });
  // While it writes, this device takes no Stop and the window no input.
  std::vector<std::array<bool, 3>> enabledDuring; // Program, Stop, the window's input
  QImage during;
  DuringRun probe(w.session.panel, "Programming", 50, [&] {
    enabledDuring.push_back(
        {w.form.Iprogram->isEnabled(), w.form.Istop->isEnabled(), !w.form.inputLocked()});
    // The title follows the panel (here one step behind: listeners hear of a change first).
    EXPECT_TRUE(w.form.windowTitle().startsWith(QStringLiteral("ISP - ")));
    EXPECT_TRUE(w.form.windowTitle().endsWith(QStringLiteral("% - Programming")));
    w.form.sync();
    during = w.form.grab().toImage();
    // Beside the percentage, as on the terminal: bytes, rate and time left.
    const QString note = w.form.Info1->shownNote();
    EXPECT_TRUE(note.startsWith(QStringLiteral("3.2/6.4 kB, ")) &&
                note.contains(QStringLiteral(" kB/s, ")) &&
                note.endsWith(QStringLiteral(" s left")))
        << note.toStdString();
  });
  QTest::mouseClick(w.form.Iprogram, Qt::LeftButton);
  EXPECT_EQ(script.left(), 0u);
  EXPECT_EQ(script.unexpected, 0);
  EXPECT_EQ(w.session.exitCode(), 22278u) << PanelText(w.session);
  EXPECT_TRUE(Holds(w.bench.engine, DemoImage()));
  EXPECT_EQ(enabledDuring, (std::vector<std::array<bool, 3>>{{false, false, false}}));
  EXPECT_TRUE(w.form.Iprogram->isEnabled());
  EXPECT_FALSE(w.form.Istop->isEnabled());
  EXPECT_EQ(w.form.statusPanel1->text(), QStringLiteral(" COM1")); // kept after a success
  EXPECT_EQ(w.form.windowTitle(), QStringLiteral("ISP - program successfully updated"));
  ExpectLooksLike(during, Reference("main-during"));
  ExpectLooksLike(Screenshot(w.form), Reference("main-after"));
}

// Stop, by its button or by Esc, ends the run while it reads the device's versions; the window
// answers throughout. (While it writes, Stop is disabled for this device.)
TEST(MainWindow, StopEndsARunWhileItWrites) {
  // Each way of stopping gets a bench of its own, so the second pass starts from an unwritten
  // device.
  for (const bool byKey : {false, true}) {
    SCOPED_TRACE(byKey ? "Esc" : "Stop button");
    BenchWindow w(DemoDevice(), {DemoImage()}, {"1"});
    ModalScript script;
    // A negative percent makes the probe wait for the line to be added, not for progress on it.
    DuringRun stop(w.session.panel, "Program version in hardware", -1, [&] {
      EXPECT_TRUE(w.form.Istop->isEnabled());
      if (byKey)
        QTest::keyClick(&w.form, Qt::Key_Escape);
      else
        QTest::mouseClick(w.form.Istop, Qt::LeftButton);
    });
    // Shown and activated by hand instead of through start(), because the run begins inside
    // StartUp() and Esc needs an active window by then.
    w.form.show();
    Activate(w.form);
    w.session.StartUp(); // port 1 on the command line: the run starts by itself
    EXPECT_TRUE(stop.done);
    EXPECT_NE(ResultOf(w.session.exitCode()), ResultCode::Written) << PanelText(w.session);
    // Takes columns 80 to 83, the last four of the 84, where the line carries its outcome.
    EXPECT_EQ(w.session.panel.line(w.session.panel.lastRow()).text.substr(80), "   ?")
        << PanelText(w.session);
    EXPECT_FALSE(Holds(w.bench.engine, DemoImage()));
    EXPECT_FALSE(w.session.programmer.running());
    EXPECT_TRUE(w.form.Iprogram->isEnabled());
    EXPECT_FALSE(w.form.Istop->isEnabled());
  }
}

// The window cannot be closed while a run goes on, also in the automatic modes whose Stop
// button stays disabled; afterwards it closes.
TEST(MainWindow, ClosingIsRefusedDuringARun) {
  // The empty mode stands for a plain run on port 1; the other pass adds AUTO to the same
  // arguments.
  for (const char* mode : {"", "AUTO"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args{"1"};
    if (*mode) args.emplace_back(mode);
    BenchWindow w(DemoDevice(), {DemoImage()}, args);
    ModalScript script;
    // Only the plain run is expected to ask before writing, so the AUTO pass has no handler
    // waiting.
    if (!*mode) script.then([](QWidget* d) { Answer(d, QMessageBox::Yes); });
    // Starts as true, so the check below fails both when the window closes and when the probe
    // never runs.
    bool closed = true;
    DuringRun probe(w.session.panel, "Programming", 10, [&] { closed = w.form.close(); });
    w.start();
    EXPECT_TRUE(probe.done);
    EXPECT_FALSE(closed);
    EXPECT_EQ(ResultOf(w.session.exitCode()), ResultCode::Written) << PanelText(w.session);
    EXPECT_TRUE(w.form.isVisible());
    // The same call succeeds after the run, which shows that the run was the reason for the
    // refusal.
    EXPECT_TRUE(w.form.close());
  }
}

// Shortcuts reach only commands whose buttons are visible and enabled.
TEST(MainWindow, ShortcutsRunOnlyTheCommandsOnShow) {
  BenchWindow w(DemoDevice(), {DemoImage()}, {});
  w.start();
  Activate(w.form);
  ModalScript script;
  QTest::keyClick(&w.form, Qt::Key_I, Qt::ControlModifier); // Info is hidden
  QTest::keyClick(&w.form, Qt::Key_O, Qt::ControlModifier); // Open is hidden
  QTest::keyClick(&w.form, Qt::Key_Escape);                 // nothing runs
  // Had one of these keys opened a modal window, the script would have rejected it and kept its
  // title, so an empty list proves that none appeared.
  EXPECT_TRUE(script.titles.empty());
  // The counterpart to the keys above: Ctrl+P belongs to a visible command and must open the port
  // dialog. Cancelling there leaves the session without a run and the command ready again.
  script.then([](QWidget* d) {
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Choose port"));
    QTest::mouseClick(Child<QPushButton>(d, "Bcancel"), Qt::LeftButton);
  });
  QTest::keyClick(&w.form, Qt::Key_P, Qt::ControlModifier);
  EXPECT_EQ(script.left(), 0u);
  EXPECT_EQ(ResultOf(w.session.exitCode()), ResultCode::NoRun);
  EXPECT_TRUE(w.form.Iprogram->isEnabled());
}

// Several programs: Info lists them in a window sized to the text, and with "Manual program
// select" ticked the Program command asks which one, sorted by name.
TEST(MainWindow, InfoAndTheProgramChoice) {
  SampleImageSpec other;
  other.imageLength = 0x73C0;
  other.kind = 3;
  other.code = 2;
  other.version = "1.07";
  other.description = "OTHER PANEL";
  BenchWindow w(DemoDevice(), {MakeSampleImage(other), DemoImage()}, {});
  w.start();
  Activate(w.form);
  ASSERT_TRUE(w.form.Iinfo->isVisible());
  ASSERT_TRUE(w.form.CBman->isVisible());
  // The header names the program loaded and that there are more.
  EXPECT_EQ(w.form.Lver->text().section(QChar(u'\n'), 0, 0),
            QStringLiteral("Control panel CP-2  (1 of 2 programs, Ctrl+I)"));
  const std::string text = w.session.window.InfoText();
  ModalScript script;
  script.then([&](QWidget* d) {
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Info"));
    auto* memo = Child<QPlainTextEdit>(d, "Minfo");
    EXPECT_TRUE(memo->isReadOnly());
    EXPECT_EQ(memo->toPlainText(), FromBytes(text, true));
    EXPECT_EQ(memo->viewport()->size(), InfoWindow::MemoSizeFor(text)); // no scroll bars
    EXPECT_TRUE(Child<QPushButton>(d, "Bclose")->isVisible());
    EXPECT_FALSE(memo->textCursor().hasSelection());
    QTest::keyClick(memo, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(memo->textCursor().selectedText().size(), memo->toPlainText().size());
    QTest::keyClick(d, Qt::Key_Escape);
  });
  QTest::keyClick(&w.form, Qt::Key_I, Qt::ControlModifier);
  EXPECT_EQ(script.left(), 0u);
  EXPECT_EQ(script.titles, std::vector<QString>{QStringLiteral("Info")});

  QTest::mouseClick(w.form.CBman, Qt::LeftButton, {}, QPoint(5, 8));
  ASSERT_TRUE(w.session.window.CBman.ticked);
  script.then(ChooseCom1).then([](QWidget* d) {
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Choose program"));
    EXPECT_EQ(Child<QLabel>(d, "STinfo")->text(),
              QStringLiteral("File contains several programs. Please choose program to use."));
    auto* combo = Child<QComboBox>(d, "CBhardware");
    ASSERT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->currentIndex(), -1);
    EXPECT_LT(combo->itemText(0).toLower(), combo->itemText(1).toLower()); // sorted
    const int demo = combo->findText(QStringLiteral("DEMO"), Qt::MatchContains);
    ASSERT_GE(demo, 0);
    combo->setCurrentIndex(demo);
    QTest::mouseClick(Child<QPushButton>(d, "Bok"), Qt::LeftButton);
  });
  script.then([](QWidget* d) { Answer(d, QMessageBox::Yes); });
  QTest::mouseClick(w.form.Iprogram, Qt::LeftButton);
  EXPECT_EQ(script.left(), 0u);
  EXPECT_EQ(script.unexpected, 0);
  EXPECT_EQ(ResultOf(w.session.exitCode()), ResultCode::Written) << PanelText(w.session);
  EXPECT_FALSE(w.form.Iinfo->isVisible()); // the program was chosen by hand
}

// ---------------------------------------------------------------------------------------------
// How a run ended, and what to do: the panel's last line and the title say it after every run.

std::string Trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// The panel's last line, trailing spaces cut, and the attribute of its last character.
std::pair<std::string, std::uint8_t> LastLine(const Session& s) {
  const StatusPanel::Line& l = s.panel.line(s.panel.lastRow());
  std::string t = l.text;
  while (!t.empty() && t.back() == ' ')
    t.pop_back();
  const std::size_t last = t.empty() ? 0 : t.size() - 1;
  const auto b = t.find_first_not_of(' ');
  return {b == std::string::npos ? std::string() : t.substr(b), l.attributes[last]};
}

// Every end of a run gets one closing line, in red for a failure and green for a success, and
// the title says it too.
TEST(RunEnds, EveryEndSaysHowOnThePanelAndInTheTitle) {
  struct Case {
    const char* name;
    devsim::DeviceConfig device;
    std::function<void(QWidget*)> question; // the answer to "Continue ?", if asked
    const char* closing;                    // the last line; empty: the closing line of its end
    ResultCode result;
  };
  devsim::DeviceConfig silent = DemoDevice();
  silent.faults.silent = true;
  devsim::DeviceConfig same = DemoDevice();
  same.memory = DemoImage();
  devsim::DeviceConfig lossy = DemoDevice();
  lossy.faults.lossRate = 0.03;
  lossy.faults.seed = 3;
  // Option registers the firmware needs other values in, which the device does not let a write
  // change: ERROR, and the run ends without programming it, never in a success.
  devsim::DeviceConfig stuck = DemoDevice();
  stuck.optionBytes = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  stuck.faults.stuckOptions = true;
  const auto yes = [](QWidget* d) { Answer(d, QMessageBox::Yes); };
  const auto no = [](QWidget* d) { Answer(d, QMessageBox::No); };
  const Case cases[] = {
      {"silent device", silent, nullptr,
       "no device answered: check the cable and that the device is in its boot loader",
       ResultCode::NoIspMode},
      {"the same", same, nullptr, "not changed: the device already holds this program",
       ResultCode::TheSame},
      {"declined", DemoDevice(), no, "not changed: the question was answered No",
       ResultCode::Failed},
      {"written", DemoDevice(), yes, "program successfully updated", ResultCode::Written},
      {"lossy line", lossy, yes, "", ResultCode::NoRun},
      {"option registers not written", stuck, yes,
       "failed: the option registers did not take their values; not programmed",
       ResultCode::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BenchWindow w(c.device, {DemoImage()}, {});
    w.start();
    ModalScript script;
    script.then(ChooseCom1);
    if (c.question) script.then(c.question);
    QTest::mouseClick(w.form.Iprogram, Qt::LeftButton);
    const ResultCode result = ResultOf(w.session.exitCode());
    if (c.result != ResultCode::NoRun) {
      EXPECT_EQ(result, c.result) << PanelText(w.session);
    }
    const std::string closing = *c.closing != '\0'
                                    ? std::string(c.closing)
                                    : ClosingLine(EndFacts(result, w.session.run.end));
    const auto [line, attribute] = LastLine(w.session);
    EXPECT_EQ(line, closing) << PanelText(w.session);
    EXPECT_EQ(attribute, EndIsFailure(result) ? kAttrBoldRed : kAttrBoldGreen);
    if (EndIsFailure(result)) {
      EXPECT_EQ(PanelText(w.session).find("program successfully updated"), std::string::npos)
          << PanelText(w.session);
    }
    // Said once: a success line the run wrote is not repeated.
    EXPECT_EQ(PanelText(w.session).find(closing), PanelText(w.session).rfind(closing));
    EXPECT_EQ(w.form.windowTitle(),
              QStringLiteral("ISP - ") + FromBytes(closing.substr(0, closing.find(':'))));
  }
}

// Esc while the run waits for the device, the run started by Ctrl+P: the keys of the window are
// seen also while a key of its own is being handled; the run says it was stopped.
TEST(RunEnds, StopSaysStopped) {
  BenchWindow w(DemoDevice(), {DemoImage()}, {});
  w.start();
  Activate(w.form);
  ModalScript script;
  script.then(ChooseCom1);
  DuringRun stop(w.session.panel, "Program version in hardware", -1,
                 [&] { QTest::keyClick(&w.form, Qt::Key_Escape); });
  QTest::keyClick(&w.form, Qt::Key_P, Qt::ControlModifier);
  ASSERT_TRUE(stop.done);
  EXPECT_EQ(LastLine(w.session), (std::pair<std::string, std::uint8_t>{"stopped", kAttrBoldRed}))
      << PanelText(w.session);
  EXPECT_EQ(w.form.windowTitle(), QStringLiteral("ISP - stopped"));
}

// A copy without firmware says so at once, and so does Ctrl+P, which cannot run.
TEST(RunEnds, ACopyWithoutFirmwareSaysSo) {
  BenchWindow w(DemoDevice(), {}, {});
  w.start();
  Activate(w.form);
  EXPECT_EQ(LastLine(w.session).first, "no firmware in this program: add it with isp-pack");
  EXPECT_EQ(w.form.windowTitle(), QStringLiteral("ISP - no firmware in this program"));
  ModalScript script;
  QTest::keyClick(&w.form, Qt::Key_P, Qt::ControlModifier);
  EXPECT_TRUE(script.titles.empty());
  EXPECT_TRUE(w.form.statusPanel0->text().startsWith(QStringLiteral("Program is off: no firmware")))
      << w.form.statusPanel0->text().toStdString();
}

// ---------------------------------------------------------------------------------------------
// Questions a person can answer: beside the lines they ask about, saying what will happen, and
// No on Return where Yes would write over the device.

TEST(Questions, TheBoxLeavesTheVersionsInSightAndSaysWhatWillHappen) {
  BenchWindow w(DemoDevice(), {DemoImage()}, {});
  w.start();
  Activate(w.form);
  ModalScript script;
  script.then(ChooseCom1).then([&](QWidget* d) {
    auto* box = qobject_cast<QMessageBox*>(d);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("Continue ?"));
    EXPECT_EQ(box->informativeText(),
              QStringLiteral("Yes replaces 6.15 with 6.20. The device is erased and written; No "
                             "leaves it as it is."));
    EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
    // The two version lines stay in sight.
    const StatusPanel& p = w.session.panel;
    int device = -1;
    for (int r = 0; r < p.lineCount(); ++r)
      if (p.line(r).text.rfind("Program version in hardware", 0) == 0) device = r;
    ASSERT_GE(device, 0);
    const int ch = p.geometry().charHeight;
    const QRect versions(w.form.Info1->mapToGlobal(QPoint(0, device * ch)),
                         QSize(w.form.Info1->width(), 2 * ch));
    EXPECT_FALSE(box->frameGeometry().intersects(versions))
        << "box at " << box->frameGeometry().y() << ", versions at " << versions.y();
    Answer(d, QMessageBox::Yes);
  });
  QTest::mouseClick(w.form.Iprogram, Qt::LeftButton);
  EXPECT_EQ(script.left(), 0u);
  EXPECT_EQ(ResultOf(w.session.exitCode()), ResultCode::Written);
}

// Return on the downgrade question answers No: the newer firmware stays in the device.
TEST(Questions, ADowngradeIsNotConfirmedByReturn) {
  devsim::DeviceConfig newer = DemoDevice();
  SampleImageSpec spec;
  spec.imageLength = 0x1947;
  spec.kind = 3;
  spec.code = 19;
  spec.version = "6.25";
  spec.description = "DEMO CONTROL PANEL";
  spec.seed = 9;
  newer.memory = MakeSampleImage(spec);
  BenchWindow w(newer, {DemoImage()}, {});
  w.start();
  ModalScript script;
  script.then(ChooseCom1).then([](QWidget* d) {
    auto* box = qobject_cast<QMessageBox*>(d);
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().startsWith(QStringLiteral("Firmware version in file is older")));
    EXPECT_TRUE(box->informativeText().startsWith(
        QStringLiteral("Yes replaces the newer 6.25 with the older 6.20.")));
    Press(d, Qt::Key_Return);
  });
  QTest::mouseClick(w.form.Iprogram, Qt::LeftButton);
  EXPECT_EQ(script.left(), 0u);
  EXPECT_EQ(w.session.run.end, RunEnd::Declined);
  EXPECT_TRUE(Holds(w.bench.engine, newer.memory));
  EXPECT_EQ(LastLine(w.session).first, "not changed: the question was answered No");
}

// A device whose version cannot be read: the panel says what the placeholder means, and the
// question says what Yes writes over.
TEST(Questions, AnUnreadableVersionIsExplained) {
  devsim::DeviceConfig blank = DemoDevice();
  blank.memory.clear(); // erased: it waits in its boot loader
  // The erase left the option registers as the program set them (value and complement).
  const auto image = DemoImage();
  for (std::size_t i = image.size() - 7; i < image.size(); ++i) {
    blank.optionBytes.push_back(image[i]);
    blank.optionBytes.push_back(static_cast<std::uint8_t>(~image[i]));
  }
  BenchWindow w(blank, {DemoImage()}, {});
  w.start();
  ModalScript script;
  script
      .then([](QWidget* d) {
        QTest::mouseClick(Child<QCheckBox>(d, "CBrst"), Qt::LeftButton, {}, QPoint(5, 8));
        ChooseCom1(d);
      })
      .then([](QWidget* d) {
        auto* box = qobject_cast<QMessageBox*>(d);
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->informativeText().contains(QStringLiteral("could not be read")))
            << box->informativeText().toStdString();
        Answer(d, QMessageBox::Yes);
      });
  QTest::mouseClick(w.form.Iprogram, Qt::LeftButton);
  EXPECT_EQ(script.left(), 0u);
  const std::string panel = PanelText(w.session);
  const auto at = panel.find(std::string(kUnknownVersion) + "\n");
  ASSERT_NE(at, std::string::npos) << panel;
  EXPECT_NE(panel.find("\n  (no valid program in the device, or its version could not be read)\n"
                       "Program version in file",
                       at),
            std::string::npos)
      << panel;
  EXPECT_EQ(ResultOf(w.session.exitCode()), ResultCode::Written) << panel;
}

// What the status bar said while the run went on: every text of its first panel, sampled each
// time the run processes the window's messages.
struct StatusBarSamples {
  explicit StatusBarSamples(MainForm& form) {
    QObject::connect(&timer, &QTimer::timeout, [this, &form] {
      const QString t = form.statusPanel0->text();
      if (seen.empty() || seen.back() != t) seen.push_back(t);
    });
    timer.start(0);
  }
  bool any(const std::function<bool(const QString&)>& f) const {
    return std::any_of(seen.begin(), seen.end(), f);
  }
  QTimer timer;
  std::vector<QString> seen;
};

// A device that falls silent in the middle of the write: each retry shows with the time left,
// the question says what failed and what each answer does, Yes tries again, and No ends the
// run with the failure on the panel.
TEST(WhileItWrites, ADeviceSilentMidWriteShowsItsRetriesAndAsks) {
  devsim::DeviceConfig device = DemoDevice();
  device.faults.ending = devsim::Faults::Ending::Silent;
  device.faults.endingPhase = "write";
  device.faults.endingAt = 10;
  BenchWindow w(device, {DemoImage()}, {});
  w.start();
  const QString idle = w.form.statusPanel0->text();
  StatusBarSamples bar(w.form);
  ModalScript script;
  std::vector<QString> details;
  const auto question = [&](QMessageBox::StandardButton answer) {
    return [&, answer](QWidget* d) {
      auto* box = qobject_cast<QMessageBox*>(d);
      ASSERT_NE(box, nullptr);
      EXPECT_TRUE(box->text().startsWith(QStringLiteral("Error - try again ?")));
      details.push_back(box->informativeText());
      EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Yes));
      // The last try of the round, on the line the run is on.
      EXPECT_TRUE(w.form.statusPanel0->text().contains(QStringLiteral("retrying 4/4")))
          << w.form.statusPanel0->text().toStdString();
      Answer(d, answer);
    };
  };
  script.then(ChooseCom1)
      .then([](QWidget* d) { Answer(d, QMessageBox::Yes); })
      .then(question(QMessageBox::Yes))
      .then(question(QMessageBox::No));
  QTest::mouseClick(w.form.Iprogram, Qt::LeftButton);
  EXPECT_EQ(script.left(), 0u);
  EXPECT_EQ(script.unexpected, 0);
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0].toStdString(),
            "block 9 was not confirmed (no answer, 4 tries). Yes tries it again; No ends the run, "
            "and the device is left without a working program.");
  EXPECT_TRUE(bar.any([](const QString& t) {
    return t.startsWith(QStringLiteral("block 9: no answer, retrying 2/4, ")) &&
           t.endsWith(QStringLiteral(" s left"));
  })) << bar.seen.size();
  EXPECT_EQ(ResultOf(w.session.exitCode()), ResultCode::Failed);
  // The device was left half-written: the panel says so, what to do, and how the write ended,
  // all in red.
  const StatusPanel& p = w.session.panel;
  ASSERT_GE(p.lineCount(), 3);
  const std::vector<std::string> ending{kWithoutProgramLine, kWithoutProgramAtTheBench,
                                        "failed: the write was not finished"};
  for (int i = 0; i < 3; ++i) {
    const StatusPanel::Line& l = p.line(p.lastRow() - 2 + i);
    EXPECT_EQ(Trimmed(l.text), ending[static_cast<std::size_t>(i)]) << PanelText(w.session);
    EXPECT_EQ(l.attributes[static_cast<std::size_t>(p.columns() - 1)], kAttrBoldRed);
  }
  EXPECT_TRUE(w.form.Iprogram->isEnabled());
  EXPECT_EQ(w.form.statusPanel0->text(), idle);
}

// While the device is written there is no Stop: the disabled Stop, Esc and the close button
// say why, and closing never holds the run up. While it waits, closing offers to stop the run.
TEST(WhileItWrites, StopAndCloseSayWhyTheyWait) {
  BenchWindow w(DemoDevice(), {DemoImage()}, {});
  w.start();
  Activate(w.form);
  ModalScript script;
  script.then(ChooseCom1).then([](QWidget* d) { Answer(d, QMessageBox::Yes); });
  QString tip, afterEsc, notice;
  DuringRun writing(w.session.panel, "Programming", 30, [&] {
    tip = w.form.Istop->toolTip();
    QTest::keyClick(&w.form, Qt::Key_Escape);
    afterEsc = w.form.statusPanel0->text();
    EXPECT_FALSE(w.form.close());
    ASSERT_NE(w.form.closeNotice(), nullptr);
    notice = w.form.closeNotice()->text();
    EXPECT_FALSE(w.form.closeNotice()->isModal());
  });
  QTest::mouseClick(w.form.Iprogram, Qt::LeftButton);
  ASSERT_TRUE(writing.done);
  EXPECT_EQ(script.unexpected, 0);
  EXPECT_EQ(ResultOf(w.session.exitCode()), ResultCode::Written); // Esc and close changed nothing
  const QString why =
      QStringLiteral("no Stop while the device is written: it would be left without a working "
                     "program");
  EXPECT_EQ(tip, QStringLiteral("Stop (ESC): ") + why);
  EXPECT_EQ(afterEsc, why);
  EXPECT_TRUE(notice.contains(why)) << notice.toStdString();
  EXPECT_EQ(w.form.Istop->toolTip(), QStringLiteral("Stop (ESC)"));
  if (w.form.closeNotice()) w.form.closeNotice()->close();

  // While it waits for the device's versions, the close request offers Stop.
  script.then(ChooseCom1);
  DuringRun waiting(w.session.panel, "Program version in hardware", -1, [&] {
    EXPECT_FALSE(w.form.close());
    ASSERT_NE(w.form.closeNotice(), nullptr);
    auto* stop = w.form.closeNotice()->findChild<QPushButton*>(QStringLiteral("Bstop"));
    ASSERT_NE(stop, nullptr);
    stop->click();
  });
  QTest::mouseClick(w.form.Iprogram, Qt::LeftButton);
  ASSERT_TRUE(waiting.done);
  EXPECT_EQ(LastLine(w.session).first, "stopped") << PanelText(w.session);
  EXPECT_TRUE(w.form.close()); // nothing runs now
}

// The status bar is drawn as text (its first panel is read, never clicked), and the window comes
// to the front after a run.
TEST(MainWindow, StatusBarIsReadableAndARunBringsTheWindowToTheFront) {
  BenchWindow w(DemoDevice(), {DemoImage()}, {});
  w.start();
  EXPECT_TRUE(w.form.StatusBar1->isEnabled());
  EXPECT_TRUE(w.form.StatusBar1->testAttribute(Qt::WA_TransparentForMouseEvents));
  const QPalette& p = w.form.statusPanel0->palette();
  EXPECT_EQ(p.color(QPalette::Active, QPalette::WindowText),
            QApplication::palette().color(QPalette::Active, QPalette::WindowText));
  QWidget other;
  other.show();
  Activate(other);
  ModalScript script;
  script.then(ChooseCom1).then([](QWidget* d) { Answer(d, QMessageBox::Yes); });
  w.form.Iprogram->click();
  EXPECT_EQ(script.left(), 0u);
  EXPECT_TRUE(QTest::qWaitForWindowActive(&w.form));
  EXPECT_EQ(QApplication::activeWindow(), &w.form);
}

// Tab reaches the commands and Return runs the one with the focus; F1 lists the keys in a
// window that holds nothing up.
TEST(MainWindow, TheKeyboardReachesEveryCommand) {
  BenchWindow w(DemoDevice(), {DemoImage()}, {});
  w.start();
  Activate(w.form);
  w.form.CBdonotscan->setFocus();
  Press(&w.form, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), w.form.Iprogram); // Open is hidden, Stop disabled
  ModalScript script;
  script.then([](QWidget* d) {
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Choose port"));
    QTest::mouseClick(Child<QPushButton>(d, "Bcancel"), Qt::LeftButton);
  });
  Press(&w.form, Qt::Key_Return);
  EXPECT_EQ(script.left(), 0u);
  Press(&w.form, Qt::Key_F1);
  ASSERT_NE(w.form.help(), nullptr);
  EXPECT_FALSE(w.form.help()->isModal());
  const QString help = w.form.help()->Minfo->toPlainText();
  for (const char* key : {"Ctrl+P", "Esc", "Ctrl+I", "F1", "Tab"})
    EXPECT_TRUE(help.contains(QString::fromLatin1(key))) << key;
  EXPECT_NE(w.form.help()->Bclose, nullptr);
  w.form.help()->Bclose->click();
}

// At a few percent the shading keeps clear of the step's name.
TEST(WhileItWrites, TheBarKeepsClearOfTheStepName) {
  BenchWindow w(DemoDevice(), {DemoImage()}, {});
  w.start();
  ModalScript script;
  script.then(ChooseCom1).then([](QWidget* d) { Answer(d, QMessageBox::Yes); });
  QImage shot;
  int row = -1;
  DuringRun early(w.session.panel, "Programming", 1, [&] {
    row = w.session.panel.lastRow();
    w.form.sync();
    shot = w.form.Info1->grab().toImage();
  });
  QTest::mouseClick(w.form.Iprogram, Qt::LeftButton);
  ASSERT_TRUE(early.done);
  const PanelGeometry& g = w.session.panel.geometry();
  const int percent = w.session.panel.shadedPercent();
  ASSERT_LT(g.width * percent / 100, 11 * g.charWidth); // the Part's bar would start in the name
  // Just after "Programming" the panel is not shaded; further right it is.
  const QPoint afterName(11 * g.charWidth + g.charWidth / 2, row * g.charHeight + g.charHeight / 2);
  EXPECT_EQ(FromQColor(shot.pixelColor(afterName)), w.session.panel.faceColour());
  EXPECT_NE(FromQColor(shot.pixelColor(afterName + QPoint(4 * g.charWidth, 0))),
            w.session.panel.faceColour());
}

// With Restart ticked the run waits for the technician to switch the device on, without a
// deadline: the status bar counts the wait and says how to end it; Esc ends it.
TEST(WhileItWaits, AWaitWithoutDeadlineSaysHowLongAndHowToEndIt) {
  devsim::DeviceConfig off = DemoDevice();
  off.faults.silent = true;
  BenchWindow w(off, {DemoImage()}, {});
  w.start();
  Activate(w.form);
  ModalScript script;
  script.then([](QWidget* d) {
    QTest::mouseClick(Child<QCheckBox>(d, "CBrst"), Qt::LeftButton, {}, QPoint(5, 8));
    ChooseCom1(d);
  });
  QString note;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (!note.isEmpty() || !w.form.statusPanel0->text().startsWith(QStringLiteral("waiting for")))
      return;
    note = w.form.statusPanel0->text();
    QTest::keyClick(&w.form, Qt::Key_Escape);
  });
  watch.start(0);
  QTest::mouseClick(w.form.Iprogram, Qt::LeftButton);
  EXPECT_EQ(note.toStdString().rfind("waiting for ", 0), 0u);
  EXPECT_TRUE(note.endsWith(QStringLiteral(" s; Esc stops the run"))) << note.toStdString();
  EXPECT_EQ(LastLine(w.session).first, "stopped") << PanelText(w.session);
  EXPECT_NE(PanelText(w.session).find("Waiting for ISP mode"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Ports.

// After a good run the port is kept; once its adapter is pulled out, the next Program opens the
// port choice at once and says why.
TEST(Ports, ARememberedPortThatIsGoneOpensThePortChoiceWithTheReason) {
  BenchWindow w(DemoDevice(), {DemoImage()}, {});
  w.start();
  Activate(w.form);
  ModalScript script;
  script.then(ChooseCom1).then([](QWidget* d) { Answer(d, QMessageBox::Yes); });
  QTest::keyClick(&w.form, Qt::Key_P, Qt::ControlModifier);
  ASSERT_EQ(ResultOf(w.session.exitCode()), ResultCode::Written);
  w.bench.adapter.unplug();
  script.then([](QWidget* d) {
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Choose port"));
    auto* notice = Child<QLabel>(d, "Lnotice");
    EXPECT_TRUE(notice->isVisibleTo(d));
    EXPECT_TRUE(notice->text().startsWith(QStringLiteral("COM1 is gone")))
        << notice->text().toStdString();
    EXPECT_EQ(d->findChild<QRadioButton*>(QStringLiteral("entry1")), nullptr); // not offered
    QTest::mouseClick(Child<QPushButton>(d, "Bcancel"), Qt::LeftButton);
  });
  QTest::keyClick(&w.form, Qt::Key_P, Qt::ControlModifier);
  EXPECT_EQ(script.left(), 0u);
  EXPECT_EQ(script.unexpected, 0);
}

// A port system that names the devices behind its ports and why some do not open.
class SurveyedPorts final : public SerialSystem {
public:
  std::vector<std::string> listPorts() override { return {"COM1", "COM2"}; }
  std::unique_ptr<SerialLine> open(const std::string& name, std::uint32_t baud,
                                   Parity parity) override {
    failure_ = name == "COM2" ? "COM2 is in use by process 4242 (minicom)" : "";
    return name == "COM2" ? nullptr : fake_.open(name, baud, parity);
  }
  std::string lastOpenFailure() const override { return failure_; }
  std::vector<Surveyed> survey(std::string& problem) override {
    problem.clear();
    return {{"COM1", "/dev/ttyUSB0"}, {"COM2", "/dev/ttyUSB1"}, {"COM7", "/dev/ttyUSB5"}};
  }
  std::string probe(const std::string& name) override {
    return name == "COM7" ? "COM7 links to /dev/ttyUSB5, which is not there" : "";
  }

private:
  test::FakeSerialSystem fake_;
  std::string failure_;
};

// Each port shows its device; a grey one says why it does not open, an alias whose device is
// gone is listed grey, and the options say what they do.
TEST(Ports, ThePortChoiceSaysWhatEachPortIsAndWhyOneIsGrey) {
  test::VirtualClock clock;
  test::VirtualEventLoop events(clock);
  SurveyedPorts serial;
  SerialPort port(serial, clock, events);
  PortDialog model(port);
  model.FormShow();
  PortChoiceDialog d(model, nullptr);
  const auto entries = d.entries();
  ASSERT_EQ(entries.size(), 4u); // none, COM1, COM2, COM7
  struct Expect {
    QString text;
    bool enabled;
    QString tip;
  };
  const Expect expected[] = {
      {"COM&1", true, "/dev/ttyUSB0"},
      {"COM&2", false, "/dev/ttyUSB1: COM2 is in use by process 4242 (minicom)"},
      {"COM7", false, "/dev/ttyUSB5: COM7 links to /dev/ttyUSB5, which is not there"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i + 1]->text(), expected[i].text);
    EXPECT_EQ(entries[i + 1]->isEnabled(), expected[i].enabled);
    EXPECT_EQ(entries[i + 1]->toolTip(), expected[i].tip);
  }
  QTest::mouseClick(entries[3], Qt::LeftButton); // grey: cannot be chosen
  EXPECT_FALSE(d.Bok->isEnabled());
  EXPECT_TRUE(d.CBrst->toolTip().contains(QStringLiteral("switch it off and on")));
  EXPECT_TRUE(d.CBslow->toolTip().contains(QStringLiteral("line speed")));
  EXPECT_FALSE(d.Lnotice->isVisibleTo(&d));
}

// Every processPending() of the run also processes the window's messages, and the inner
// loop's timers (the 500 ms keep-alive) fire while the window waits in its own loop too.
TEST(EventLoop, PendingWorkIncludesWindowMessagesAndTimers) {
  SteppedClock clock;
  SteppedEventLoop inner(clock);
  // The wrapper forwards to the stepped loop, so simulated time and the real Qt message queue can
  // be watched side by side.
  QtEventLoop events(inner);
  int fired = 0;
  events.addTimer(500, [&] { ++fired; });
  bool message = false;
  // A zero timer fires only when Qt processes its events, so the flag shows that processPending()
  // reached the window's queue.
  QTimer::singleShot(0, [&] { message = true; });
  int hooks = 0;
  events.setPendingHook([&] { ++hooks; });
  events.processPending();
  EXPECT_TRUE(message);
  EXPECT_EQ(hooks, 1);
  // No stepped time has passed yet, so the timer of 500 ms must still be waiting.
  EXPECT_EQ(fired, 0);
  events.idle(500); // stepped time moves on to the timer
  EXPECT_EQ(clock.nowMs(), 1500u);
  // Real time does not move the stepped clock. The wait gives the window's loop a chance to serve
  // the inner timers, and one firing in all is expected.
  QTest::qWait(100); // the window's own loop
  EXPECT_EQ(fired, 1);
}

// ---------------------------------------------------------------------------------------------
// The dialogs through the user interface the logic calls.

struct Dialogs : ::testing::Test {
  // Declared before the user interface, which is given its address, so it is destroyed after it.
  QWidget owner;
  QtUserInterface ui{&owner};
  ModalScript script;
  void TearDown() override {
    // Run after each test of this fixture: a dialog that never came leaves a handler behind, and
    // one too many is counted as unexpected.
    EXPECT_EQ(script.left(), 0u);
    EXPECT_EQ(script.unexpected, 0);
  }
};

TEST_F(Dialogs, MessageBoxesAnswerWithTheButtonPressed) {
  struct Case {
    unsigned buttons;
    QMessageBox::StandardButton press; // NoButton: Esc
    isp::Answer expected;
  };
  // The row with NoButton presses Esc, which must answer No where Yes and No are offered. The last
  // row asks for no button and must still show OK.
  const Case cases[] = {
      {kYes | kNo | kYesToAll, QMessageBox::YesToAll, isp::Answer::YesToAll},
      {kYes | kNo | kYesToAll, QMessageBox::Yes, isp::Answer::Yes},
      {kYes | kNo, QMessageBox::No, isp::Answer::No},
      {kYes | kNo, QMessageBox::NoButton, isp::Answer::No},
      {kAbort | kRetry, QMessageBox::Retry, isp::Answer::Retry},
      {kAbort | kRetry, QMessageBox::Abort, isp::Answer::Abort},
      {kOk, QMessageBox::Ok, isp::Answer::Ok},
      {0, QMessageBox::Ok, isp::Answer::Ok},
  };
  for (const Case& c : cases) {
    script.then([&](QWidget* d) {
      auto* box = qobject_cast<QMessageBox*>(d);
      ASSERT_NE(box, nullptr);
      // The text goes in with CR LF line ends and has to be shown with line feeds alone.
      EXPECT_EQ(box->text(), QStringLiteral("Line one\n\nContinue ?"));
      if (c.press == QMessageBox::NoButton)
        QTest::keyClick(box, Qt::Key_Escape);
      else
        box->button(c.press)->click();
    });
    EXPECT_EQ(ui.messageBox("Line one\r\n\r\nContinue ?", BoxKind::Confirmation, c.buttons),
              c.expected)
        << c.buttons;
  }
}

// Nothing is preselected; OK waits for a choice, which the arrow keys make from the keyboard.
TEST_F(Dialogs, DeviceChoiceIsSortedAndNeedsASelection) {
  const std::vector<ChoiceItem> items{{"panel B", 2}, {"Panel a", 1}, {"panel c", 3}};
  script.then([](QWidget* d) {
    EXPECT_EQ(d->size(), QSize(488, 210));
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Choose device"));
    auto* combo = Child<QComboBox>(d, "CBhardware");
    auto* ok = Child<QPushButton>(d, "Bok");
    EXPECT_EQ(combo->itemText(0), QStringLiteral("Panel a"));
    EXPECT_EQ(combo->itemText(2), QStringLiteral("panel c"));
    EXPECT_EQ(combo->currentIndex(), -1);
    EXPECT_FALSE(ok->isEnabled());
    EXPECT_EQ(d->focusWidget(), combo);
    d->grab();
    EXPECT_TRUE(d->testAttribute(Qt::WA_KeyboardFocusChange)); // the focus is drawn
    Press(d, Qt::Key_Return);                                  // nothing chosen: nothing happens
    EXPECT_TRUE(d->isVisible());
    Press(d, Qt::Key_Down);
    EXPECT_EQ(combo->currentText(), QStringLiteral("Panel a"));
    EXPECT_TRUE(ok->isEnabled());
    Press(d, Qt::Key_Down);
    Press(d, Qt::Key_Return); // the default button
  });
  EXPECT_EQ(ui.chooseOne("Choose device", "Unknown program in file.", items, true, -1), 2);
  script.then([](QWidget* d) { QTest::keyClick(d, Qt::Key_Escape); });
  EXPECT_EQ(ui.chooseOne("Choose device", "Unknown program in file.", items, true, -1),
            std::nullopt);
}

TEST_F(Dialogs, CardAddressPreselectsTheCurrentAddress) {
  std::vector<ChoiceItem> items{{"auto", 255}};
  for (int a = 0; a <= 15; ++a)
    items.push_back({std::to_string(a), a});
  // The preselected value is an index into the items. Index 0 is "auto", so the addresses are
  // shifted by one and index 8 shows "7".
  for (const auto& [preselect, shown] : {std::pair{0, "auto"}, std::pair{8, "7"}}) {
    script.then([shown = shown](QWidget* d) {
      EXPECT_EQ(d->size(), QSize(256, 174));
      auto* combo = Child<QComboBox>(d, "CBadr");
      EXPECT_EQ(combo->count(), 17);
      EXPECT_EQ(combo->currentText(), QString::fromLatin1(shown));
      QTest::mouseClick(Child<QPushButton>(d, "Bok"), Qt::LeftButton);
    });
    EXPECT_EQ(ui.chooseOne("Choose card address", "", items, false, preselect),
              items[static_cast<std::size_t>(preselect)].number);
  }
}

TEST_F(Dialogs, ExpanderListKeepsDisabledItemsAndGrowsWithItsItems) {
  std::vector<ChoiceItem> items;
  // The last two values of an item are enabled and ticked, so item 1 starts enabled and unticked.
  for (int i = 0; i < 10; ++i)
    items.push_back({"expander " + std::to_string(i), 100 + i, i != 3 && i != 4, i != 1 && i != 3});
  // Item 3: disabled and unticked; item 4: disabled and ticked.
  script.then([](QWidget* d) {
    // Ten items are six more than the four that fit the first size, and 6 x 16 = 96 pixels.
    EXPECT_EQ(d->height(), 102 + 96);
    auto* list = Child<QListWidget>(d, "CLBexp");
    EXPECT_EQ(list->height(), 68 + 96);
    EXPECT_EQ(list->selectedItems().size(), 0);
    // None and then All touch the enabled items only, so item 4 keeps its tick and item 3 stays
    // without one.
    QTest::mouseClick(Child<QPushButton>(d, "Bnone"), Qt::LeftButton);
    EXPECT_EQ(list->item(4)->checkState(), Qt::Checked);
    QTest::mouseClick(Child<QPushButton>(d, "Ball"), Qt::LeftButton);
    EXPECT_EQ(list->item(3)->checkState(), Qt::Unchecked);
    list->item(7)->setCheckState(Qt::Unchecked);
    QTest::mouseClick(Child<QPushButton>(d, "Bok"), Qt::LeftButton);
  });
  // Item 1 was ticked by All, so 101 is in the answer. Items 3 and 4 are missing because they are
  // disabled, and 107 because it was unticked by hand.
  EXPECT_EQ(ui.chooseMany("Choose expanders to update", items),
            (std::vector<int>{100, 101, 102, 105, 106, 108, 109}));
  script.then([](QWidget* d) {
    EXPECT_EQ(d->height(), 102); // four items or fewer: the first size
    QTest::keyClick(d, Qt::Key_Escape);
  });
  EXPECT_EQ(ui.chooseMany("Choose expanders to update", {items.begin(), items.begin() + 2}),
            std::nullopt);
}

TEST_F(Dialogs, InputBoxReturnsTheTextOrNothing) {
  script.then([](QWidget* d) {
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Serial number"));
    auto* edit = Child<QLineEdit>(d, "edit");
    EXPECT_EQ(edit->text(), QStringLiteral("12"));
    // The preset was selected when the dialog was filled, so typing replaces it and the answer is
    // "345", not "12345".
    QTest::keyClicks(edit, QStringLiteral("345"));
    QTest::mouseClick(Child<QPushButton>(d, "Bok"), Qt::LeftButton);
  });
  EXPECT_EQ(ui.inputBox("Serial number", "New serial number", "12"), "345");
  script.then(
      [](QWidget* d) { QTest::mouseClick(Child<QPushButton>(d, "Bcancel"), Qt::LeftButton); });
  EXPECT_EQ(ui.inputBox("Serial number", "New serial number", "12"), std::nullopt);
}

// Every dialog as the technician sees it, compared with its reference picture.
TEST_F(Dialogs, LookAsTheirReferences) {
  // Makes a handler that takes the picture first and closes the window afterwards. The name is
  // kept as a bare pointer, so it has to be a string literal or live as long as the handler.
  const auto shoot = [](const char* name, std::function<void(QWidget*)> close) {
    return [name, close = std::move(close)](QWidget* d) {
      ExpectLooksLike(d->grab().toImage(), Reference(name));
      close(d);
    };
  };
  // The answers do not matter in this test, so each window is simply left with Esc.
  const auto cancel = [](QWidget* d) { QTest::keyClick(d, Qt::Key_Escape); };
  script.then(shoot("dialog-question", cancel));
  ui.messageBox("Firmware version in file is older than in device.\n\nContinue ?",
                BoxKind::Confirmation, kYes | kNo | kYesToAll);
  script.then(shoot("dialog-retry", cancel));
  ui.messageBox("No answer from the device.", BoxKind::Warning, kAbort | kRetry);
  script.then(shoot("dialog-program", cancel));
  ui.chooseOne("Choose program", "File contains several programs. Please choose program to use.",
               {{" 1: Keypad KP-19 v6.20 2026-01-15 DEMO CONTROL PANEL", 1},
                {" 2: Panel CP-2 v1.07 2026-01-15 OTHER PANEL", 2}},
               true, -1);
  std::vector<ChoiceItem> addresses{{"auto", 255}};
  for (int a = 0; a <= 15; ++a)
    addresses.push_back({std::to_string(a), a});
  script.then(shoot("dialog-address", cancel));
  ui.chooseOne("Choose card address", "", addresses, false, 0);
  std::vector<ChoiceItem> expanders;
  for (int i = 0; i < 6; ++i)
    expanders.push_back({"Expander " + std::to_string(i + 1) + "  address " + std::to_string(i), i,
                         i != 2, i != 2});
  script.then(shoot("dialog-expanders", cancel));
  ui.chooseMany("Choose expanders to update", expanders);
  script.then(shoot("dialog-info", cancel));
  ui.showText("Info", " 1: Keypad KP-19      v6.20 2026-01-15 DEMO CONTROL PANEL\r\n"
                      " 2: Panel CP-2        v1.07 2026-01-15 OTHER PANEL\r\n");
  script.then(shoot("dialog-input", cancel));
  ui.inputBox("Serial number", "New serial number of the device:", "1234");

  test::VirtualClock clock;
  test::VirtualEventLoop events(clock);
  test::FakeSerialSystem serial;
  serial.ports = {"COM1", "COM2", "COM5"};
  serial.unopenable = {"COM2"};
  SerialPort port(serial, clock, events);
  PortDialog model(port);
  // Builds the port list, so it must come before the selection. Entry 3 is COM5, after no port,
  // COM1 and COM2, with COM2 shown disabled.
  model.FormShow();
  model.select(3);
  PortChoiceDialog d(model, &owner);
  // Shown without exec(), so it is not modal and the script above does not see it.
  d.show();
  ExpectLooksLike(d.grab().toImage(), Reference("dialog-port"));
}

// The port dialog over its model: ports that do not open are disabled, OK needs a port that
// opened, Scan keeps the selection, and "Do not scan" offers every port without trying it.
TEST(PortDialogWindow, OffersOnlyPortsThatOpen) {
  test::VirtualClock clock;
  test::VirtualEventLoop events(clock);
  test::FakeSerialSystem serial;
  // Given out of order on purpose: the entries must come back by number, with COM10 after COM3,
  // and with the accelerator on the last digit.
  serial.ports = {"COM3", "COM1", "COM10"};
  serial.unopenable = {"COM3"};
  SerialPort port(serial, clock, events);
  PortDialog model(port);
  model.slow.visible = false;
  model.FormShow();
  PortChoiceDialog d(model, nullptr);
  EXPECT_EQ(d.size(), QSize(280, 172));
  ASSERT_EQ(d.entries().size(), 4u);
  QStringList captions;
  for (auto* e : d.entries())
    captions << e->text();
  EXPECT_EQ(captions, QStringList({"&none", "COM&1", "COM&3", "COM1&0"}));
  EXPECT_FALSE(d.entries()[2]->isEnabled());
  // The dialog is never shown in this test, so isVisible() would be false for every control.
  // isVisibleTo() tells whether it would appear together with the dialog.
  EXPECT_TRUE(d.Bscan->isVisibleTo(&d));
  EXPECT_FALSE(d.CBslow->isVisibleTo(&d));
  EXPECT_FALSE(d.Bok->isEnabled());
  QTest::mouseClick(d.entries()[3], Qt::LeftButton);
  EXPECT_TRUE(d.Bok->isEnabled());
  EXPECT_EQ(port.chosenPort().str(), "COM10");
  serial.unopenable.clear();
  // The scan deletes the old radio buttons and builds new ones, so the entries are fetched again
  // below instead of being kept from before.
  QTest::mouseClick(d.Bscan, Qt::LeftButton);
  EXPECT_TRUE(d.entries()[2]->isEnabled());
  EXPECT_TRUE(d.entries()[3]->isChecked());
  EXPECT_EQ(port.chosenPort().str(), "COM10");

  // No port can be opened from here on, so entries that are enabled prove that nothing was tried.
  // The flag has to be set before FormShow(), which builds the list.
  serial.unopenable = {"COM1", "COM3", "COM10"};
  model.doNotScan = true;
  model.FormShow();
  PortChoiceDialog unscanned(model, nullptr);
  EXPECT_FALSE(unscanned.Bscan->isVisibleTo(&unscanned));
  for (auto* e : unscanned.entries())
    EXPECT_TRUE(e->isEnabled());
}

// The window takes isp's command line: help wherever it stands; a word that reads as an option,
// or a region the run cannot read, is refused and never becomes the mode word.
TEST(GuiCommandLine, HelpAnywhereUnknownOptionsAndBadRegionsRefused) {
  using A = GuiOptions::Action;
  using V = std::vector<std::string>;
  EXPECT_EQ(ParseGuiOptions({"5", "--help"}).action, A::Help);
  EXPECT_EQ(ParseGuiOptions({"5", "AUTO", "-h"}).action, A::Help);
  EXPECT_EQ(ParseGuiOptions({"5", "FULLAUTO", "REG=B="}).args, (V{"5", "FULLAUTO", "REG=B="}));
  EXPECT_FALSE(ParseGuiOptions({"5", "FULLAUTO", "REG=B="}).error);
  for (const V& wrong : {V{"5", "--dry-run"}, V{"5", "-x", "AUTO"}, V{"5", "AUTO", "REG=zz"}})
    EXPECT_TRUE(ParseGuiOptions(wrong).error) << ::testing::PrintToString(wrong);
  // Before the toolkit has taken its own options they pass.
  EXPECT_FALSE(ParseGuiOptions({"-platform", "offscreen", "5"}, false).error);
}

// The installed icon is the one the program paints for its windows.
TEST(Icons, InstalledIconIsThePaintedOne) {
  ExpectLooksLike(AppIconImage(128), SourceDir() / "gui" / "isp-gui.png");
}

} // namespace
} // namespace isp::gui

int main(int argc, char** argv) {
  // Has to be set before the application object is created, which picks the platform plugin. A
  // value already in the environment is respected, so the tests can also be watched on a real
  // display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false); // the tests close windows one after another
  // Applied once for all tests, after the application object exists, because the reference
  // pictures depend on it.
  isp::gui::ApplyLook();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
