#include "cli/port_prompt.h"

#include "cli/port_listing.h"
#include "cli/terminal_panel.h"
#include "link/serial_port.h"
#include "run/port_dialog.h"

namespace isp::cli {

namespace {

// A blank line becomes empty: the first erase removes it whole, and in the second npos + 1 wraps
// to 0, which is valid on an empty string.
std::string Trim(std::string s) {
  s.erase(0, s.find_first_not_of(" \t\r"));
  s.erase(s.find_last_not_of(" \t\r") + 1);
  return s;
}

// A whole decimal number of at most three digits; -1 otherwise.
int SmallNumber(const std::string& s) {
  if (s.empty() || s.size() > 3) return -1;
  int n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return -1;
    n = n * 10 + (ch - '0');
  }
  return n;
}

// The COM number of a port name ("COM5": 5); -1 for a name without one.
int ComNumber(const std::string& name) {
  // The length check also guards name[3] below.
  if (name.size() < 4 || name.compare(0, 3, "COM") != 0) return -1;
  const int n = SmallNumber(name.substr(3));
  // Rejects COM0 and leading zeros, so "COM05" is not taken for COM5.
  return n >= 1 && name[3] != '0' ? n : -1;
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
  // The dialog's entry of a port name; 0 when the dialog does not hold it.
  const auto entryOf = [&](const std::string& name) {
    for (int i = 1; i <= port.portCount(); ++i)
      if (port.portName(i).str() == name) return i;
    return 0;
  };
  for (;;) {
    // The listing of isp --ports: the device of each port, why one does not open, the aliases
    // whose device is gone; the dialog's own entries without it.
    std::vector<PortReport> shown;
    std::string problem;
    if (serial_ != nullptr) {
      shown = SurveyPorts(*serial_, problem);
    } else {
      for (int i = 1; i <= port.portCount(); ++i)
        shown.push_back({port.portName(i).str(), port.portName(i).str(),
                         usable(i) ? std::string() : std::string("it is in use or gone")});
    }
    out_ << "Choose port\n";
    if (!problem.empty()) out_ << printable(problem) << "\n";
    // A COMn port is typed as n, as a production script names it; any other as #entry.
    const int marked = usable(port.selectedEntry()) ? port.selectedEntry() : 0;
    for (std::size_t k = 0; k < shown.size(); ++k) {
      const PortReport& r = shown[k];
      const int com = ComNumber(r.name);
      const int entry = entryOf(r.name);
      out_ << "  " << (com > 0 ? std::to_string(com) : "#" + std::to_string(k + 1)) << ") "
           << printable(r.name) << (r.device != r.name ? "  " + printable(r.device) : "")
           << (r.why.empty() ? "" : "  (does not open: " + printable(r.why) + ")")
           << (entry != 0 && entry == marked ? "  *" : "") << "\n";
    }
    if (shown.empty()) out_ << "  (no serial ports)\n";
    std::string offer;
    for (const auto& o : options)
      if (o.box->visible)
        offer += std::string(offer.empty() ? "" : ", ") + o.key + " " + o.name + " [" +
                 (o.box->ticked ? "on" : "off") + "]";
    if (!offer.empty()) out_ << "Options: " << offer << "\n";
    out_ << "Port number (5 for COM5, #n for the others, or a device path)"
         << (offer.empty() ? "" : ", option letter") << ", a to rescan, "
         << (marked != 0 ? "Enter for the marked port (*), " : "") << "c to cancel: " << std::flush;
    std::string line;
    if (!std::getline(in_, line)) {
      out_ << "\n";
      return false;
    }
    line = Trim(line);
    if (line == "c" || line == "C") return false;
    if (line.empty()) {
      if (marked != 0) return true;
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
    // A device path, as the command line takes it; the run's open says why it does not open.
    if (line[0] == '/') {
      if (port.PortExists(Text(line))) {
        port.selectEntry(0);
        port.setChosenPort(Text(line));
        return true;
      }
      out_ << "There is no device " << printable(line) << ".\n";
      continue;
    }
    const PortReport* picked = nullptr;
    if (line[0] == '#') {
      const int k = SmallNumber(line.substr(1));
      if (k >= 1 && static_cast<std::size_t>(k) <= shown.size())
        picked = &shown[static_cast<std::size_t>(k - 1)];
    } else if (const int com = SmallNumber(line); com >= 1) {
      for (const auto& r : shown)
        if (ComNumber(r.name) == com) picked = &r;
    }
    if (picked == nullptr) {
      out_ << "No port " << printable(line) << " in the list.\n";
      continue;
    }
    if (!picked->why.empty()) {
      out_ << printable(picked->name) << " does not open: " << printable(picked->why) << "\n";
      continue;
    }
    if (const int entry = entryOf(picked->name); usable(entry)) {
      dialog.select(entry);
      return true;
    }
    out_ << printable(picked->name) << " does not open now; a to rescan\n";
  }
}

} // namespace isp::cli
