#pragma once
// The boot loader link operations every procedure and the run share: the key exchange,
// confirmed commands with resends and the retry question, the timing word, draining the line,
// the wake-up preamble and the identification query.
#include <cstdint>

#include "devices/context.h"
#include "package/ispstd.h"

namespace isp {

enum class FormatGroup : std::uint8_t { None, A, B, C, D, E };

struct FormatGroupEntry {
  std::uint32_t format;
  FormatGroup group;
};
inline constexpr FormatGroupEntry kFormatGroups[] = {
    {0x73C0, FormatGroup::A},   {0xD6C0, FormatGroup::A},   {0xE740, FormatGroup::A},
    {0xF7C0, FormatGroup::A},   {0x1CE40, FormatGroup::A},  {0x1D680, FormatGroup::A},
    {0x1E000, FormatGroup::A},  {0x3DE40, FormatGroup::A},  {0xBF184, FormatGroup::A},
    {0x3FF40, FormatGroup::A},  {0x3FFC4, FormatGroup::A},  {0x81F40, FormatGroup::A},
    {0x100CC0, FormatGroup::A}, {0x103E40, FormatGroup::A}, {0x104EC0, FormatGroup::A},
    {0x20BE40, FormatGroup::B}, {0x1354B0, FormatGroup::B}, {0x1947, FormatGroup::C},
    {0x2147, FormatGroup::C},   {0x8867, FormatGroup::C},   {0x19CC7, FormatGroup::C},
    {0x203E7, FormatGroup::C},  {0x21887, FormatGroup::C},  {0x8447, FormatGroup::C},
    {0x10847, FormatGroup::C},  {0x21047, FormatGroup::C},  {0x80000, FormatGroup::D},
    {0xE000, FormatGroup::E},   {0x7000, FormatGroup::E},
};
FormatGroup GroupOf(std::uint32_t format);

// Time limits of a confirmed command by format group, in ms.
struct ConfirmLimit {
  FormatGroup group;
  std::uint32_t longMs;
  std::uint32_t shortMs;
};
inline constexpr ConfirmLimit kConfirmLimits[] = {
    {FormatGroup::A, 20000, 1200}, {FormatGroup::B, 30000, 1200}, {FormatGroup::C, 10000, 1200},
    {FormatGroup::D, 60000, 1200}, {FormatGroup::E, 60000, 3000}, {FormatGroup::None, 1200, 1200},
};
std::uint32_t ConfirmLimitMs(std::uint32_t format, bool isLong);

enum class KeyResult : std::uint8_t {
  Accepted,    // the boot loader answered "+"
  NotAccepted, // four attempts without "+"; scrambling is on anyway
  NoKey,       // the device takes no key (scrambling stays off)
  Stopped,
};
KeyResult ExchangeLinkKey(DeviceContext& c);

enum class Confirmed : std::uint8_t {
  Acknowledged, // "+" came
  Refused,      // the user answered No to the retry question: stop and user-stop are set
  Stopped,      // the stop flag ended it
};
Confirmed SendConfirmed(DeviceContext& c, const Text& command, bool isLong = false);

// Nothing for format groups A to D; "Z" 0x08 for group E; else 0x8A and 65536 - value.
Confirmed SendTimingWord(DeviceContext& c, std::uint16_t value);
// Waits until the line has been quiet for about 800 ms, then resets the receive state.
void DrainLine(DeviceContext& c);
void SendWakePreamble(DeviceContext& c);

struct LoaderId {
  bool accepted = false;
  Text answer;            // the stored answer
  std::uint16_t code = 0; // reported device code; 0 for "v" and the old answer
};
enum class IdState : std::uint8_t { Incomplete, Valid, Invalid };
// Classifies a received identification buffer and normalises a valid one in place (the old
// answer's "-", the "V" answer's zeroed value, a "W" answer cut for plain USB devices).
IdState ClassifyLoaderAnswer(Text& buffer, std::uint16_t type);
// attempts or streak 0 use 9 and 3. Sets run.substitutedCode when 156 was replaced by 131.
LoaderId QueryLoaderId(DeviceContext& c, std::uint8_t attempts = 9, std::uint8_t streak = 3);

} // namespace isp
