/*
 * Builds the list from which expanders are chosen for updating and keeps the ticks while a front
 * end changes them. The constructor does the main work: it words each device found, decides
 * whether it can be chosen and sets the first tick by comparing version strings. It fills two
 * vectors in step, one for display and one with the facts behind it, so an index must mean the
 * same expander in both. all, none and tickOnly then change the ticks of enabled items, and ticked
 * and listing read the result.
 */
#include "ui/expander_choice.h"

#include <algorithm>

#include "package/catalogue.h"

namespace isp {
namespace {

// Both ends belong to the range. 0xFFFE lies outside it, so an address conflict is not taken for a
// device.
bool BusType(std::uint16_t code) { return code >= 193 && code <= 207; }

// The version after "v" of the package list's entry for this device name, if it has one.
bool ProgramVersion(const std::string& entry, const std::string& name, std::string& version) {
  const std::string prefix = name + " v";
  // The match must begin at the first character, and the " v" in the prefix keeps a name from
  // matching a longer one: "Expander EX-19" does not match "Expander EX-193 v1.02".
  if (entry.rfind(prefix, 0) != 0) return false;
  version = entry.substr(prefix.size(), 19);
  return true;
}

} // namespace

std::string NormalisedExpanderVersion(std::string_view body) {
  std::string s(body.substr(0, 19));
  if (s.size() >= 5 && s[4] == ' ') {
    // Fifteen characters hold "d.dd yyyy-mm-dd", and the four inserted next make 19, the length of
    // the long form. "1.02 2026-01-15 EXP" becomes "1.02.000 2026-01-15", so both forms compare
    // position by position.
    s.resize(std::min<std::size_t>(s.size(), 15));
    s.insert(4, ".000");
  }
  return s;
}

ExpanderChoice::ExpanderChoice(const std::vector<FoundExpander>& found,
                               const std::vector<std::string>& packageList,
                               const PresentFlags& programs, NameOf nameOf) {
  if (!nameOf) nameOf = [](std::uint16_t code) { return DeviceTypeName(code); };
  // Names padded to the longest one met so far; a longer one fills the list again, so that
  // every ")" lines up.
  std::size_t width = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i == 0) {
      items_.clear();
      facts_.clear();
    }
    const FoundExpander& e = found[i];
    std::string text = "0x" + HexText(e.address, 4).str() + " (";
    const bool enabled = BusType(e.code);
    Facts facts{e.code, {}, {}, false};
    if (enabled) {
      const std::string name = nameOf(e.code).str();
      facts.name = name;
      text += name;
      if (text.size() > width) {
        // The first name only sets the width, as no padded item stands in the list yet.
        const bool refill = width != 0;
        width = text.size();
        if (refill) {
          items_.clear();
          facts_.clear();
          // The loop's ++i wraps this round to 0 and the walk starts again. width is kept and
          // grows with each restart, so the restarts come to an end.
          i = static_cast<std::size_t>(-1);
          continue;
        }
      }
      text.resize(width, ' ');
      text += "): ";
      const std::string v = e.versionText.str();
      if (v.size() >= 2 && v[1] == 3) {
        facts.version = v.substr(2);
        text += " v" + facts.version;
      } else {
        text += " ???";
      }
    } else if (e.code == 0xFFFE) {
      text += "ADDRESS CONFLICT (MORE THAN ONE EXPANDER ON THIS ADDRESS)";
    } else {
      text += "UNKNOWN TYPE " + std::to_string(e.code) + ")";
    }
    const bool available = enabled && programs.test(e.code);
    bool tick = available;
    if (available) {
      const std::string name = nameOf(e.code).str();
      const std::string v = e.versionText.str();
      // The comparison below is by character: "1.03" is less than "1.10", and with equal numbers
      // the date decides. A missing version gives an empty string, which is greater than nothing,
      // so the item stays ticked.
      const std::string mine = NormalisedExpanderVersion(v.size() > 2 ? v.substr(2) : "");
      for (const std::string& entry : packageList) {
        std::string program;
        // The device holds a newer version than the packages: left alone unless chosen.
        if (ProgramVersion(entry, name, program) && mine > NormalisedExpanderVersion(program))
          tick = false;
      }
      // Kept apart from the tick, so listing can still say "newer" after the item has been ticked
      // and unticked again.
      facts.newer = !tick;
    }
    items_.push_back({text, e.address, available, tick});
    facts_.push_back(std::move(facts));
  }
}

void ExpanderChoice::all() {
  for (ChoiceItem& i : items_)
    if (i.enabled) i.checked = true;
}

void ExpanderChoice::none() {
  for (ChoiceItem& i : items_)
    if (i.enabled) i.checked = false;
}

void ExpanderChoice::tickOnly(const std::vector<int>& addresses) {
  for (ChoiceItem& i : items_)
    if (i.enabled)
      i.checked = std::find(addresses.begin(), addresses.end(), i.number) != addresses.end();
}

bool ExpanderChoice::anyEnabled() const {
  return std::any_of(items_.begin(), items_.end(), [](const ChoiceItem& i) { return i.enabled; });
}

std::vector<int> ExpanderChoice::ticked() const {
  std::vector<int> out;
  for (const ChoiceItem& i : items_)
    if (i.enabled && i.checked) out.push_back(i.number);
  return out;
}

std::vector<ExpanderListing> ExpanderChoice::listing() const {
  std::vector<ExpanderListing> out;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const ChoiceItem& item = items_[i];
    const Facts& f = facts_[i];
    std::string state, why;
    if (item.enabled && item.checked) {
      state = "ticked";
    } else if (item.enabled) {
      state = f.newer ? "newer" : "not ticked";
      if (f.newer) why = " (newer than the program here)";
    } else if (f.code == 0xFFFE) {
      state = "conflict";
    } else if (BusType(f.code)) {
      state = "no program";
      why = " (no program for it here)";
    } else {
      state = "unknown type";
    }
    const char mark = !item.enabled ? '-' : item.checked ? 'x' : ' ';
    // A version block pads its text with spaces; a line of the log ends without them.
    const auto trimmed = [](std::string t) {
      // For a text of spaces only, npos + 1 wraps to 0 and the whole text is erased.
      t.erase(t.find_last_not_of(' ') + 1);
      return t;
    };
    out.push_back({item.number, f.code, f.name, trimmed(f.version), state,
                   std::string("[") + mark + "] " + trimmed(item.text) + why});
  }
  return out;
}

int ExpanderChoice::dialogHeight() const {
  // Ten items give 136 + 160 - 64 = 232; from 32 items on the height stays at 584.
  const int n = std::min<int>(static_cast<int>(items_.size()), 32);
  return n > 4 ? 136 + 16 * n - 64 : 136;
}

int ExpanderChoice::listHeight() const {
  const int n = std::min<int>(static_cast<int>(items_.size()), 32);
  return n > 4 ? 68 + 16 * n - 64 : 68;
}

} // namespace isp
