// Entries of the USB HID devices: the start frame of 100, the switch frames that restart the
// others as their boot loaders (which come back as new USB devices), and the network modules'
// greeting and boot string rounds.
#include <string_view>

#include "link/link.h"
#include "package/device_values.h"
#include "run/programming.h"
#include "ui/status_panel.h"

namespace isp {

bool Programmer::waitText(std::string_view text, std::uint32_t limit) {
  std::string window;
  bool found = false;
  c_.link.setCountdown(limit);
  while (!found && !c_.link.stopFlag() && c_.link.countdown() >= 200) {
    c_.link.Tick();
    std::uint8_t b = 0;
    while (!found && c_.link.ReceiveByte(b)) {
      window.push_back(static_cast<char>(b));
      if (window.size() > text.size()) window.erase(0, window.size() - text.size());
      found = window == text;
    }
  }
  // The rest of a soft wait's countdown must not run out in the pauses that follow.
  if (!c_.link.stopFlag()) c_.link.setCountdown(0);
  return found;
}

void Programmer::letUsbGo() {
  c_.link.setCountdown(0); // the waits that follow have their own bounds
  c_.usb.detach();
  c_.usb.awaitReArrival();
}

bool Programmer::awaitUsbReturn(std::uint32_t limit) {
  UsbController& usb = c_.usb;
  c_.link.setCountdown(limit);
  while (!usb.attached() && !c_.link.stopFlag() && c_.link.countdown() >= 200) {
    c_.link.Tick();
    c_.platform.events.idle(20);
  }
  if (usb.attached()) return true;
  // Whatever ended the wait, the device did not come back: the entry cannot go on.
  c_.link.setStopFlag(true);
  return false;
}

bool Programmer::usbIdentified() {
  Text answer;
  std::uint16_t code = 0;
  if (!queryLoaderId(answer, code)) return false;
  c_.panel.LXstatus("ok", 4, 0);
  return true;
}

void Programmer::startModule() {
  c_.usb.setFramed(false);
  c_.link.SendFrame(Text(values::kStartFrame));
  c_.usb.setFramed(true);
  pause(125);
  c_.link.ResetReceiveState();
}

void Programmer::usbStart() {
  for (int tries = 1;; ++tries) {
    c_.link.setCountdown(0);
    const std::uint32_t began = c_.platform.clock.nowMs();
    startModule();
    if (usbIdentified()) return;
    if (c_.link.stopFlag()) return;
    if (tries == 3) {
      c_.panel.LXstatus("not found", 4, 0);
      entryToRestart_ = true;
      return;
    }
    while (c_.platform.clock.nowMs() - began < 3000 && !c_.link.stopFlag())
      pause(3000 - (c_.platform.clock.nowMs() - began));
    if (c_.link.stopFlag()) return;
  }
}

std::string Programmer::usbSwitchFrame(std::uint16_t t) const {
  if (t == 105) return std::string(values::kSwitchFrame105);
  if (t == 262) return values::switchFrame262();
  return values::switchString13(t);
}

void Programmer::usbSwitch(std::uint16_t t) {
  for (int tries = 1; tries <= 3; ++tries) {
    if (usbIdentified()) return;
    if (c_.link.stopFlag()) return;
    c_.usb.expectRemoval();
    c_.link.SendFrame(Text(usbSwitchFrame(t)));
    // "ISP-Ready" or not, the device may already be on its way: wait for it either way.
    waitText("ISP-Ready", 600);
    if (c_.link.stopFlag()) return;
    letUsbGo();
    pause(500);
    if (c_.link.stopFlag() || !awaitUsbReturn(14700)) return;
    pause(500);
    if (c_.link.stopFlag()) return;
  }
  c_.link.setStopFlag(true);
}

void Programmer::usbNetwork(std::uint16_t t) {
  UsbController& usb = c_.usb;
  c_.link.setCountdown(0);
  pause(500);
  bool greeted = false;
  for (int tries = 1; tries <= 4 && !greeted; ++tries) {
    c_.panel.LXprogress(tries, 20, 1);
    c_.link.SendFrame(Text());
    greeted = waitText("ISP", 600);
    if (c_.link.stopFlag()) return;
    if (greeted) break;
    c_.usb.expectRemoval();
    c_.link.SendFrame(Text(values::switchString13(t)));
    if (waitText("ISP-Ready", 600)) {
      letUsbGo();
      if (!awaitUsbReturn(12200)) return;
    }
    if (c_.link.stopFlag()) return;
  }
  if (greeted) pause(1300);
  for (int tries = 1; tries <= 16; ++tries) {
    if (c_.link.stopFlag()) return;
    c_.panel.LXprogress(4 + tries, 20, 1);
    usb.setFramed(true);
    if (usbIdentified()) return;
    if (c_.link.stopFlag()) return;
    usb.setFramed(false);
    const bool longer = (tries - 1) % 4 >= 2;
    const std::uint32_t extra = tries > 8 ? 2000 : 0;
    c_.link.SendFrame(Text(values::bootString18(t)));
    waitText("?", (longer ? 5400 : 2400) + extra);
    if (c_.link.stopFlag()) return;
    c_.link.SendFrame(Text(values::kStartCommand));
    waitText("ISP-Ready", (longer ? 7200 : 4200) + extra);
  }
  // Sixteen rounds without an identification: the module is not coming.
  if (!c_.link.stopFlag()) entryGaveUp_ = true;
}

} // namespace isp
