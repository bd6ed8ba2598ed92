// Which USB device the run takes: the only one of the list, or the one the user picks.
#include "run/programming.h"
#include "run/run_helpers.h"

namespace isp {

bool Programmer::selectUsbDevice() {
  RunState& s = c_.state;
  UsbController& usb = c_.usb;
  usbReturned_ = false;
  usb.setListening(true);
  usb.detach();
  usb.HIDChange();
  if (usb.entries().size() != 1) {
    const bool waitingForEnd = (type() == 138 || type() == 159) && s.followUpPass;
    if (!usb.entries().empty() && c_.host.showsUsbList() && !s.automaticMode) {
      // The window's list: the run waits for a double click, or for all but one to leave.
      c_.panel.LXadd("Select USB device");
      c_.host.showUsbList(true);
      while (!usb.attached() && usb.entries().size() != 1 && !c_.link.stopFlag()) {
        c_.link.Tick();
        c_.platform.events.idle(20);
      }
      c_.host.showUsbList(false);
      if (c_.link.stopFlag()) {
        setResult(3);
        return false;
      }
    } else if (!usb.entries().empty()) {
      c_.panel.LXadd("Select USB device");
      // The window's list box; here a choice among the list's names. The automatic modes
      // answer it as any other choice (full-auto takes the first, the others cancel).
      std::vector<ChoiceItem> items;
      for (std::size_t i = 0; i < usb.entries().size(); ++i)
        items.push_back({usb.entries()[i].name, static_cast<int>(i)});
      const auto chosen = c_.platform.ui.chooseOne("Select USB device", "", items, false, 0);
      if (!chosen || !usb.attach(static_cast<std::size_t>(*chosen))) {
        setResult(3);
        if (s.end == RunEnd::None) s.end = RunEnd::Declined;
        return false;
      }
    } else {
      c_.panel.LXadd(waitingForEnd ? "Waiting for end of programming" : "Plug the USB cable");
      // Nobody plugs a cable in on a production line: the automatic modes wait a bounded time.
      const std::uint32_t limit = waitingForEnd ? 25000 : unattendedBound();
      c_.link.setCountdown(limit);
      s.countdownStart = limit;
      while (!usb.attached() && usb.entries().size() != 1 && !c_.link.stopFlag()) {
        if (waitingForEnd)
          c_.panel.LXprogress(static_cast<std::int32_t>(limit - c_.link.countdown()),
                              static_cast<std::int32_t>(limit), 1);
        c_.link.Tick();
        if (limit != 0 && c_.link.countdown() < 200) break;
        c_.platform.events.idle(20);
      }
      // A device that restarts by itself may be back before its wait for it began.
      usbReturned_ = s.followUpPass;
      if (c_.link.stopFlag() || (limit != 0 && c_.link.countdown() < 200)) {
        // No device came: a failure, never taken for success.
        setResult(3);
        if (!s.userStop) s.end = RunEnd::Silent;
        if (s.fullAutoMode) requestTerminate();
        return false;
      }
    }
    c_.panel.LXstatus("ok", 4, 0);
  }
  if (usb.entries().size() == 1 && !usb.attached()) return usb.attach(0);
  return usb.attached();
}

} // namespace isp
