#pragma once
// How each device type is reached: where its application firmware listens, how it is switched
// into its boot loader, how that greets, how bytes travel on its line and what the device does
// once it has been updated. ProfileFor reads the table in profiles.cpp.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/devsim/line_peer.h"

namespace isp::devsim {

// How the application firmware is switched into the boot loader.
enum class EntryKind : std::uint8_t {
  None,          // power cycle only
  Plain,         // entry (or switch) string alone
  WordLE,        // entry string, speed word low byte first
  SpeedWord,     // entry string and a speed word chosen by the line speed (low byte first)
  SpeedByte,     // entry string and one speed byte; the boot loader answers at bootBaud
  SpeedTable,    // entry string and a speed word, high byte first
  BusCard,       // address byte and command on a shared 4800 baud even-parity bus
  EntryAnnounce, // entry string, then the boot loader announces and takes a key
  Challenge,     // the application offers a challenge; the right answer starts the boot loader
  Hello,         // an opening string and its reply, then a checked entry string
  Service,       // the user runs service functions on the device (serviceEntry)
  Encrypted,     // an encrypted entry request, a token answered, the token echoed
};

// How the boot loader greets the tool once started.
enum class Greeting : std::uint8_t {
  Prompt,   // "?"
  Announce, // "????????", key request, confirmation, then "?"
  Pattern,  // "?", a fixed 16-byte block, then "?"
  Silent,   // nothing: bus expanders wait to be asked
  Ready,    // its ready text, repeated until the tool speaks (no start command needed)
};

// How bytes travel on the device's line.
enum class Framing : std::uint8_t {
  Plain,    // as they are
  AsciiHex, // hexadecimal text frames both ways
  Envelope, // envelopes from the tool, answers as they are
  Bus,      // addressed bus frames both ways
  Usb,      // whole messages in HID reports (SimHidSystem)
};

// What a device that finishes its update by itself does once it is done.
enum class AfterUpdate : std::uint8_t {
  None,     // restarts into its application at once
  Question, // "?" at 19200 from its boot loader
  Run,      // "run", then its application
  Ready,    // "rdy", then its boot loader announces as after a power cycle
  Reattach, // a USB device leaves the bus and comes back
  Install,  // a USB device leaves the bus at the restart and comes back in its loader
};

struct EntryProfile {
  EntryKind kind = EntryKind::None;
  LineSetting app{9600, Parity::None}; // where the application firmware listens
  std::string entry{};                 // entry string (or bus command)
  std::string answer{};                // bus card answer
  std::string altEntry{}, altAnswer{}; // bus card alternates
  // A second entry string the application also takes, at its own speed (135, 140).
  std::string secondEntry{};
  LineSetting secondApp{0, Parity::None};
  std::vector<std::uint16_t> words{};   // accepted speed words
  std::uint32_t bootBaud = 0;           // boot loader speed after entry; 0 = the entry speed
  std::uint32_t restartBaud = 19200;    // boot loader speed after power on
  Greeting greeting = Greeting::Prompt; // after entry
  std::uint32_t promptDelayMs = 150;    // from the entry to the greeting
  Greeting powerOnGreeting = Greeting::Prompt;
  bool rawEntry = false;              // the entry string comes outside the line framing
  bool reenumerates = false;          // a USB serial device: its port goes away and comes back
  bool memoryWrite = false;           // writes replace a block's bytes (no erase needed)
  bool challengeAfterService = false; // the challenge comes once service function 09 ran
  std::uint32_t serialBaud = 0;       // the application's serial number service (0: none)
  AfterUpdate afterUpdate = AfterUpdate::None;
  std::uint32_t afterUpdateBaud = 115200;
  std::uint32_t serviceBaud = 0; // boot loader speed after the service functions
};

// The profile our device of this type code uses; kind None for types without one here.
EntryProfile ProfileFor(std::uint16_t type);
// The types the simulator plays: those with a profile here, and the USB HID devices.
const std::vector<std::uint16_t>& SimulatedTypes();
bool IsSimulated(std::uint16_t type);
// The simulated types as ranges: "1-37, 40-105, ...".
std::string SimulatedTypesText();
// Type 199 wired alone, without the RS-485 bus.
EntryProfile LoneExpanderProfile();

// The line of a device of this type; plainLine: wired without its framing (94, 95 and 129 on
// a direct connection, 199 alone).
Framing FramingFor(std::uint16_t type, bool plainLine);
// The devices that sit on USB as HID devices.
inline constexpr std::uint16_t kUsbHidTypes[] = {100, 105, 131, 138, 141, 142, 144, 154, 159, 262};
bool IsUsbHidType(std::uint16_t type);
// The bus expanders.
inline bool IsExpanderType(std::uint16_t type) { return type >= 193 && type <= 207; }

} // namespace isp::devsim
