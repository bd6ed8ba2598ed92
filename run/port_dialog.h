#pragma once
// The port choice dialog as a model: the port list of the serial port component, the link
// options the run reads while it goes on, and ChoosePort, which the run calls before every
// attempt on a serial device. A front end shows it through UserInterface::showPortDialog.
#include <cstdint>
#include <string>

#include "package/classes.h"
#include "platform/ui.h"

namespace isp {

class SerialPort;

struct CheckBox {
  bool visible = true;
  bool ticked = false;
};

class PortDialog final : public Rs485Option {
public:
  explicit PortDialog(SerialPort& port);

  SerialPort& port() { return port_; }
  CheckBox slow;                   // "&Slow mode"
  CheckBox restart;                // "&Restart"
  CheckBox rs485;                  // "Us&e RS-485"
  CheckBox directRS{false, false}; // "&Direct connection"
  bool scanVisible = true;
  bool doNotScan = false; // the main window's "Do &not scan COM ports"
  bool okEnabled() const { return okEnabled_; }
  // Why the dialog is shown again although a port was chosen (it is gone); empty otherwise.
  const std::string& notice() const { return notice_; }

  bool rs485Ticked() const override { return rs485.ticked; }

  // What ChoosePort needs to know of the device and the main window.
  struct Context {
    std::uint16_t deviceType = 0;
    const PresentFlags* present = nullptr;
    bool serviceMode = false;
    bool* manualProgramSelect = nullptr; // unticked when the dialog is cancelled
    bool* userStop = nullptr;            // raised when no port is chosen
  };
  // Shows the dialog unless a port is already chosen; true when one is chosen afterwards. A
  // port chosen here for an earlier run that is no longer there (its adapter unplugged) is
  // forgotten and the dialog shown, with the notice saying so; a port from the command line is
  // kept, and the run reports why it did not open.
  bool ChoosePort(UserInterface& ui, const Context& ctx);
  // Rescans the ports (each showing, and the Scan button) and keeps the selected entry.
  void FormShow();
  // Bok is enabled exactly when an enabled port entry is selected.
  void LXRSClick();
  // Selects entry i as a click would.
  void select(int i);

private:
  SerialPort& port_;
  bool okEnabled_ = false;
  std::string remembered_; // the port the dialog chose last
  std::string notice_;
};

} // namespace isp
