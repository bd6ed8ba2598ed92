#include "run/entry_table.h"

#include "package/classes.h"

#include <algorithm>
#include <initializer_list>

#include "run/type_sets.h"

namespace isp {

using typesets::In;
using typesets::InRange;

namespace {

using W = EntryWhen;
using O = EntryOp;

// Divisors of 115200.
constexpr std::uint32_t k115200 = 1, k57600 = 2, k38400 = 3, k19200 = 6, k9600 = 12, k4800 = 24;

constexpr std::uint16_t kFam1[] = {1, 58};
constexpr EntryStep kRun1[] = {
    {W::Restart, O::Open, k9600},
    {W::Normal, O::Open, k4800},
    {W::Always, O::Discard, 100},
    {W::Normal, O::Wake},
    {W::Normal, O::SendEntryWord, 0xFFB2},
    {W::Always, O::DiscardOne},
    {W::Restart, O::Wait, 0},
    {W::Normal, O::Wait, 1200},
};
constexpr std::uint16_t kFam2[] = {2, 45};
constexpr EntryStep kRun2[] = {
    {W::Restart, O::Open, k19200},
    {W::Normal, O::Open, k38400},
    {W::Always, O::Discard, 100},
    {W::Always, O::Wait, 180000},
};
constexpr std::uint16_t kFam3[] = {3, 8};
constexpr EntryStep kRun3[] = {{W::Always, O::HalvingSpeed}};
constexpr std::uint16_t kFam4[] = {4, 44, 110};
constexpr EntryStep kRun4[] = {
    {W::Restart, O::Open, k19200}, {W::Normal, O::Open, k9600},  {W::Always, O::Discard, 100},
    {W::Restart, O::Wait, 0},      {W::Normal, O::Wait, 180000},
};
constexpr std::uint16_t kFam5[] = {5};
constexpr EntryStep kRun5[] = {
    {W::Normal, O::Open, k19200}, {W::Normal, O::Discard, 100},
    {W::Normal, O::Wake},         {W::Normal, O::SendEntryWord, 0xFFEC},
    {W::Restart, O::Open, k9600}, {W::Always, O::DiscardOne},
    {W::Restart, O::Wait, 0},     {W::Normal, O::Wait, 1200},
};
constexpr std::uint16_t kFam6[] = {6, 57};
constexpr EntryStep kRun6[] = {
    {W::Restart, O::Open, k9600},
    {W::Normal, O::Open, k4800},
    {W::Always, O::Discard, 100},
    {W::Always, O::Wake},
    {W::Always, O::SendEntryWord, 0xFFB2},
    {W::Always, O::DiscardOne},
    {W::Restart, O::Wait, 0},
    {W::Normal, O::Wait, 1200},
};
constexpr std::uint16_t kFam9[] = {9};
constexpr EntryStep kRun9[] = {
    {W::Normal, O::Open, k4800},  {W::Normal, O::Discard, 100},
    {W::Normal, O::Wake},         {W::Normal, O::SendEntryWord, 0xFFB2},
    {W::Restart, O::Open, k9600}, {W::Always, O::DiscardOne},
    {W::Restart, O::Wait, 0},     {W::Normal, O::Wait, 1200},
};
constexpr std::uint16_t kFam10[] = {10};
constexpr EntryStep kRun10[] = {
    {W::Normal, O::Open, k9600},  {W::Normal, O::Discard, 100}, {W::Normal, O::SendEntry},
    {W::Always, O::Open, k19200}, {W::Always, O::DiscardOne},   {W::Restart, O::Wait, 0},
    {W::Normal, O::Wait, 1200},
};
constexpr std::uint16_t kFam11[] = {11};
constexpr EntryStep kRun11[] = {
    {W::Restart, O::Open, k19200}, {W::Normal, O::Open, k9600},
    {W::Normal, O::Discard, 100},  {W::Normal, O::SendText, 0, 0, "a"},
    {W::Normal, O::Pause, 125},    {W::Normal, O::SendText, 0, 0, "ate0\r"},
    {W::Normal, O::Pause, 125},    {W::Normal, O::SendText, 0, 0, "ate0\r"},
    {W::Normal, O::Pause, 125},    {W::Normal, O::Discard, 1},
    {W::Normal, O::Wake},          {W::Normal, O::SendEntryWord, 0xFFB2},
    {W::Always, O::DiscardOne},    {W::Restart, O::Wait, 0},
    {W::Normal, O::Wait, 1200},
};
constexpr std::uint16_t kFamSpeedWord[] = {12, 25, 27, 33, 34, 36, 40, 41, 61};
constexpr EntryStep kRunSpeedWord[] = {{W::Always, O::SpeedWord, 0}};
constexpr std::uint16_t kFamSpeedByte[] = {29, 30, 37, 42};
constexpr EntryStep kRunSpeedByte[] = {{W::Always, O::SpeedWord, 1}};
constexpr std::uint16_t kFam13[] = {13};
constexpr EntryStep kRun13[] = {
    {W::Always, O::Open, k19200}, {W::Normal, O::Discard, 100},
    {W::Normal, O::Wake},         {W::Normal, O::SendEntryWord, 0xFFD9},
    {W::Always, O::DiscardOne},   {W::Restart, O::Wait, 0},
    {W::Normal, O::Wait, 1200},
};
constexpr std::uint16_t kFamBusCard[] = {14, 15, 16, 20, 59, 60};
constexpr EntryStep kRunBusCard[] = {{W::Always, O::BusCard}};
constexpr std::uint16_t kFamFixedWord[] = {17, 31, 32};
constexpr EntryStep kRunFixedWord[] = {{W::Always, O::FixedWord}};
constexpr std::uint16_t kFam18[] = {18};
constexpr EntryStep kRun18[] = {
    {W::Normal, O::Open, k57600},  {W::Normal, O::Discard, 100},
    {W::Normal, O::Wake},          {W::Normal, O::SendEntryWord, 0xFFF3},
    {W::Restart, O::Open, k19200}, {W::Normal, O::Open, k57600},
    {W::Always, O::DiscardOne},    {W::Restart, O::Wait, 0},
    {W::Normal, O::Wait, 1200},
};
constexpr std::uint16_t kFam19[] = {19, 56, 104};
constexpr EntryStep kRun19[] = {{W::Always, O::ThreeStrings}};
constexpr std::uint16_t kFamSpeedTable[] = {21, 22, 23, 35, 49, 52, 65, 92, 102, 103, 123, 127};
constexpr EntryStep kRunSpeedTable[] = {{W::Always, O::SpeedTable}};
constexpr std::uint16_t kFam46[] = {46};
constexpr EntryStep kRun46[] = {
    {W::Normal, O::Open, k38400},
    {W::Normal, O::Discard, 100},
    {W::Normal, O::SendBytewise, 0xFFF6, 10},
    {W::Restart, O::Open, k9600},
    {W::Always, O::DiscardOne},
    {W::Restart, O::Wait, 0},
    {W::Normal, O::Wait, 1200},
};
constexpr std::uint16_t kFam47[] = {47, 48};
constexpr EntryStep kRun47[] = {
    {W::Normal, O::Open, k19200}, {W::Normal, O::Discard, 100},
    {W::Normal, O::Wake},         {W::Normal, O::SendEntryTyped, 0xFFEC},
    {W::Restart, O::Open, k9600}, {W::Always, O::DiscardOne},
    {W::Restart, O::Wait, 0},     {W::Normal, O::Wait, 1200},
};
constexpr std::uint16_t kFam66[] = {66};
constexpr EntryStep kRun66[] = {
    {W::Restart, O::Open, k9600},
    {W::Normal, O::Open, k38400},
    {W::Always, O::Discard, 100},
    {W::Normal, O::Wake},
    {W::Normal, O::SendEntryWord, 0xFFF6},
    {W::Always, O::DiscardOne},
    {W::Restart, O::Wait, 0},
    {W::Normal, O::Wait, 1200},
};
constexpr std::uint16_t kFam254[] = {254, 255};
constexpr EntryStep kRun254[] = {{W::Always, O::SpeedCycle}};
constexpr std::uint16_t kFam7[] = {7};
constexpr EntryStep kRun7[] = {
    {W::Normal, O::Hello},    {W::Restart, O::Open, k9600}, {W::Always, O::DiscardOne},
    {W::Restart, O::Wait, 0}, {W::Normal, O::Wait, 1200},
};
constexpr std::uint16_t kFam24[] = {24, 86};
constexpr EntryStep kRun24[] = {
    {W::Always, O::Open, k57600},
    {W::Always, O::Discard, 100},
    {W::Normal, O::SendEntry},
    {W::Normal, O::AddLine, 0, 0, "sent"},
    {W::Always, O::DiscardOne},
    {W::Restart, O::WaitShowingLast, 0},
    {W::Normal, O::WaitShowingLast, 1200},
};
constexpr std::uint16_t kFam50[] = {50, 62};
// In restart mode the device is power-cycled: nothing is sent, the port only listens.
constexpr EntryStep kRun50[] = {
    {W::Always, O::Open, k115200},   {W::Always, O::Discard, 100},    {W::Normal, O::SendEntry},
    {W::Normal, O::FfBurst, 30, 50}, {W::Always, O::Countdown, 1200},
};
constexpr std::uint16_t kFam63[] = {63, 64};
constexpr EntryStep kRun63[] = {
    {W::Restart, O::Announce},  {W::Normal, O::Open, k115200}, {W::Normal, O::Discard, 100},
    {W::Normal, O::Wake},       {W::Normal, O::SendEntry},     {W::Normal, O::DiscardOne},
    {W::Normal, O::Wait, 1200},
};
constexpr std::uint16_t kFam99[] = {99};
// The opening goes through SendFrame() rather than as raw bytes like the other strings.
constexpr EntryStep kRun99[] = {
    {W::Always, O::Open, k19200}, {W::Always, O::Discard, 100}, {W::Normal, O::SendBootFrame},
    {W::Restart, O::Wait, 0},     {W::Normal, O::Wait, 1200},
};
constexpr std::uint16_t kFam116[] = {116};
// Always in restart mode, and reached only by its switch string: it is sent in both modes.
constexpr EntryStep kRun116[] = {
    {W::Always, O::Open, k115200}, {W::Always, O::Discard, 100}, {W::Always, O::SendEntry}};
constexpr std::uint16_t kFam117[] = {117};
constexpr EntryStep kRun117[] = {{W::Always, O::Open, k115200}};
constexpr std::uint16_t kFam135[] = {135, 140};
constexpr EntryStep kRun135[] = {{W::Always, O::SixTries}};
constexpr std::uint16_t kFamUsbSerial[] = {43, 87, 96, 98, 130};
// There are no restart steps, so in that mode the script does nothing, and SkipsReadyAnswer()
// passes over the answer for the types with these numbers. In normal mode Reenumerate has to come
// last: it closes the port, waits for it to vanish and leaves the returned one open.
constexpr EntryStep kRunUsbSerial[] = {
    {W::Normal, O::Open, k115200},
    {W::Normal, O::Discard, 100},
    {W::Normal, O::SendEntry},
    {W::Normal, O::Reenumerate},
};
// The entry string (with the pauses and speeds of each type) is the plan's.
constexpr std::uint16_t kFamAnnounce[] = {26, 51, 137, 160, 161};
constexpr EntryStep kRunAnnounce[] = {{W::Always, O::Announce}};
constexpr std::uint16_t kFam157[] = {157, 158};
constexpr EntryStep kRun157[] = {
    {W::Normal, O::SendEntry}, {W::Normal, O::AfterOwnEntry}, {W::Restart, O::Announce}};
constexpr std::uint16_t kFamEncrypted[] = {146, 147, 148, 152, 153};
// encryptedEntry() opens the port itself. If it fails, the script ends before AfterOwnEntry.
constexpr EntryStep kRunEncrypted[] = {
    {W::Normal, O::Encrypted}, {W::Normal, O::AfterOwnEntry}, {W::Restart, O::Announce}};
constexpr std::uint16_t kFamWakeUp[] = {28,  53,  54,  55,  67,  68,  69,  70,  71,   72,  73,  74,
                                        75,  76,  77,  78,  79,  80,  81,  82,  83,   84,  85,  88,
                                        89,  90,  91,  93,  94,  95,  97,  101, 109,  111, 112, 113,
                                        114, 115, 118, 119, 120, 121, 122, 124, 125,  126, 128, 129,
                                        132, 133, 134, 136, 143, 149, 150, 151, 30199};
constexpr EntryStep kRunWakeUp[] = {{W::Always, O::WakeUp}};
// Expanders on the RS-485 bus: found, woken and chosen before the first (Programmer), then
// addressed one after the other.
constexpr std::uint16_t kFamExpander[] = {193, 194, 195, 196, 197, 198, 199, 200,
                                          201, 202, 203, 204, 205, 206, 207};
// The 3 is the divisor for 38400. Each run of the script moves on to one more expander, until none
// is left and entry() ends the cycle.
constexpr EntryStep kRunExpander[] = {{W::Always, O::Open, 3}, {W::Always, O::NextExpander}};
// USB HID devices: their exchanges are the run's own procedures.
constexpr std::uint16_t kFam100[] = {100};
constexpr EntryStep kRun100[] = {{W::Always, O::UsbStart}};
constexpr std::uint16_t kFamUsbSwitch[] = {105, 141, 142, 262};
constexpr EntryStep kRunUsbSwitch[] = {{W::Always, O::UsbSwitch}};
constexpr std::uint16_t kFamNetwork[] = {131, 144, 154};
constexpr EntryStep kRunNetwork[] = {{W::Always, O::UsbNetwork}};
// Devices already in their boot loader: nothing to send.
constexpr std::uint16_t kFamNone[] = {0, 38, 39, 106, 107, 108, 138, 139, 145, 155, 156, 159};

// Further families slot in here as rows.
const EntryRow kRows[] = {
    {kFam1, kRun1},
    {kFam2, kRun2},
    {kFam3, kRun3},
    {kFam4, kRun4},
    {kFam5, kRun5},
    {kFam6, kRun6},
    {kFam9, kRun9},
    {kFam10, kRun10},
    {kFam11, kRun11},
    {kFamSpeedWord, kRunSpeedWord},
    {kFamSpeedByte, kRunSpeedByte},
    {kFam13, kRun13},
    {kFamBusCard, kRunBusCard},
    {kFamFixedWord, kRunFixedWord},
    {kFam18, kRun18},
    {kFam19, kRun19},
    {kFamSpeedTable, kRunSpeedTable},
    {kFam46, kRun46},
    {kFam47, kRun47},
    {kFam66, kRun66},
    {kFam254, kRun254},
    {kFam7, kRun7},
    {kFam24, kRun24},
    {kFam50, kRun50},
    {kFam63, kRun63},
    {kFam99, kRun99},
    {kFam116, kRun116},
    {kFam117, kRun117},
    {kFam135, kRun135},
    {kFamUsbSerial, kRunUsbSerial},
    {kFamAnnounce, kRunAnnounce},
    {kFam157, kRun157},
    {kFamEncrypted, kRunEncrypted},
    {kFamWakeUp, kRunWakeUp},
    {kFamExpander, kRunExpander},
    {kFam100, kRun100},
    {kFamUsbSwitch, kRunUsbSwitch},
    {kFamNetwork, kRunNetwork},
    {kFamNone, {}},
};

// Affects only the text shown in restart mode, not the steps that are run.
bool PowerCycleFamily(std::uint16_t f) {
  return In(f, {26, 37, 42, 63, 64, 97, 109, 143, 160, 161, 30199}) || InRange(f, 28, 30) ||
         InRange(f, 53, 55) || InRange(f, 67, 85) || InRange(f, 88, 91) || InRange(f, 93, 95) ||
         InRange(f, 99, 102) || InRange(f, 111, 113) || InRange(f, 117, 126) || In(f, {128, 129}) ||
         InRange(f, 132, 137) || In(f, {140}) || InRange(f, 146, 153) || In(f, {157, 158});
}

// The first row that lists the family wins, so a number repeated in a later row would have no
// effect there. The pointer leads into the constant table and stays valid.
const EntryRow* rowOf(std::uint16_t family) {
  for (const auto& row : kRows)
    if (std::find(row.families.begin(), row.families.end(), family) != row.families.end())
      return &row;
  return nullptr;
}

} // namespace

// An empty script has two meanings: a family with nothing to send, such as 38, or one without a
// row. HasEntryRow() tells them apart.
std::span<const EntryStep> EntryScript(std::uint16_t family) {
  const EntryRow* row = rowOf(family);
  return row != nullptr ? row->steps : std::span<const EntryStep>{};
}

bool HasEntryRow(std::uint16_t family) { return rowOf(family) != nullptr; }

// Restart mode looks only at the family, normal mode only at the type. An empty second text means
// there is just one line to show, and both are empty for a restarted expander that may be
// prompted.
IspPrompt IspPromptFor(std::uint16_t family, std::uint16_t type, bool restart,
                       bool powerCyclePromptAllowed) {
  if (restart) {
    if (!powerCyclePromptAllowed) return {"Restarting", {}};
    if (PowerCycleFamily(family)) return {"Power off and next power on the device", {}};
    if (InRange(family, 193, 207)) return {};
    return {"Waiting for ISP mode", {}};
  }
  IspPrompt p;
  if (In(type, {2, 45}))
    p.first = "Enter service mode and run service functions  11, 12, 13, 15  in this order";
  else if (In(type, {4, 44, 110}))
    p.first = "Enter service mode and run service function 244";
  else if (type == 51)
    p.first = "Power off and next power on the device";
  else if (In(type, {53, 54, 55, 95, 129}))
    p.first = "Enter service mode and run service function 09";
  p.second = type == 100 ? "KORVALINK checking" : "Starting ISP mode";
  // Without an instruction for the user the status text moves up to first place. Type 2 gives its
  // instruction and then "Starting ISP mode"; type 12 gives "Starting ISP mode" alone.
  if (p.first.empty()) std::swap(p.first, p.second);
  return p;
}

// Chosen by the format code. The upper and lower case of the text matter, because the comparison
// is exact.
ReadyAnswer ReadyAnswerFor(std::uint32_t f) {
  static constexpr std::uint32_t kDashReady[] = {0x73C0,   0xD6C0,   0xE740,   0xF7C0,  0x1CE40,
                                                 0x1D680,  0x1E000,  0x3DE40,  0x3FF40, 0x81F40,
                                                 0x100CC0, 0x103E40, 0x104EC0, 0x20BE40};
  static constexpr std::uint32_t kUpperReady[] = {
      0x1947, 0x2147, 0x8447, 0x8867, 0x10847, 0x19CC7, 0x203E7, 0x21047, 0x21887, 0x7000, 0xE000};
  const auto in = [f](std::span<const std::uint32_t> set) {
    return std::find(set.begin(), set.end(), f) != set.end();
  };
  if (in(kDashReady)) return {"ISP-Ready", false};
  if (in(kUpperReady)) return {"ISP READY", false};
  // This answer has eight characters and the caller's window holds nine, so it is searched for
  // within the window; an equality test would fail after any earlier byte.
  if (f == 0x80000) return {"SP-Ready", true};
  return {"ISP ready", false};
}

bool ReadyAnswerMatches(const ReadyAnswer& expected, std::string_view window) {
  return expected.contains ? window.find(expected.text) != std::string_view::npos
                           : window == expected.text;
}

// Families without a script have no entry to repeat, so they are refused along with the USB
// devices and the expanders.
bool ListensForBootLoader(std::uint16_t family) {
  if (EntryScript(family).empty() || UsbDevice(family) || InRange(family, 193, 207)) return false;
  // A person's part in the entry, the same entry in both modes, a restart entry that only
  // opens the port (50, 62), or a port of its own in the loader.
  return !In(family, {2, 3, 6, 8, 45, 50, 51, 57, 62, 116, 117, 30199, 43, 87, 96, 98, 130});
}

// A true result sends the run straight to the key exchange, with no start command and no wait for
// the answer.
bool SkipsReadyAnswer(std::uint16_t family, std::uint16_t type, bool restart) {
  if (UsbDevice(type)) return true; // a serial boot loader's greeting
  return restart && (family == 199 || In(type, {43, 87, 96, 98, 130}) || InRange(type, 193, 207));
}

bool SendsStartCommand(std::uint16_t type) { return !In(type, {43, 87, 96, 98, 116, 130}); }

// Returns nullptr when the family keeps its speed. The text, the command and the divisor of an
// entry must agree: 115200 / 18 is the 6400 that the first one announces. The entries are static,
// so the pointer stays valid.
const SpeedChange* SpeedChangeFor(std::uint16_t family) {
  static const SpeedChange k21{"Setting up RS 6400 bps", {':', 0x00, 0x4E}, 18};
  static const SpeedChange k49{"Setting up RS 19200 bps", {':', 0x00, 0x1A}, 6};
  static const SpeedChange k52{"Setting up RS 38400 bps", {':', 0x00, 0x0D}, 3};
  static const SpeedChange k90{"Setting up RS 115200 bps", {':', 0x0B, 0x08}, 1};
  static const SpeedChange k30199{"Setting up RS 19200 bps", {':', 0x01, 0x34}, 6};
  if (family == 21) return &k21;
  if (In(family, {49, 92})) return &k49;
  if (family == 52) return &k52;
  if (In(family, {90, 99, 112, 143, 149})) return &k90;
  if (family == 30199) return &k30199;
  return nullptr;
}

} // namespace isp
