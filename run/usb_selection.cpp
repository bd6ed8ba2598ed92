// Which USB device the run takes: the only one of the list, the one the command line names, or
// the one the user picks; and every way the choice can fail, each with its result and word.
#include <optional>

#include "run/programming.h"
#include "run/run_helpers.h"
#include "run/type_sets.h"
#include "ui/status_panel.h"

namespace isp {

using runhelp::Deadline;

bool Programmer::usbSelectionFailed(RunEnd end) {
  RunState& s = c_.state;
  // A follow-up pass keeps what the run already had (the device was written).
  if (!s.followUpPass) setResult(3);
  if (s.end != RunEnd::Stopped) s.end = end;
  if (s.fullAutoMode) requestTerminate();
  return false;
}

bool Programmer::usbOpenFailed() {
  c_.panel.LXadd(OpenFailureText(c_.usb.openFailure()));
  c_.panel.LXstatus("ERROR", 4, kAttrBoldRed);
  if (const std::string r = OpenFailureRemedy(c_.usb.openFailure()); !r.empty()) c_.panel.LXadd(r);
  return usbSelectionFailed(c_.state.followUpPass ? RunEnd::NotBack : RunEnd::NotOpened);
}

bool Programmer::attachSettled(std::size_t i) {
  UsbController& usb = c_.usb;
  // Right after an arrival the system may not yet have given the node its access rights.
  while (!usb.attach(i) && usb.openSettling() && !c_.link.stopFlag())
    pause(UsbController::kOpenRetryEveryMs);
  return usb.attached();
}

bool Programmer::selectUsbDevice() {
  RunState& s = c_.state;
  UsbController& usb = c_.usb;
  usb.setListening(true);
  // A follow-up pass takes back the device this run programmed whenever the list holds it.
  const std::string kept = s.followUpPass ? usb.attachedName() : std::string();
  usb.detach();
  usb.HIDChange();
  const auto keptEntry = [&]() -> std::optional<std::size_t> {
    for (std::size_t i = 0; !kept.empty() && i < usb.entries().size(); ++i)
      if (usb.entries()[i].name == kept) return i;
    return std::nullopt;
  };
  // Another device of the type is not the one that was written: the pass waits for its own.
  const auto decided = [&] {
    return usb.attached() || (kept.empty() ? usb.entries().size() == 1 : keptEntry().has_value());
  };
  if (!decided()) {
    const bool waitingForEnd = (type() == 138 || type() == 159) && s.followUpPass;
    const bool several = !usb.entries().empty();
    if (several && s.automaticMode) {
      // Nobody may pick one on a production line, and any one taken could be the wrong one.
      c_.panel.LXadd("Several USB devices plugged in");
      c_.panel.LXstatus("ERROR", 4, kAttrBoldRed);
      for (const auto& e : usb.entries())
        c_.panel.LXadd("  " + e.info.path + "  " + e.info.serialNumber);
      c_.panel.LXadd("Name one by its serial number (isp usb:SERIAL ...) or its node");
      return usbSelectionFailed(RunEnd::SeveralUsb);
    }
    if (several && !c_.host.showsUsbList()) {
      // The window's list box; here a choice among the list's names.
      c_.panel.LXadd("Select USB device");
      std::vector<ChoiceItem> items;
      for (std::size_t i = 0; i < usb.entries().size(); ++i)
        items.push_back({usb.entries()[i].name, static_cast<int>(i)});
      const auto chosen = c_.platform.ui.chooseOne("Select USB device", "", items, false, 0);
      if (!chosen) return usbSelectionFailed(RunEnd::Declined);
      if (!attachSettled(static_cast<std::size_t>(*chosen))) return usbOpenFailed();
    } else {
      if (several) {
        // The window's list: the run waits for a double click, or for all but one to leave.
        c_.panel.LXadd("Select USB device");
        c_.host.showUsbList(true);
      } else {
        c_.panel.LXadd(waitingForEnd ? "Waiting for end of programming" : "Plug the USB cable");
      }
      // Nobody plugs a cable in on a production line: the automatic modes wait a bounded time,
      // and the device of a follow-up pass has 25 s to come back.
      const std::uint32_t limit = waitingForEnd ? 25000 : several ? 0 : unattendedBound();
      c_.link.setCountdown(limit);
      s.countdownStart = limit;
      const Deadline deadline(c_.platform.clock, limit);
      bool late = false;
      while (!decided() && !c_.link.stopFlag()) {
        if (waitingForEnd)
          c_.panel.LXprogress(static_cast<std::int32_t>(limit - c_.link.countdown()),
                              static_cast<std::int32_t>(limit), 1);
        c_.link.Tick();
        late = limit != 0 && (c_.link.countdown() < 200 || deadline.passed());
        if (late) break;
        c_.platform.events.idle(20);
      }
      if (several) c_.host.showUsbList(false);
      if (c_.link.stopFlag() || late) {
        // No device came: a failure, never taken for success.
        return usbSelectionFailed(waitingForEnd ? RunEnd::NotBack : RunEnd::Silent);
      }
    }
    c_.panel.LXstatus("ok", 4, 0);
  }
  if (!usb.attached() && !usb.entries().empty() &&
      !attachSettled(keptEntry().value_or(std::size_t{0})))
    return usbOpenFailed();
  if (!usb.attached()) return usbSelectionFailed(RunEnd::Silent);
  // Taken again before its restart after the update: that leaving is still expected.
  if (s.followUpPass && typesets::Is(typesets::kReattachAfterUpdate, type()) &&
      usb.departures() == usbDeparturesAtRestart_)
    usb.expectRemoval();
  return true;
}

} // namespace isp
