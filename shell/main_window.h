#pragma once
// The main window's logic without a toolkit: the four commands and their buttons, the option
// boxes the run reads, locking and unlocking around long actions, the keyboard shortcuts, the
// Info text and the 500 ms keep-alive timer. Both front ends drive it.
#include <string>
#include <vector>

#include "run/port_dialog.h"
#include "run/programming.h"
#include "ui/icon_button.h"

namespace isp {

class Session;

class MainWindow final : public RunHost {
public:
  explicit MainWindow(Session& session);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  IconButton Iopen{"II_OPEN", false};
  IconButton Iprogram{"II_PROG", false};
  IconButton Istop{"II_STOP", false};
  IconButton Iinfo{"II_INFO", false};
  bool IopenVisible = true;
  bool IinfoVisible = false;
  CheckBox CBman{false, false};       // "&Manual program select"
  CheckBox CBdonotscan{false, false}; // "Do &not scan COM ports"
  bool windowEnabled = true;          // accepts user input
  bool applicationEnabled = true;
  std::string statusBarPort; // second panel of the status bar
  // Counts the times the window was asked to come to the front (after a run, before a
  // question); a front end that can raise its window does so when it grows.
  int frontRequests = 0;

  // The USB device list box: shown while a run waits for the technician's pick. Its bottom
  // stays where it was designed; it grows upwards, 14 pixels an entry beyond two, no higher
  // than 20 pixels below the top of the status panel.
  struct UsbList {
    bool visible = false;
    int top = kTop;
    int height = kHeight;
    int showings = 0; // counts each showing: the view clears its selection and takes focus
    static constexpr int kTop = 257, kHeight = 32, kHighestTop = 48 + 20;
  };
  UsbList usbList;
  static UsbList UsbListFor(std::size_t entries);
  bool windowShowsUsbList = false; // set by a front end that draws the list

  // RunHost.
  void AllDisable(bool lockAll) override;
  void AllEnable(bool bringToFront) override;
  bool serviceMode() override;
  bool& manualProgramSelect() override { return CBman.ticked; }
  void programChosen() override;
  void setStatusBarPort(const std::string& text) override { statusBarPort = text; }
  void bringToFront() override;
  void setInputEnabled(bool on) override { windowEnabled = on; }
  bool showsUsbList() const override { return windowShowsUsbList; }
  void showUsbList(bool on) override;
  // A double click (or Enter) on entry row of the list: the run takes that device.
  bool LBhiddevsDblClick(int row);

  // Commands; each runs only while its button is visible and enabled.
  bool IprogramClick();
  bool IstopClick();
  bool IinfoClick();
  bool IopenClick();
  // Ctrl+I (9), Ctrl+O (15), Ctrl+P (16), Esc (27); true when a command ran.
  bool FormKeyPress(char key);
  // A close request; refused while a run is going (Stop enabled).
  bool FormClose();

  // The Info command's text: the package list with the " v" of every entry in one column.
  std::string InfoText() const;

private:
  Session& s_;
  EventLoop::TimerId timer_ = 0;
};

} // namespace isp
