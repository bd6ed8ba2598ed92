#pragma once
// Device type codes that share one rule of the run, named after the rule. Each reads like the
// list it stands for; a new device joins a rule by joining its row.
#include <initializer_list>

#include "package/classes.h"

namespace isp::typesets {

// Restarted into ISP mode by a power cycle whenever the run is fully automatic.
inline constexpr CodeRange kRestartInFullAuto[] = {{53, 55},   {79, 79},   {95, 95},
                                                   {99, 99},   {103, 103}, {129, 129},
                                                   {135, 135}, {137, 137}, {140, 140}};
// Cards on a bus that are reached by a card address (the card address dialog).
inline constexpr CodeRange kCardAddressed[] = {{14, 16}, {20, 20}, {59, 60}};
// Cards whose found address is shown with the entry status.
inline constexpr CodeRange kCardAddressShown[] = {{14, 16}, {20, 20}};
// Written without an erase: the device takes the image into a memory of its own.
inline constexpr CodeRange kNoErase[] = {{29, 30}, {37, 37}, {42, 42}, {137, 137}};
// Not restarted by the tool during the follow-up pass: they restart by themselves.
inline constexpr CodeRange kSelfRestartInFollowUp[] = {
    {102, 102}, {116, 116}, {119, 125}, {136, 136}, {150, 150}};
// USB devices that leave the bus after an update and come back by themselves: the follow-up
// pass waits for their return.
inline constexpr CodeRange kReattachAfterUpdate[] = {
    {105, 105}, {131, 131}, {144, 144}, {154, 154}};
// Given 200 ms after the restart before the line is used again.
inline constexpr CodeRange kSettleAfterRestart[] = {{21, 23}, {52, 52}};
// The success line waits until the serial number has been handled.
inline constexpr CodeRange kDelayedSuccess[] = {{28, 28}, {118, 118}, {134, 134}, {151, 151}};
// Expanders on the RS-485 bus: their summary replaces the success line.
inline constexpr CodeRange kExpander[] = {{193, 207}};
// Offered a restore of their default settings after an update (from version x.09 on).
inline constexpr CodeRange kDefaultSettingsOffered[] = {{12, 12}, {25, 25}, {27, 27}, {29, 30},
                                                        {33, 34}, {36, 42}, {61, 61}};

// For the few rules that name a short list or range once, inline at their use.
inline bool In(std::uint32_t v, std::initializer_list<std::uint32_t> set) {
  for (std::uint32_t x : set)
    if (x == v) return true;
  return false;
}
inline bool InRange(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) {
  return v >= lo && v <= hi;
}

inline bool Is(std::span<const CodeRange> set, std::uint32_t code) {
  return code <= 0xFFFFu && CodeClass{"", set, {}}.contains(static_cast<std::uint16_t>(code));
}

} // namespace isp::typesets
