/*
 * Settles which serial port a run uses and which link options it offers. ChoosePort keeps a port
 * already chosen, unless an earlier dialog chose it and it has vanished. Otherwise it sets the
 * option boxes for the device, refreshes the list through FormShow and shows the dialog.
 */
#include "run/port_dialog.h"

#include "link/serial_port.h"

namespace isp {

PortDialog::PortDialog(SerialPort& port) : port_(port) {
  port_.setClickHandler([this] { LXRSClick(); });
  port_.LXinit(0, 0, 0, true);
  port_.CheckAvail(true);
}

void PortDialog::LXRSClick() {
  const int i = port_.selectedEntry();
  okEnabled_ =
      i >= 1 && i <= port_.portCount() && port_.entries().at(static_cast<std::size_t>(i)).enabled;
}

void PortDialog::select(int i) { port_.selectEntry(i); }

void PortDialog::FormShow() {
  scanVisible = !doNotScan;
  const int sel = port_.selectedEntry();
  // Taken before the list is set up again, because the entry is found afterwards by caption and
  // its index may differ.
  const std::string caption = sel >= 0 && static_cast<std::size_t>(sel) < port_.entries().size()
                                  ? port_.entries()[static_cast<std::size_t>(sel)].caption
                                  : std::string();
  port_.setClickHandler([this] { LXRSClick(); });
  port_.LXinit(0, 0, 0, true);
  port_.CheckAvail(doNotScan);
  // Entry 0 is no port, so the last port sits at portCount() and the bound is inclusive.
  for (int i = 0; i <= port_.portCount(); ++i)
    if (port_.entries()[static_cast<std::size_t>(i)].caption == caption) {
      port_.selectEntry(i);
      break;
    }
  LXRSClick();
}

bool PortDialog::ChoosePort(UserInterface& ui, const Context& ctx) {
  notice_.clear();
  if (!port_.chosenPort().empty()) {
    const std::string chosen = port_.chosenPort().str();
    // A port other than remembered_ was not chosen here and passes without the existence check.
    if (chosen != remembered_ || port_.PortExists(port_.chosenPort())) return true;
    notice_ = chosen + " is gone (its adapter unplugged?): choose the port again";
    port_.selectEntry(0);
    port_.setChosenPort(Text());
  }
  const PresentFlags none;
  const PresentFlags& present = ctx.present ? *ctx.present : none;
  slow.visible = SlowModeDevice(ctx.deviceType);
  // A hidden box must not carry over a tick from an earlier device.
  if (!slow.visible) slow.ticked = false;
  restart.visible = !AlwaysRestartDevice(ctx.deviceType, present, *this);
  rs485.visible = Lone199(present);
  if (!rs485.visible) rs485.ticked = false;
  directRS.visible =
      ctx.serviceMode && (ctx.deviceType == 94 || ctx.deviceType == 95 || ctx.deviceType == 129);
  FormShow();
  if (!ui.showPortDialog(*this)) {
    slow.ticked = false;
    restart.ticked = false;
    if (ctx.manualProgramSelect) *ctx.manualProgramSelect = false;
    port_.selectEntry(0);
    // With the port cleared, a cancel takes the empty-port path below, which raises userStop.
    port_.setChosenPort(Text());
  }
  notice_.clear();
  if (port_.chosenPort().empty()) {
    if (ctx.userStop) *ctx.userStop = true;
    return false;
  }
  remembered_ = port_.chosenPort().str();
  return true;
}

} // namespace isp
