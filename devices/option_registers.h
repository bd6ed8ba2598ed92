#pragma once
// Option registers and read-out protection of the microcontrollers that have them: read over
// the boot loader link, checked against what the image expects, and in fix mode unprotected
// and written.
#include <cstdint>

#include "devices/context.h"

namespace isp {

enum class OptionResult : int {
  NoRegisters = 0, // the image format has none; nothing was done
  Right = 1,       // right (in fix mode: right or set)
  NeedUpdate = 2,  // check mode found protection or other values; no valid reply; stopped
  MustRestart = 3, // the device must restart before it can be unprotected
  Unprotected = 4, // protection cleared with a restart: enter the boot loader again
};

// Expected option values of the formats with a trailer.
struct TrailerOptions {
  std::uint32_t format;
  bool pairs;            // (value, complement) pairs; else seven plain values
  std::uint8_t compared; // pairs (or values) compared
};
inline constexpr TrailerOptions kTrailerOptions[] = {
    {0x1947, true, 5},  {0x2147, true, 5},  {0x8867, true, 7},
    {0x19CC7, true, 7}, {0x203E7, true, 7}, {0x21887, true, 7},
    {0x21047, true, 7}, {0x8447, false, 7}, {0x10847, false, 7},
};

// Unprotect-and-read rounds before a device that acknowledges but never changes ends the
// procedure with NeedUpdate: the Stop button is disabled while programming.
inline constexpr int kOptionRounds = 16;

OptionResult CheckOptionRegisters(DeviceContext& c, bool fix);

} // namespace isp
