// Expanders on the RS-485 bus: the search and the choice before the first device cycle, the
// walk over the ticked addresses (one device cycle each), the header line of each and the
// summary after the last.
#include "run/programming.h"

#include <algorithm>

#include "devices/expanders.h"
#include "link/link.h"
#include "package/catalogue.h"
#include "ui/status_panel.h"

namespace isp {

bool Programmer::expanderFamily() const {
  const std::uint16_t f = family();
  return f >= 193 && f <= 207;
}

bool Programmer::severalExpanders() const {
  return expanderChoice_ && expanderChoice_->ticked().size() > 1;
}

bool Programmer::chooseExpanders() {
  RunState& s = c_.state;
  expanders_ = NewExpanderTable();
  expanderChoice_.reset();
  walkAddress_ = -1;
  if (!FindExpanders(dev_, expanders_, s.questionCounters[kAskNoExpander])) {
    if (s.userStop && s.end != RunEnd::Stopped) s.end = RunEnd::Silent; // nobody answered
    return false;
  }
  std::vector<FoundExpander> found;
  for (std::uint16_t a = 0; a < kBusAddresses; ++a) {
    s.expanderResults[a] = {expanders_[a].code, 0};
    if (expanders_[a].code != kExpanderNobody)
      found.push_back({a, expanders_[a].code, expanders_[a].versionText});
  }
  ExpanderChoice choice(found, c_.images.packageList, c_.images.present);
  c_.platform.ui.expandersFound(choice.listing());
  // Until something is ticked, unless nothing can be; asked again only of a person, since
  // anyone else would give the same answer forever.
  for (;;) {
    const auto answer = c_.platform.ui.chooseMany(std::string(kExpanderCaption), choice.items());
    if (!answer) {
      c_.link.setStopFlag(true);
      s.end = RunEnd::Stopped;
      return false;
    }
    choice.tickOnly(*answer);
    if (!choice.ticked().empty() || !choice.anyEnabled() || !c_.platform.ui.canAsk()) break;
  }
  if (choice.ticked().empty()) {
    // Every expander is newer than the programs here, has none, or could not be identified:
    // the list above says which.
    c_.panel.LXadd("No expander to update");
    c_.panel.LXstatus("ERROR", 4, kAttrBoldRed);
    setResult(4);
    s.end = RunEnd::NothingToUpdate;
    if (s.fullAutoMode) endProgramAfterRun_ = true;
    return false;
  }
  expanderChoice_ = std::move(choice);
  return true;
}

bool Programmer::nextExpander() {
  RunState& s = c_.state;
  if (s.expanderIndex > 1023) {
    if (!chooseExpanders()) return false;
    s.expanderIndex = 0;
  }
  const std::vector<int> ticked = expanderChoice_->ticked();
  const auto next = std::find_if(ticked.begin(), ticked.end(),
                                 [&](int a) { return a >= static_cast<int>(s.expanderIndex); });
  if (next == ticked.end()) {
    s.expanderIndex = 1023;
    return false;
  }
  s.expanderIndex = static_cast<std::uint16_t>(*next);
  c_.link.setBusAddress(s.expanderIndex);
  // Each expander is a device of its own: its own attempts, its own outcome. An option
  // register outcome that sends it back to its entry is still the same expander, whose
  // attempts go on counting towards their cap.
  if (walkAddress_ != *next) {
    walkAddress_ = *next;
    attempts_ = 0;
    s.written = false;
  }
  return true;
}

void Programmer::expanderHeader() {
  const std::uint16_t address = c_.link.busAddress();
  const std::uint16_t code = address < kBusAddresses ? c_.state.expanderResults[address].typeCode
                                                     : static_cast<std::uint16_t>(0);
  std::string header = "0x" + HexText(address, 4).str() + ": " + DeviceTypeName(code).str();
  const auto width = static_cast<std::size_t>(std::max(c_.panel.columns(), 0));
  if (header.size() < width) header.resize(width, ' ');
  c_.panel.LXadd("");
  c_.panel.LXstatus(header, 0, kAttrBold);
}

void Programmer::expanderSummary() {
  RunState& s = c_.state;
  std::string errors, updates;
  if (expanderChoice_) {
    for (const int address : expanderChoice_->ticked()) {
      const ExpanderResult& r = s.expanderResults[static_cast<std::size_t>(address)];
      const char* word = r.result == 5   ? "the same"
                         : r.result == 6 ? "updated"
                                         : "error, not updated";
      const std::string line = "0x" + HexText(static_cast<std::uint32_t>(address), 4).str() + ": " +
                               DeviceTypeName(r.typeCode).str() + " - " + word + "\r\n";
      (r.result == 5 || r.result == 6 ? updates : errors) += line;
    }
  }
  if (!errors.empty()) c_.platform.ui.messageBox(errors, BoxKind::Error, kOk);
  if (!updates.empty()) c_.platform.ui.messageBox(updates, BoxKind::Information, kOk);
  // The walk is the whole run: full-auto ends after it, whatever it gave.
  if (s.fullAutoMode) endProgramAfterRun_ = true;
  if (!errors.empty() || updates.empty()) {
    setResult(4);
    // The boxes say what failed; the last expander's own outcome is not the run's.
    if (s.end != RunEnd::Stopped) s.end = RunEnd::None;
  } else {
    setResultWithRegion(6);
  }
}

} // namespace isp
