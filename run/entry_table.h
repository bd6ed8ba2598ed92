#pragma once
// How each device family is brought into ISP mode: one row per family, a short script of
// steps that reads like the family's row in the entry table. A family that needs a shared
// procedure names it as one step; families with loops of their own have one step each.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace isp {

enum class EntryWhen : std::uint8_t { Always, Normal, Restart };

enum class EntryOp : std::uint8_t {
  Open,            // a = divisor (115200 / a), b = 1 for even parity
  Discard,         // discard input for a ms
  DiscardOne,      // read and drop at most one waiting byte
  Pause,           // wait a ms, processing events
  Wake,            // the wake-up preamble
  SendEntryWord,   // the type's entry string, then the speed word a, low byte first; b = pause
                   // in ms before the last byte
  SendEntry,       // the type's entry string alone
  SendEntryTyped,  // the 15-byte entry string, the type code's low byte, then word a
  SendBytewise,    // the entry string and word a one byte at a time, b ms before each
  SendText,        // the row's text
  SendBootFrame,   // the type's boot string as a command frame
  FfBurst,         // a times: discard input for b ms, then send 0xFF
  AddLine,         // the row's text as a status line
  Countdown,       // load the countdown with a ms
  Wait,            // standard wait for the prompt, limit a ms (0 none)
  SoftWait,        // wait for the prompt, giving up without the stop flag; limit a ms
  WaitShowingLast, // standard wait, limit a ms, then the line "recd = " + the last byte read
  // Shared procedures.
  SpeedWord, // a = 1 for the speed-byte variant
  BusCard,
  FixedWord,
  SpeedTable,
  Announce,      // the announcing boot loaders, with the entry string the plan names
  AfterOwnEntry, // the announcement call that follows the run's own entry exchange
  // Families with loops of their own.
  HalvingSpeed, // 3, 8: from divisor 6 down to 96 until a prompt
  ThreeStrings, // 19, 56, 104: up to three entry strings
  SpeedCycle,   // 254, 255: six tries over three speeds
  Hello,        // 7: opening string, its reply, then the checked entry string
  SixTries,     // 135, 140: two entry strings at two speeds, six tries
  Encrypted,    // 146 to 148, 152, 153: the encrypted entry exchange; ends the script unless
                // the device handed back its token
  Reenumerate,  // USB serial devices: wait for the port to leave and come back
  WakeUp,       // keypads and bus devices: the wake-up block
  NextExpander, // expanders: the bus search and choice first, then the next ticked address
  // USB HID devices.
  UsbStart,   // 100: the start frame and the identification query, three times
  UsbSwitch,  // 105, 141, 142, 262: the query, else the switch frame and the device's return
  UsbNetwork, // 131, 144, 154: the greeting or the switch frame, then the boot string rounds
};

struct EntryStep {
  EntryWhen when;
  EntryOp op;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::string_view text = {};
};

struct EntryRow {
  std::span<const std::uint16_t> families;
  std::span<const EntryStep> steps;
};

// The script of a family; an empty script means no entry action.
std::span<const EntryStep> EntryScript(std::uint16_t family);
// The family is in the table (a row may have no steps: no entry action).
bool HasEntryRow(std::uint16_t family);

// The line the run adds before the entry (none when empty), and the second line.
struct IspPrompt {
  std::string_view first;
  std::string_view second;
};
IspPrompt IspPromptFor(std::uint16_t family, std::uint16_t type, bool restart,
                       bool powerCyclePromptAllowed);

// The boot loader's ready answer by image format: the 9-character window must equal it, or for
// the "contains" rule hold it anywhere.
struct ReadyAnswer {
  std::string_view text;
  bool contains;
};
ReadyAnswer ReadyAnswerFor(std::uint32_t imageFormat);
bool ReadyAnswerMatches(const ReadyAnswer& expected, std::string_view window);

// The family's restart entry waits for the boot loader's own greeting, so a device that sits in
// its boot loader (its application erased by an interrupted run) can be entered that way.
bool ListensForBootLoader(std::uint16_t family);
// The ready answer is skipped (restart mode only) and whether the start command is sent.
bool SkipsReadyAnswer(std::uint16_t family, std::uint16_t type, bool restart);
bool SendsStartCommand(std::uint16_t type);

// The speed change after identification.
struct SpeedChange {
  std::string_view line;
  std::uint8_t command[3];
  std::uint8_t divisor;
};
const SpeedChange* SpeedChangeFor(std::uint16_t family);

} // namespace isp
