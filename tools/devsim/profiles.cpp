#include "tools/devsim/profiles.h"

#include <algorithm>

#include "package/device_values.h"

namespace isp::devsim {
namespace {

using K = EntryKind;
using G = Greeting;
constexpr Parity N = Parity::None;
constexpr Parity E = Parity::Even;

// Where a row's entry string comes from: its own fields, or the type's strings.
enum class Text : std::uint8_t {
  Given,       // the row's entry as it stands (empty: none)
  Own,         // the type's entry string
  OwnAndType,  // the type's 15-byte entry string and the type code as a byte
  Switch13,    // the type's 13-byte switch string
  StartText14, // 0xFF and the type's start text
};

struct Row {
  std::vector<std::uint16_t> types;
  Text text;
  EntryProfile p;
};

std::string WordLowFirst(std::uint16_t w) {
  return {static_cast<char>(w & 0xFF), static_cast<char>(w >> 8)};
}

std::string Family7Entry() {
  std::string e = std::string(values::kFamily7Fixed) + WordLowFirst(0xFFB2);
  e += static_cast<char>(values::family7CheckByte(e));
  return e;
}

// One row a kind of device. Speeds: app is where the application firmware listens, bootBaud
// where the boot loader answers after the entry (0: the entry's speed), restartBaud where it
// greets after power on.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      // Entry string and a speed word.
      {{12, 25, 27, 33, 34, 36, 40, 41, 61},
       Text::Own,
       {.kind = K::SpeedWord, .app = {9600, N}, .words = {0x3066}, .restartBaud = 19200}},
      {{29, 30, 37, 42},
       Text::Own,
       {.kind = K::SpeedByte, .app = {9600, N}, .bootBaud = 19200, .restartBaud = 19200}},
      {{21, 52},
       Text::Own,
       {.kind = K::SpeedTable, .app = {4800, N}, .words = {0xDB00}, .restartBaud = 4800}},
      {{22, 23},
       Text::Own,
       {.kind = K::SpeedTable, .app = {38400, N}, .words = {0xC000}, .restartBaud = 4800}},
      {{35},
       Text::Own,
       {.kind = K::SpeedTable, .app = {115200, N}, .words = {0x9A0E}, .restartBaud = 115200}},
      // The speed word alone.
      {{102, 123},
       Text::Given,
       {.kind = K::SpeedTable, .app = {115200, N}, .words = {0x9A0E}, .restartBaud = 115200}},
      {{49},
       Text::Own,
       {.kind = K::SpeedTable, .app = {19200, N}, .words = {0xC900}, .restartBaud = 4800}},
      {{65},
       Text::Own,
       {.kind = K::SpeedTable, .app = {9600, N}, .words = {0xFFB2}, .restartBaud = 19200}},
      {{92},
       Text::Own,
       {.kind = K::SpeedTable, .app = {4800, E}, .words = {0xDB00}, .restartBaud = 4800}},
      {{103},
       Text::Own,
       {.kind = K::SpeedTable, .app = {115200, N}, .words = {0x9A0F}, .restartBaud = 115200}},
      {{127},
       Text::Own,
       {.kind = K::SpeedTable, .app = {115200, N}, .words = {0x9A10}, .restartBaud = 115200}},
      {{17, 31, 32, 18},
       Text::Own,
       {.kind = K::WordLE, .app = {57600, N}, .words = {0xFFF3}, .restartBaud = 19200}},
      {{1, 58, 9, 19, 56, 104, 6, 57},
       Text::Own,
       {.kind = K::WordLE, .app = {4800, N}, .words = {0xFFB2}, .restartBaud = 9600}},
      {{11},
       Text::Own,
       {.kind = K::WordLE, .app = {9600, N}, .words = {0xFFB2}, .restartBaud = 19200}},
      {{3, 8},
       Text::Own,
       {.kind = K::WordLE,
        .app = {19200, N},
        .words = {0xFFF3},
        .bootBaud = 28800,
        .restartBaud = 19200}},
      {{254},
       Text::Own,
       {.kind = K::WordLE, .app = {4800, N}, .words = {0xFF64}, .restartBaud = 19200}},
      {{255},
       Text::Own,
       {.kind = K::WordLE, .app = {9600, N}, .words = {0xFFD9}, .restartBaud = 9600}},
      {{46},
       Text::Given,
       {.kind = K::WordLE,
        .app = {38400, N},
        .entry = values::entryString18(),
        .words = {0xFFF6},
        .restartBaud = 9600}},
      {{47, 48},
       Text::OwnAndType,
       {.kind = K::WordLE, .app = {19200, N}, .words = {0xFFEC}, .restartBaud = 9600}},
      {{5},
       Text::Own,
       {.kind = K::WordLE, .app = {19200, N}, .words = {0xFFEC}, .restartBaud = 9600}},
      {{13},
       Text::Own,
       {.kind = K::WordLE, .app = {19200, N}, .words = {0xFFD9}, .restartBaud = 19200}},
      {{66},
       Text::Own,
       {.kind = K::WordLE, .app = {38400, N}, .words = {0xFFF6}, .restartBaud = 9600}},
      // Bus cards: an address byte and a command on the shared bus; the card answers its
      // command in lower case (its alternate with "isp").
      {{14},
       Text::Given,
       {.kind = K::BusCard,
        .app = {4800, E},
        .entry = "ISP",
        .bootBaud = 57600,
        .restartBaud = 19200}},
      {{15},
       Text::Given,
       {.kind = K::BusCard,
        .app = {4800, E},
        .entry = "ISJ",
        .altEntry = "ISP",
        .bootBaud = 57600,
        .restartBaud = 19200}},
      {{16},
       Text::Given,
       {.kind = K::BusCard,
        .app = {4800, E},
        .entry = "IST",
        .bootBaud = 28800,
        .restartBaud = 9600}},
      {{20},
       Text::Given,
       {.kind = K::BusCard,
        .app = {4800, E},
        .entry = "ISS",
        .bootBaud = 57600,
        .restartBaud = 19200}},
      {{59},
       Text::Given,
       {.kind = K::BusCard,
        .app = {4800, E},
        .entry = "ISA",
        .bootBaud = 115200,
        .restartBaud = 115200}},
      {{60},
       Text::Given,
       {.kind = K::BusCard,
        .app = {4800, E},
        .entry = "ISB",
        .bootBaud = 115200,
        .restartBaud = 115200}},
      // An entry string alone.
      {{10},
       Text::Given,
       {.kind = K::Plain,
        .app = {9600, N},
        .entry = values::entryString7(),
        .bootBaud = 19200,
        .restartBaud = 19200}},
      {{50, 62}, Text::Own, {.kind = K::Plain, .app = {115200, N}, .restartBaud = 115200}},
      // The tool reopens at 19200 about 230 ms after the entry string; the application also
      // takes the second entry string at 19200.
      {{135, 140},
       Text::Own,
       {.kind = K::Plain,
        .app = {115200, N},
        .secondApp = {19200, N},
        .bootBaud = 19200,
        .restartBaud = 19200,
        .promptDelayMs = 400}},
      {{63, 64},
       Text::Own,
       {.kind = K::Plain,
        .app = {115200, N},
        .restartBaud = 115200,
        .powerOnGreeting = G::Announce}},
      {{24, 86},
       Text::Given,
       {.kind = K::Plain,
        .app = {57600, N},
        .entry = std::string(values::kEntry2Byte),
        .bootBaud = 57600,
        .restartBaud = 57600}},
      {{94},
       Text::Given,
       {.kind = K::Plain,
        .app = {115200, N},
        .entry = values::switchString8(94),
        .bootBaud = 115200,
        .restartBaud = 115200,
        .greeting = G::Announce,
        .powerOnGreeting = G::Announce,
        .rawEntry = true}},
      // USB serial devices: the switch string at 115200; the port goes away and comes back as
      // the boot loader's, which says it is ready until the tool speaks. After power on it
      // waits silently.
      {{43, 87, 96, 98, 130},
       Text::Switch13,
       {.kind = K::Plain,
        .app = {115200, N},
        .bootBaud = 115200,
        .restartBaud = 115200,
        .greeting = G::Ready,
        .powerOnGreeting = G::Silent,
        .reenumerates = true}},
      {{116},
       Text::Given,
       {.kind = K::Plain,
        .app = {115200, N},
        .entry = values::switchString16(),
        .bootBaud = 115200,
        .restartBaud = 115200,
        .greeting = G::Ready,
        .powerOnGreeting = G::Ready}},
      // The application itself takes the start command and hands over to the boot loader.
      {{117},
       Text::Given,
       {.kind = K::Plain,
        .app = {115200, N},
        .entry = std::string(values::kStartCommand),
        .bootBaud = 115200,
        .restartBaud = 115200,
        .greeting = G::Ready,
        .powerOnGreeting = G::Silent}},
      // Its boot string comes in a command frame; the application spots it in the stream.
      {{99},
       Text::Given,
       {.kind = K::Plain,
        .app = {19200, N},
        .entry = values::bootString18(99),
        .bootBaud = 19200,
        .restartBaud = 19200}},
      // Keypads and bus devices woken from their sleep: a run of 0xFF and a synchronisation
      // string, a start text at 1200 bit/s, or an entry string at 4800; the boot loader then
      // announces itself.
      {{76, 77, 78, 111, 119, 120, 121, 122, 124, 125, 136, 150},
       Text::Given,
       {.kind = K::Plain,
        .app = {9600, N},
        .entry = "\xFF" + std::string(values::kSync6),
        .bootBaud = 115200,
        .restartBaud = 115200,
        .greeting = G::Announce,
        .powerOnGreeting = G::Announce}},
      {{79},
       Text::Given,
       {.kind = K::Plain,
        .app = {115200, N},
        .entry = "\xFF" + std::string(values::kSync6),
        .bootBaud = 115200,
        .restartBaud = 115200,
        .greeting = G::Announce,
        .powerOnGreeting = G::Announce}},
      {{91},
       Text::Given,
       {.kind = K::Plain,
        .app = {9600, N},
        .entry = "\xFF" + std::string(values::kSync5),
        .bootBaud = 9600,
        .restartBaud = 9600,
        .greeting = G::Announce,
        .powerOnGreeting = G::Announce}},
      {{113, 128, 133},
       Text::Given,
       {.kind = K::Plain,
        .app = {115200, N},
        .entry = "\xFF" + std::string(values::kSync5),
        .bootBaud = 115200,
        .restartBaud = 115200,
        .greeting = G::Announce,
        .powerOnGreeting = G::Announce}},
      {{67, 89},
       Text::StartText14,
       {.kind = K::Plain,
        .app = {1200, N},
        .bootBaud = 115200,
        .restartBaud = 115200,
        .greeting = G::Announce,
        .powerOnGreeting = G::Announce}},
      {{90, 93, 112, 126, 132, 143, 149},
       Text::Own,
       {.kind = K::Plain,
        .app = {4800, N},
        .bootBaud = 4800,
        .restartBaud = 4800,
        .greeting = G::Announce,
        .powerOnGreeting = G::Announce}},
      // An entry string, then the boot loader announces and takes a key.
      {{26, 160, 157, 158},
       Text::Own,
       {.kind = K::EntryAnnounce,
        .app = {115200, N},
        .bootBaud = 115200,
        .restartBaud = 115200,
        .greeting = G::Announce,
        .powerOnGreeting = G::Announce}},
      // No erase: it stores each block as it comes.
      {{137},
       Text::Own,
       {.kind = K::EntryAnnounce,
        .app = {19200, N},
        .bootBaud = 115200,
        .restartBaud = 115200,
        .greeting = G::Announce,
        .powerOnGreeting = G::Announce,
        .memoryWrite = true}},
      // Entry string at 38400; the boot loader announces at 115200.
      {{161},
       Text::Own,
       {.kind = K::EntryAnnounce,
        .app = {38400, N},
        .bootBaud = 115200,
        .restartBaud = 115200,
        .greeting = G::Announce,
        .powerOnGreeting = G::Announce}},
      // The run's challenge at 115200; the boot loader then announces at 115200, and at 4800
      // after power on for the slow bus devices, which also keep a serial number.
      {{28, 118, 134, 151},
       Text::Own,
       {.kind = K::Challenge,
        .app = {115200, N},
        .bootBaud = 115200,
        .restartBaud = 4800,
        .greeting = G::Announce,
        .powerOnGreeting = G::Announce,
        .serialBaud = 4800}},
      {{68, 69, 70, 71, 72, 73, 74, 75, 83, 84, 85},
       Text::Own,
       {.kind = K::Challenge,
        .app = {115200, N},
        .bootBaud = 115200,
        .restartBaud = 115200,
        .greeting = G::Announce,
        .powerOnGreeting = G::Announce}},
      // The challenge comes once the user ran service function 09.
      {{53, 54, 55, 95, 129},
       Text::Own,
       {.kind = K::Challenge,
        .app = {115200, N},
        .bootBaud = 115200,
        .restartBaud = 115200,
        .greeting = G::Announce,
        .powerOnGreeting = G::Announce,
        .challengeAfterService = true}},
      {{7},
       Text::Given,
       {.kind = K::Hello,
        .app = {4800, N},
        .entry = Family7Entry(),
        .words = {0xFFB2},
        .restartBaud = 9600}},
      {{2, 45},
       Text::Own,
       {.kind = K::Service, .app = {38400, N}, .restartBaud = 19200, .serviceBaud = 38400}},
      {{4, 44, 110},
       Text::Own,
       {.kind = K::Service, .app = {9600, N}, .restartBaud = 19200, .serviceBaud = 9600}},
      // Encrypted entry at 19200; the boot loader then announces at 115200.
      {{146, 147, 148, 152, 153},
       Text::Own,
       {.kind = K::Encrypted,
        .app = {19200, N},
        .bootBaud = 115200,
        .restartBaud = 115200,
        .greeting = G::Announce,
        .promptDelayMs = 300,
        .powerOnGreeting = G::Announce}},
      // No way in from the application: only a power cycle starts the boot loader.
      {{51}, Text::Given, {.restartBaud = 57600, .powerOnGreeting = G::Announce}},
      {{80, 88}, Text::Given, {.restartBaud = 115200, .powerOnGreeting = G::Announce}},
      {{114, 115, 101}, Text::Given, {.restartBaud = 9600, .powerOnGreeting = G::Announce}},
      {{81, 82, 97}, Text::Given, {.restartBaud = 4800, .powerOnGreeting = G::Announce}},
      {{109}, Text::Given, {.restartBaud = 4800, .powerOnGreeting = G::Pattern}},
      // Expanders: entered and kept in the boot loader by the bus commands, at 38400.
      {{193, 194, 195, 196, 197, 198, 199, 200, 201, 202, 203, 204, 205, 206, 207},
       Text::Given,
       {.app = {38400, N},
        .bootBaud = 38400,
        .restartBaud = 38400,
        .greeting = G::Silent,
        .powerOnGreeting = G::Silent}},
  };
  return rows;
}

// The devices that finish their update by themselves, and the speed they say so at.
struct AfterUpdateRow {
  std::vector<std::uint16_t> types;
  AfterUpdate after;
  std::uint32_t baud;
};
const std::vector<AfterUpdateRow>& AfterUpdateRows() {
  static const std::vector<AfterUpdateRow> rows = {
      {{29, 30, 37, 42, 135, 140}, AfterUpdate::Question, 19200},
      {{102, 119, 120, 121, 122, 123, 124, 125, 136, 150}, AfterUpdate::Run, 115200},
      {{26, 146, 147, 148, 152, 153, 157, 158, 160}, AfterUpdate::Ready, 115200},
      {{99}, AfterUpdate::Ready, 19200},
      {{105, 131, 144, 154}, AfterUpdate::Reattach, 115200},
      {{138, 159}, AfterUpdate::Install, 115200},
  };
  return rows;
}

bool Holds(const std::vector<std::uint16_t>& types, std::uint16_t t) {
  return std::find(types.begin(), types.end(), t) != types.end();
}

} // namespace

EntryProfile ProfileFor(std::uint16_t type) {
  EntryProfile p;
  for (const Row& r : Rows()) {
    if (!Holds(r.types, type)) continue;
    p = r.p;
    switch (r.text) {
    case Text::Given: break;
    case Text::Own: p.entry = values::entryString(type); break;
    case Text::OwnAndType: p.entry = values::entryString15(type) + static_cast<char>(type); break;
    case Text::Switch13: p.entry = values::switchString13(type); break;
    case Text::StartText14: p.entry = "\xFF" + values::startText14(type); break;
    }
    if (p.secondApp.baud != 0) p.secondEntry = values::secondEntryString(type);
    if (p.kind == EntryKind::BusCard) {
      p.answer = p.entry;
      std::transform(p.entry.begin(), p.entry.end(), p.answer.begin(),
                     [](char c) { return static_cast<char>(c - 'A' + 'a'); });
      p.altAnswer = p.altEntry.empty() ? "" : "isp";
    }
    break;
  }
  for (const AfterUpdateRow& r : AfterUpdateRows())
    if (Holds(r.types, type)) {
      p.afterUpdate = r.after;
      p.afterUpdateBaud = r.baud;
    }
  return p;
}

const std::vector<std::uint16_t>& SimulatedTypes() {
  static const std::vector<std::uint16_t> types = [] {
    std::vector<std::uint16_t> all(std::begin(kUsbHidTypes), std::end(kUsbHidTypes));
    for (const Row& r : Rows())
      all.insert(all.end(), r.types.begin(), r.types.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
  }();
  return types;
}

bool IsSimulated(std::uint16_t type) {
  const auto& all = SimulatedTypes();
  return std::binary_search(all.begin(), all.end(), type);
}

std::string SimulatedTypesText() {
  const auto& all = SimulatedTypes();
  std::string s;
  for (std::size_t i = 0; i < all.size();) {
    std::size_t j = i;
    while (j + 1 < all.size() && all[j + 1] == all[j] + 1)
      ++j;
    s += (s.empty() ? "" : ", ") + std::to_string(all[i]);
    if (j > i) s += "-" + std::to_string(all[j]);
    i = j + 1;
  }
  return s;
}

EntryProfile LoneExpanderProfile() {
  // Alone on its line: entry string at 19200 (or 4800), announcement at 4800.
  EntryProfile p;
  p.kind = EntryKind::EntryAnnounce;
  p.app = {19200, Parity::None};
  p.entry = values::entryString30199();
  p.bootBaud = p.restartBaud = 4800;
  p.greeting = p.powerOnGreeting = Greeting::Announce;
  return p;
}

bool IsUsbHidType(std::uint16_t t) {
  return std::find(std::begin(kUsbHidTypes), std::end(kUsbHidTypes), t) != std::end(kUsbHidTypes);
}

Framing FramingFor(std::uint16_t t, bool plainLine) {
  if (t == 24 || t == 86) return Framing::AsciiHex;
  if (IsUsbHidType(t)) return Framing::Usb;
  if ((t == 94 || t == 95 || t == 129) && !plainLine) return Framing::Envelope;
  if (IsExpanderType(t) && !(t == 199 && plainLine)) return Framing::Bus;
  return Framing::Plain;
}

} // namespace isp::devsim
