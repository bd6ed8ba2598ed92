#include "cli/port_prompt.h"

#include "cli/terminal_panel.h"
#include "link/serial_port.h"
#include "run/port_dialog.h"

namespace isp::cli {

namespace {

std::string Caption(const std::string& c) {
  std::string s;
  for (char ch : c)
    if (ch != '&') s += ch;
  return s;
}

std::string Trim(std::string s) {
  s.erase(0, s.find_first_not_of(" \t\r"));
  s.erase(s.find_last_not_of(" \t\r") + 1);
  return s;
}

} // namespace

bool PortPromptUi::showPortDialog(PortDialog& dialog) {
  if (panel_) panel_->interrupt();
  SerialPort& port = dialog.port();
  const auto& entries = port.entries();
  const auto usable = [&](int i) {
    return i >= 1 && i <= port.portCount() && entries[static_cast<std::size_t>(i)].enabled;
  };
  if (!base_.interactive()) {
    const int sel = port.selectedEntry();
    if (usable(sel)) {
      out_ << "(no terminal: port " << printable(port.portName(sel).str()) << " taken)\n";
      return true;
    }
    out_ << "(no terminal: port choice cancelled; give the port number on the command line)\n"
         << std::flush;
    return false;
  }
  struct Option {
    CheckBox* box;
    char key;
    const char* name;
  };
  Option options[] = {{&dialog.slow, 's', "slow mode"},
                      {&dialog.restart, 'r', "restart"},
                      {&dialog.rs485, 'e', "use RS-485"},
                      {&dialog.directRS, 'd', "direct connection"}};
  for (;;) {
    out_ << "Choose port\n";
    for (int i = 1; i <= port.portCount(); ++i)
      out_ << "  " << i << ") " << printable(Caption(entries[static_cast<std::size_t>(i)].caption))
           << (usable(i) ? "" : "  (does not open)") << (i == port.selectedEntry() ? "  *" : "")
           << "\n";
    if (port.portCount() == 0) out_ << "  (no serial ports)\n";
    std::string offer;
    for (const auto& o : options)
      if (o.box->visible)
        offer += std::string(offer.empty() ? "" : ", ") + o.key + " " + o.name + " [" +
                 (o.box->ticked ? "on" : "off") + "]";
    if (!offer.empty()) out_ << "Options: " << offer << "\n";
    out_ << "Port number" << (offer.empty() ? "" : ", option letter") << ", a to rescan, Enter "
         << "for the marked port, c to cancel: " << std::flush;
    std::string line;
    if (!std::getline(in_, line)) {
      out_ << "\n";
      return false;
    }
    line = Trim(line);
    if (line == "c" || line == "C") return false;
    if (line.empty()) {
      if (usable(port.selectedEntry())) return true;
      continue;
    }
    if (line == "a" || line == "A") {
      dialog.FormShow();
      continue;
    }
    bool toggled = false;
    for (auto& o : options)
      if (o.box->visible && line.size() == 1 && (line[0] == o.key || line[0] == o.key - 32)) {
        o.box->ticked = !o.box->ticked;
        toggled = true;
      }
    if (toggled) continue;
    // At most three digits: the list never has more than 255 entries.
    int n = 0;
    bool digits = !line.empty() && line.size() <= 3;
    for (char ch : line)
      if (ch < '0' || ch > '9') digits = false;
    if (digits)
      for (char ch : line)
        n = n * 10 + (ch - '0');
    if (digits && usable(n)) {
      dialog.select(n);
      return true;
    }
    out_ << "No such port.\n";
  }
}

} // namespace isp::cli
