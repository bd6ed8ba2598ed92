// Entries of the USB HID devices: the start frame of 100, the switch frames that restart the
// others as their boot loaders (which come back as new USB devices), and the network modules'
// greeting and boot string rounds.
#include <string_view>

#include "devices/handshake.h"
#include "link/link.h"
#include "package/device_values.h"
#include "run/programming.h"
#include "run/run_helpers.h"
#include "ui/status_panel.h"

namespace isp {

using runhelp::Deadline;

bool Programmer::waitText(std::string_view text, std::uint32_t limit) {
  std::string window;
  bool found = false;
  c_.link.setCountdown(limit);
  const Deadline deadline(c_.platform.clock, limit);
  while (!found && !c_.link.stopFlag() && c_.link.countdown() >= 200 && !deadline.passed()) {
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

void Programmer::usbUnplugged() {
  c_.link.setStopFlag(true);
  c_.state.userStop = true;
  if (!running_) return;
  c_.state.end = RunEnd::Disconnected;
  usbUnplugged_ = true;
}

bool Programmer::awaitUsb(std::uint32_t limit, int departuresBefore) {
  UsbController& usb = c_.usb;
  const auto back = [&] { return usb.attached() && usb.departures() > departuresBefore; };
  c_.link.setCountdown(limit);
  const Deadline deadline(c_.platform.clock, limit);
  while (!back() && !c_.link.stopFlag() && c_.link.countdown() >= 200 && !deadline.passed()) {
    // Back, but its node does not open: waiting longer changes nothing.
    if (usb.awaitingReArrival() && usb.openFailure().error != HidOpenError::None &&
        !usb.openSettling())
      break;
    c_.link.Tick();
    c_.platform.events.idle(20);
  }
  c_.link.setCountdown(0);
  if (back()) return true;
  if (!c_.link.stopFlag() && usb.openFailure().error != HidOpenError::None) {
    c_.panel.LXadd(OpenFailureText(usb.openFailure()));
    c_.panel.LXstatus("ERROR", 4, kAttrBoldRed);
    if (const std::string r = OpenFailureRemedy(usb.openFailure()); !r.empty()) c_.panel.LXadd(r);
    c_.state.end = RunEnd::NotOpened;
  }
  // Whatever ended the wait, the device did not come back: the entry cannot go on.
  c_.link.setStopFlag(true);
  return false;
}

bool Programmer::usbIdentified(std::uint8_t attempts, std::uint8_t streak) {
  const LoaderId id = QueryLoaderId(dev_, attempts, streak);
  if (!id.accepted) return false;
  // It answers in its boot loader: it is not about to restart.
  c_.usb.removalNoLongerExpected();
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
  // The countdown is held loaded through every round, so that it never runs out.
  constexpr std::uint32_t kHeld = 32000;
  for (int tries = 1;; ++tries) {
    const std::uint32_t began = c_.platform.clock.nowMs();
    c_.link.setCountdown(kHeld);
    startModule();
    if (usbIdentified(2, 1)) return;
    if (c_.link.stopFlag()) return;
    if (tries == 3) {
      c_.link.setCountdown(0);
      c_.panel.LXstatus("not found", 4, 0);
      entryToRestart_ = true;
      return;
    }
    c_.link.setCountdown(kHeld);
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
  UsbController& usb = c_.usb;
  for (int tries = 1; tries <= 3; ++tries) {
    if (usbIdentified()) return;
    if (c_.link.stopFlag()) return;
    const int before = usb.departures();
    usb.expectRemoval();
    c_.link.SendFrame(Text(usbSwitchFrame(t)));
    // "ISP-Ready" or not, the device may already be on its way (or back): wait for it either
    // way, by the leave and return the system reports.
    waitText("ISP-Ready", 600);
    if (c_.link.stopFlag()) return;
    pause(500);
    if (c_.link.stopFlag() || !awaitUsb(14700, before)) return;
    pause(500);
    if (c_.link.stopFlag()) return;
  }
  c_.link.setStopFlag(true);
}

void Programmer::usbNetwork(std::uint16_t t) {
  UsbController& usb = c_.usb;
  // A module that restarted without saying so is waited for before it is spoken to.
  const auto awayBack = [&] {
    return usb.attached() || !usb.awaitingReArrival() || awaitUsb(12200, usb.departures() - 1);
  };
  c_.link.setCountdown(0);
  pause(500);
  bool greeted = false;
  for (int tries = 1; tries <= 4 && !greeted; ++tries) {
    c_.panel.LXprogress(tries, 20, 1);
    if (!awayBack()) return;
    c_.link.SendFrame(Text());
    greeted = waitText("ISP", 600);
    if (c_.link.stopFlag()) return;
    if (greeted) break;
    const int before = usb.departures();
    usb.expectRemoval();
    c_.link.SendFrame(Text(values::switchString13(t)));
    if (waitText("ISP-Ready", 600) || usb.departures() > before) {
      if (!awaitUsb(12200, before)) return;
    }
    if (c_.link.stopFlag()) return;
  }
  // Its boot loader greeted: it is not about to restart.
  if (greeted) {
    usb.removalNoLongerExpected();
    pause(1300);
  }
  for (int tries = 1; tries <= 16; ++tries) {
    if (c_.link.stopFlag() || !awayBack()) return;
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
