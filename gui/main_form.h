#pragma once
// The main window over the session: the four icon buttons, the version caption, the status
// panel, the option boxes and the status bar, laid out on a fixed client area of 688 x 318.
// The logic (shell/main_window) decides; this window shows its state and hands it the user's
// clicks, keys and close requests.
#include <QAbstractButton>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QStatusBar>
#include <QWidget>

#include <optional>
#include <string>

#include "gui/dialogs.h"
#include "gui/status_view.h"
#include "platform/ui.h"
#include "ui/icon_button.h"

namespace isp {
class Session;
}

namespace isp::gui {

class QtEventLoop;
class QtUserInterface;

// A picture button showing the icon its model names; Tab reaches it, and Space or Return
// presses it.
class IconButtonView final : public QAbstractButton {
public:
  IconButtonView(IconButton& model, QWidget* parent);
  void sync();

protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

private:
  IconButton& model_;
  std::string shown_; // the icon whose picture image_ holds
  QImage image_;
};

class MainForm final : public QWidget {
public:
  // events: the session's event loop; the window brings its controls up to date at every
  // processPending(), so that a run's changes show while it waits.
  MainForm(Session& session, QtEventLoop& events);
  ~MainForm() override;
  MainForm(const MainForm&) = delete;
  MainForm& operator=(const MainForm&) = delete;

  // The dialogs' owner, and what the window adds to the questions and shows of the retries.
  void attach(QtUserInterface& ui);
  // Shows the controls as the logic has them now; after a run, how it ended.
  void sync();
  // After start-up: a copy without firmware says so at once.
  void startedUp();
  // The help text (F1): the commands with their keys.
  static QString HelpText();
  // What the window adds to a question of the run.
  QuestionLook lookFor(const std::string& question) const;
  // Places the window as the tool always did: centred, then moved up 200 pixels on a screen
  // tall enough (at the top otherwise).
  void placeOnScreen();
  // What went wrong when a command failed in a way nobody planned for; the application then
  // leaves its message loop.
  const std::optional<std::string>& failure() const { return failure_; }

  QWidget* client; // everything but the window frame
  // The window takes no input (automatic runs, writing); its controls keep their looks.
  bool inputLocked() const { return inputLock_->isVisible(); }
  IconButtonView* Iopen;
  IconButtonView* Iprogram;
  IconButtonView* Istop;
  IconButtonView* Iinfo;
  QLabel* Lver;
  StatusView* Info1;
  QCheckBox* CBman;
  QCheckBox* CBdonotscan;
  QListWidget* LBhiddevs;
  QStatusBar* StatusBar1;
  QLabel* statusPanel0;
  QLabel* statusPanel1;

  // The note of status bar panel 0 while a run goes on: the last retry and the time left of
  // the wait; empty when there is nothing to tell.
  QString runNote() const;
  // The window's answer to a close request during a run (a window of its own, not modal, so
  // that the run goes on); null when none is open.
  QMessageBox* closeNotice() const { return closeNotice_; }
  InfoWindow* help() const { return help_; }

protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  // A command as its key would give it (9 Info, 15 Open, 16 Program, 27 Stop).
  void command(char key);
  // Why a command's key did nothing, in status bar panel 0.
  void explainRefused(char key);
  // Why Stop is not offered now; empty when it is, or no run goes on.
  std::string whyNoStop() const;
  // The closing line of a run and the title that says how it ended.
  void showEnd();
  void showHelp();
  void syncCaption();
  void syncNote();
  // The USB device list as the logic lays it out, with the devices plugged in now.
  void syncUsbList();

  Session& s_;
  QtEventLoop& events_;
  std::optional<std::string> failure_;
  QWidget* inputLock_; // a transparent cover over the controls that swallows the mouse
  int usbListShowings_ = 0;
  int frontRequests_ = 0;
  bool wasRunning_ = false;
  std::optional<RetryNotice> lastRetry_; // of the line the run is on
  int retryRow_ = -1;
  std::uint32_t lastCountdown_ = 0;
  std::uint32_t waitLength_ = 0; // what the countdown was last loaded with
  int lineRow_ = -1;             // the panel's last row, and since when it is the last one
  std::uint32_t lineSince_ = 0;  // (ms of the session's clock) with no countdown running
  QString idleNote_;             // panel 0 between runs
  QString refusal_;              // why the last key did nothing
  QElapsedTimer refusalShown_;
  QPointer<QMessageBox> closeNotice_;
  QPointer<InfoWindow> help_;
};

} // namespace isp::gui
