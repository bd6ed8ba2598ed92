#pragma once
// The expander dialog as a model, without a toolkit: one item per expander found, in
// increasing bus address order, its number the bus address. Identified expanders are
// enabled and ticked unless the device already holds a newer version than the packages
// carry; conflicts and unknown types are shown disabled. The terminal prompt and the window
// draw it and hand back the ticks.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "package/classes.h"
#include "package/ispstd.h"
#include "platform/ui.h"

namespace isp {

inline constexpr std::string_view kExpanderCaption = "Choose expanders to update";

// What the bus search found at one address.
struct FoundExpander {
  std::uint16_t address = 0;
  std::uint16_t code = 0; // device type code, 0xFFFE for an address conflict
  Text versionText;       // empty when the expander reported none
};

// A version body (from its first character, as "1.02 2020-01-01 ...") as it is compared: at
// most 19 characters, and "d.dd yyyy-mm-dd" written as "d.dd.000 yyyy-mm-dd".
std::string NormalisedExpanderVersion(std::string_view body);

class ExpanderChoice {
public:
  using NameOf = std::function<Text(std::uint16_t code)>;

  // found in increasing address order; packageList: the texts of the package list ("Expander
  // EX-193 v1.02.000 2020-01-01 ..."); programs: the codes the packages hold a program for (an
  // expander without one cannot be chosen); nameOf: the catalogue's device name by default.
  ExpanderChoice(const std::vector<FoundExpander>& found,
                 const std::vector<std::string>& packageList, const PresentFlags& programs,
                 NameOf nameOf = {});

  const std::vector<ChoiceItem>& items() const { return items_; }
  // "&All" and "&None": disabled items keep their state.
  void all();
  void none();
  // Takes the front end's answer: the addresses ticked.
  void tickOnly(const std::vector<int>& addresses);
  bool anyEnabled() const;
  // The addresses of the ticked enabled items, in list order.
  std::vector<int> ticked() const;
  // Window sizes in pixels: 136 and 68, growing by 16 per item beyond the fourth (32 at most).
  int dialogHeight() const;
  int listHeight() const;
  // Every item with its state as ticked now, for the logs.
  std::vector<ExpanderListing> listing() const;

private:
  struct Facts {
    std::uint16_t code = 0;
    std::string name;    // of a bus type
    std::string version; // shown after " v"; empty for " ???"
    bool newer = false;  // left unticked: newer than the program here
  };
  std::vector<ChoiceItem> items_;
  std::vector<Facts> facts_; // beside items_
};

} // namespace isp
