#pragma once
// What a simulated device is: its type code, memory, boot loader, wiring and faults.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "package/device_values.h"
#include "tools/devsim/faults.h"
#include "tools/devsim/profiles.h"

namespace isp::devsim {

enum class IdLayout : std::uint8_t { LowerV, W, Y, V, Old };

struct DeviceConfig {
  std::uint16_t type = 0;
  std::uint32_t format = 0x73C0;     // image length of the device's memory layout
  std::string loaderVersion = "500"; // three digits
  std::optional<IdLayout> idLayout;  // nothing: the type's own (W for 100, V for expanders, Y)
  std::uint16_t reportedCode = 0;    // 0: the type code
  std::array<std::uint8_t, 8> region{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::vector<std::uint8_t> memory; // image layout; empty = blank (all 0xFF)
  // Firmware the device may be given, whole images. The run writes only the program blocks, so
  // a firmware that starts knows its own version block, option values and block table from
  // here: the image whose program it holds lends its other bytes (see Engine::firmwareStarts).
  std::vector<std::vector<std::uint8_t>> knownImages;
  int language = -1;                   // >= 0 replaces the language byte of the version block
  std::uint32_t serialNumber = 104729; // kept by the devices with a serial number service
  std::uint32_t serialCheck = 0x5EC0A11Du;
  std::uint8_t cardAddress = 3;     // bus cards
  std::uint16_t busAddress = 0x012; // RS-485 expanders, 0..1023
  // An expander whose application takes the wake byte 0xA4 only in the first seconds after a
  // restart (0xF4), not while it runs: the tool finds it late.
  bool lateWake = false;
  // Wired without the line framing of its type: 94, 95 and 129 on a direct connection, 199
  // alone (no RS-485).
  bool plainLine = false;
  std::string messageKey{values::kDefaultMessageKey}; // of the encrypted entry exchange
  std::optional<EntryProfile> profile;                // replaces ProfileFor(type)
  bool startInBootLoader = false; // else the application runs (blank devices: boot loader)
  // Option registers.
  bool protectedMemory = false;          // read-out protection set
  std::vector<std::uint8_t> optionBytes; // empty: the values the memory's trailer asks for
  Faults faults;
  // Type 40: the firmware its cellular module holds (image format 0x8000); empty: none, the
  // device's own boot loader (loaderVersion) is in charge.
  std::vector<std::uint8_t> cellModule;
  // A USB device that restarts on its switch frame without answering "ISP-Ready" first (a
  // network module's firmware that goes at once).
  bool quietSwitch = false;
  // A USB bridge (105) with the module it serves (100) behind it: at most one entry.
  std::vector<DeviceConfig> behind;
};

} // namespace isp::devsim
