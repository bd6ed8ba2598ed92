#pragma once
// The main window over the session: the four icon buttons, the version caption, the status
// panel, the option boxes and the status bar, laid out on a fixed client area of 688 x 318.
// The logic (shell/main_window) decides; this window shows its state and hands it the user's
// clicks, keys and close requests.
#include <QAbstractButton>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QStatusBar>
#include <QWidget>

#include <optional>
#include <string>

#include "gui/status_view.h"
#include "ui/icon_button.h"

namespace isp {
class Session;
}

namespace isp::gui {

class QtEventLoop;

// A picture button showing the icon its model names.
class IconButtonView final : public QAbstractButton {
public:
  IconButtonView(IconButton& model, QWidget* parent);
  void sync();

protected:
  void paintEvent(QPaintEvent* event) override;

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

  // Shows the controls as the logic has them now.
  void sync();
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

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  // A command as its key would give it (9 Info, 15 Open, 16 Program, 27 Stop).
  void command(char key);
  // The USB device list as the logic lays it out, with the devices plugged in now.
  void syncUsbList();

  Session& s_;
  QtEventLoop& events_;
  std::optional<std::string> failure_;
  QWidget* inputLock_; // a transparent cover over the controls that swallows the mouse
  int usbListShowings_ = 0;
};

} // namespace isp::gui
