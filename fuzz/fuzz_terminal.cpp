// What a person types at the terminal front end: answers to message boxes, choice lists, input
// boxes and the port dialog, on an input of any bytes.
//   byte 0: the device type the port dialog is for; then the typed lines.
// Every question reads its own lines; the port dialog reads them from a stream of its own.
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "cli/port_prompt.h"
#include "cli/terminal_ui.h"
#include "fuzz/fuzz_input.h"
#include "link/fake_serial.h"
#include "link/serial_port.h"
#include "run/port_dialog.h"
#include "testsupport/virtual.h"

namespace {

// What the prompts print is not checked, and keeping it would grow a string by tens of kilobytes
// an input: the formatting still runs, the characters go nowhere.
class Discard : public std::streambuf {
protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace isp;
  fuzz::Input in(data, size);
  const std::uint8_t type = in.byte();
  const std::string text(in.rest());
  std::istringstream typed{text};
  std::istringstream portTyped{text};
  Discard discard;
  std::ostream shown{&discard};
  cli::TerminalUi terminal(typed, shown, true);
  cli::PortPromptUi ui(terminal, portTyped, shown, nullptr);

  const std::vector<ChoiceItem> items = {
      {"Zeta", 7, true, false}, {"alpha", 3, false, true}, {"Mid", 12, true, true}};
  const auto listed = [&items](int n) {
    return std::any_of(items.begin(), items.end(),
                       [n](const ChoiceItem& i) { return i.number == n && i.enabled; });
  };

  test::FakeSerialSystem serial;
  serial.ports = {"COM3", "COM1", "ttyUSB0"};
  serial.unopenable = {"ttyUSB0"};
  test::VirtualClock clock;
  test::VirtualEventLoop events{clock};
  SerialPort port{serial, clock, events};
  PortDialog dialog{port};

  // Until the input runs out; every question reads at least one line or ends the input.
  for (int round = 0; round < 64 && terminal.interactive(); ++round) {
    (void)ui.messageBox("Continue?", BoxKind::Confirmation, kYes | kNo | kYesToAll);
    if (const auto one = ui.chooseOne("Choose", "info", items, round % 2 == 0, 2)) {
      if (!listed(*one)) __builtin_trap();
    }
    if (const auto many = ui.chooseMany("Tick", items)) {
      for (const int n : *many)
        if (!listed(n)) __builtin_trap();
    }
    (void)ui.inputBox("Serial number", "Number", "12");
    port.setChosenPort("");
    bool userStop = false;
    PortDialog::Context c;
    c.deviceType = type;
    c.userStop = &userStop;
    if (dialog.ChoosePort(ui, c) && port.chosenPort() == "ttyUSB0") __builtin_trap();
  }
  return 0;
}
