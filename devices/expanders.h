#pragma once
// Expanders on an RS-485 bus: the address search, the wake-up into their boot loaders, their
// identification and version blocks. The bus framing of the link carries every frame; the bus
// address says who is meant (1024: everybody).
#include <cstdint>
#include <vector>

#include "devices/context.h"
#include "package/ispstd.h"

namespace isp {

inline constexpr std::uint16_t kBusAddresses = 1024;
inline constexpr std::uint16_t kBusEverybody = 1024; // outside the address range
// Device codes of the table besides the type codes the expanders report.
inline constexpr std::uint16_t kExpanderNobody = 0;
inline constexpr std::uint16_t kExpanderUnidentified = 0xFFFF;
inline constexpr std::uint16_t kExpanderConflict = 0xFFFE;
// Query codes of the two scans.
inline constexpr std::uint8_t kFirstScan = 253;
inline constexpr std::uint8_t kSecondScan = 254;

struct ExpanderEntry {
  std::uint16_t code = kExpanderNobody;
  Text versionText; // empty until the expander reported its version block
  std::uint8_t language = 255;
  std::uint32_t result = 0;
};

// One entry per bus address.
using ExpanderTable = std::vector<ExpanderEntry>;
inline ExpanderTable NewExpanderTable() { return ExpanderTable(kBusAddresses); }

// The address search: every address whose expander answered keeps kExpanderUnidentified, the
// others get kExpanderNobody. Ends early on the stop flag.
void ScanBus(DeviceContext& c, const Text& title, ExpanderTable& table, std::uint8_t queryCode);

// The identification answer of the expander at the bus address: nine "Y" queries at most, three
// equal valid answers in a row wanted. The reported device code, or kExpanderConflict when the
// answers did not agree (several expanders at one address). heard: whether any byte came back at
// all. Check the stop flag after it.
std::uint16_t IdentifyExpander(DeviceContext& c, bool* heard = nullptr);

// The 64-byte version block of the expander at the bus address into the entry ("W", three
// tries); false when none came. Check the stop flag after it.
bool ReadExpanderVersion(DeviceContext& c, ExpanderEntry& entry);

// Both scans with the wake-up in between, the late answerers, and the identification and
// version of each expander found; table is the expander table (the second scan's). False when
// the stop flag ended it or no expander was found (the stop and user-stop flags then set).
bool FindExpanders(DeviceContext& c, ExpanderTable& table, int& noExpanderCounter);

} // namespace isp
