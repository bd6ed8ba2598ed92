#include "shell/main_window.h"

#include <algorithm>

#include "package/catalogue.h"
#include "package/classes.h"
#include "shell/service_mode.h"
#include "shell/session.h"

namespace isp {

namespace {

// Names of the 17 wireless devices whose versions the set C image lists.
constexpr std::string_view kWirelessNames[17] = {
    "WX-PIR",  "WX-DUAL",  "WX-CURT", "WX-MAG",   "WX-GLASS", "WX-SMOKE",
    "WX-HEAT", "WX-FLOOD", "WX-KEY",  "WX-FOB",   "WX-SIREN", "WX-OUTS",
    "WX-REP",  "WX-PANIC", "WX-TEMP", "WX-RELAY", "WX-CAM"};

std::string Hex2(std::uint8_t b) { return HexText(b, 2).str(); }

} // namespace

// The callback holds this, so the destructor has to remove the timer before the window is gone;
// copying is deleted for the same reason.
MainWindow::MainWindow(Session& session) : s_(session) {
  timer_ = s_.platform.events.addTimer(500, [this] { s_.link.KeepAliveTimer(); });
}

MainWindow::~MainWindow() { s_.platform.events.removeTimer(timer_); }

bool MainWindow::serviceMode() { return serviceModeOn(s_.settings); }

// With lockAll false Stop stays enabled, so the user can still break off the action.
void MainWindow::AllDisable(bool lockAll) {
  Iopen.LXdisable("II_open");
  Iprogram.LXdisable("II_prog");
  if (lockAll)
    Istop.LXdisable("II_stop");
  else
    Istop.LXenable("IA_stop");
  Iinfo.LXdisable("II_info");
  CBman.visible = false;
  CBdonotscan.visible = false;
  if (lockAll) applicationEnabled = false;
  s_.platform.events.processPending();
  s_.link.setStopFlag(false);
  s_.run.userStop = false;
}

void MainWindow::AllEnable(bool bringToFront) {
  Iopen.LXdisable("II_open");
  Iprogram.LXenable("IA_prog");
  Istop.LXdisable("II_stop");
  Iinfo.LXenable("IA_info");
  CBman.visible = s_.images.programChoiceOffered;
  if (CBman.visible) IinfoVisible = true;
  const bool usb = UsbDevice(s_.images.effectiveCode);
  if (!usb) CBdonotscan.visible = true;
  windowEnabled = true;
  applicationEnabled = true;
  if (bringToFront) ++frontRequests;
  s_.platform.events.processPending();
  const int result = s_.run.resultCode & 0xFF;
  if ((result != 4 && result != 5 && result != 6) || s_.run.userStop) {
    s_.serialPort.selectEntry(0);
    s_.serialPort.setChosenPort(Text());
    if (!usb) statusBarPort = " ";
  }
  s_.link.setStopFlag(false);
  s_.run.userStop = false;
}

void MainWindow::bringToFront() {
  applicationEnabled = true;
  ++frontRequests;
  s_.platform.events.processPending(); // up front before the question that follows
}

// Clearing the offer also keeps the next AllEnable from showing the manual choice and Info again.
void MainWindow::programChosen() {
  IinfoVisible = false;
  s_.images.programChoiceOffered = false;
}

bool MainWindow::IprogramClick() {
  if (!Iprogram.enabled() || !Iprogram.active()) return false;
  s_.portDialog.doNotScan = CBdonotscan.ticked;
  s_.runStarting();
  s_.programmer.IprogramClick();
  s_.runEnded();
  return true;
}

bool MainWindow::IstopClick() {
  if (!Istop.enabled()) return false;
  s_.programmer.IstopClick();
  return true;
}

bool MainWindow::IopenClick() {
  if (!IopenVisible || !Iopen.enabled()) return false;
  AllDisable(true);
  OpenFile(s_.images, s_.loadEnv, Text(), 0, 0);
  AllEnable(false);
  return true;
}

bool MainWindow::IinfoClick() {
  if (!IinfoVisible || !Iinfo.enabled()) return false;
  // Built before AllDisable, which lets pending events run.
  const std::string text = InfoText();
  AllDisable(true);
  s_.platform.ui.showText("Info", text);
  AllEnable(false);
  return true;
}

bool MainWindow::FormKeyPress(char key) {
  switch (key) {
  case 9: return IinfoClick();
  case 15: return IopenClick();
  case 16: return IprogramClick();
  case 27: return IstopClick();
  default: return false;
  }
}

bool MainWindow::FormClose() { return !Istop.enabled(); }

std::string MainWindow::InfoText() const {
  const auto& list = s_.images.packageList;
  std::size_t column = 0;
  for (const auto& e : list)
    if (const auto p = e.find(" v"); p != std::string::npos) column = std::max(column, p);
  std::string text;
  for (const auto& e : list) {
    std::string line = e;
    if (const auto p = e.find(" v"); p != std::string::npos)
      line = e.substr(0, p) + std::string(column - p, ' ') + e.substr(p);
    text += line + "\r\n";
  }
  if (!list.empty()) {
    const std::string& first = list.front();
    const bool setC = std::any_of(std::begin(sets::kC), std::end(sets::kC), [&](std::uint16_t c) {
      const Text name = DeviceTypeName(c);
      return !name.empty() && first.find(name.str()) != std::string::npos;
    });
    const std::uint8_t* img = s_.images.buffer();
    if (setC && s_.images.imageLength >= 0x45FF0u + 16u * 0x7020u + 7u) {
      text += "\r\n";
      for (std::uint32_t i = 0; i < 17; ++i) {
        const std::uint8_t* r = img + 0x45FF0u + i * 0x7020u;
        std::string name = r[0] == i ? std::string(kWirelessNames[i]) : "???";
        name = std::string(name.size() < 9 ? 9 - name.size() : 0, ' ') + name;
        text += name + " v" + static_cast<char>('0' + r[1]) + "." + Hex2(r[2]) + " " + Hex2(r[3]) +
                Hex2(r[4]) + "-" + Hex2(r[5]) + "-" + Hex2(r[6]) + "\r\n";
      }
    }
  }
  // What vouches for the bytes of each package: a technician about to write one should know
  // when only the weak check value does.
  const auto& programs = s_.images.programChoiceList;
  const auto& integrity = s_.images.programIntegrity;
  if (!programs.empty() && integrity.size() == programs.size()) {
    text += "\r\n";
    if (std::all_of(integrity.begin(), integrity.end(),
                    [](Integrity i) { return i == Integrity::Sha256; })) {
      text += "Every package carries a SHA-256 integrity record.\r\n";
    } else {
      text += "Without a SHA-256 integrity record (damage may go unnoticed):\r\n";
      for (std::size_t i = 0; i < programs.size(); ++i)
        if (integrity[i] != Integrity::Sha256)
          text += programs[i] + " (" + IntegrityText(integrity[i]) + ")\r\n";
    }
  }
  return text;
}

MainWindow::UsbList MainWindow::UsbListFor(std::size_t entries) {
  UsbList l;
  // The cap of 1000 keeps the product within int. Three entries give growth 14, top 243 and height
  // 46; from 16 entries on, top stays at 68 and height at 221.
  const int growth =
      entries > 2 ? static_cast<int>(std::min<std::size_t>(entries - 2, 1000)) * 14 : 0;
  l.top = std::max(UsbList::kTop - growth, UsbList::kHighestTop);
  l.height = UsbList::kTop + UsbList::kHeight - l.top;
  return l;
}

void MainWindow::showUsbList(bool on) {
  if (!on) {
    usbList.visible = false;
    return;
  }
  // The assignment below replaces the whole struct, so the count is saved first and put back
  // afterwards.
  const int showings = usbList.showings + 1;
  usbList = UsbListFor(s_.usb.entries().size());
  usbList.visible = true;
  usbList.showings = showings;
}

bool MainWindow::LBhiddevsDblClick(int row) {
  // A negative row is refused before the cast, which would turn it into a huge index.
  if (!UsbDevice(s_.images.effectiveCode) || row < 0) return false;
  return s_.usb.attach(static_cast<std::size_t>(row));
}

} // namespace isp
