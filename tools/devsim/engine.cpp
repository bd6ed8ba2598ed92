/*
 * Simulates the device end of a firmware update link, from the running application through boot
 * loader entry to erase, write, verify and restart. Serial bytes pass from receive through heard
 * and the decoder for the framing to process, which feeds appByte while the application runs and
 * frameToken otherwise; USB messages start at receiveMessage, and completed commands end in
 * command. Answers are queued in out_ with their due time and line setting. Delayed steps such as
 * greetings, blank-check dots and restarts happen in fire, so the caller has to keep calling
 * runTimers. The mode, memory, protection and unlock stages are shared by nearly all of these
 * steps.
 */
#include "tools/devsim/engine.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "package/device_values.h"
#include "package/formats.h"
#include "tools/devsim/device_cipher.h"

namespace isp::devsim {
namespace {

using namespace std::string_view_literals;

std::uint8_t u8(std::uint32_t v) { return static_cast<std::uint8_t>(v & 0xFFu); }
std::uint8_t inv(std::uint8_t v) { return static_cast<std::uint8_t>(0xFFu ^ v); }
// The shift runs in int, so the old top bit lands in bit 8, where u8 cuts it, and comes back as
// bit 0 from the right shift: 0x81 gives 0x103 and so 0x03.
std::uint8_t rotl8(std::uint8_t v) { return u8(static_cast<std::uint32_t>(v << 1 | v >> 7)); }
// n must lie between 1 and 31, because shifting a 32-bit value by 32 is undefined; the callers
// pass 1 and 3.
std::uint32_t rotl32(std::uint32_t v, unsigned n) { return v << n | v >> (32u - n); }
// Goes through an unsigned type so that a char above 0x7F does not come out negative when it is
// shifted or compared. The index is not checked; the length has to be known first.
std::uint8_t byteAt(const std::string& s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// The two-byte running checksum of command frames and block checks.
struct Pair {
  // The two sums run independently over the same bytes. Command frames start them at 0x31 and
  // 0xF7, block checks and option answers at 155 and 69.
  std::uint8_t first, second;
  // From 0x31 and 0xF7, the byte 0x01 gives first = 0x62 + 0x01 + 9 = 0x6C, and second = (0x52 ^
  // 0x01) rotated = 0xA6. The rotation makes the result depend on the order of the bytes, not just
  // on their sum.
  void step(std::uint8_t b) {
    first = u8(rotl8(first) + b + 9u);
    second = rotl8(u8((second + 0x5Bu) ^ b));
  }
};

// The addition wraps at 16 bits before the rotation: 0x1357 plus 0x01 is 0x1358, which rotates to
// 0x26B0. Bus frames start the sum at 0x1357; envelopes start at 0 and send the complement.
std::uint16_t addRotate16(std::uint16_t sum, std::uint8_t b) {
  const auto v = static_cast<std::uint16_t>(sum + b);
  return static_cast<std::uint16_t>(v << 1 | v >> 15);
}

// busIn accepts this address besides the device's own, and busPayload then limits what a broadcast
// may do once the boot loader runs.
constexpr std::uint16_t kBusBroadcast = 1024;

// Internal events.
enum Event : int {
  // The values travel as plain integers in timers_, and fire ignores one it has no case for, so a
  // new event needs its own case there.
  kEvBoot = 1,
  kEvAnnounce,
  kEvBlankDot,
  kEvStartApp,
  kEvBootTimeout,
  kEvChallenge,
  kEvUpdated,
  kEvReadyAgain,
  kEvPromptAgain
};

constexpr std::uint32_t kPromptDelayMs = 50;
constexpr std::uint32_t kAnnounceEveryMs = 1000; // room for the key request in between
// Six announcements one second apart; the application starts together with the sixth. A blank
// device has nothing to start and goes on announcing.
constexpr int kAnnounceCount = 6;
// Counted from the end of the prompt delay, so a device that hears nothing leaves its boot loader
// 3050 ms after power on, provided its memory is not blank.
constexpr std::uint32_t kPowerOnWindowMs = 3000;
constexpr std::uint32_t kBlankDotMs = 20;
constexpr std::uint32_t kRestartMs = 100;
// An expander's application restarting on 0xF4 is deaf this long; a late waker then takes the
// wake byte for kWakeWindowMs more.
constexpr std::uint32_t kAppRestartMs = 2000;
// Both times count from 0xF4: a late waker takes the wake byte from 2000 ms up to just under 6000
// ms after it.
constexpr std::uint32_t kWakeWindowMs = 4000;
constexpr std::uint32_t kChallengeEveryMs = 500;
// With one challenge every 500 ms, the same one goes out eight times, at 0 to 3500 ms, before a
// new one is drawn at 4000 ms.
constexpr std::uint32_t kChallengeLifeMs = 4000;
// The repeated '?' prompt uses twice this interval, 500 ms.
constexpr std::uint32_t kReadyEveryMs = 250;
// A device finishing its update by itself: installing takes a while, well past the tool's pause
// with its port closed after the restart (what it says meanwhile is lost, as on a real line).
constexpr std::uint32_t kFinishMs = 6000;
constexpr std::uint32_t kUsbAwayMs = 1500; // a USB device restarting as another one

// Type 40 keeps its boot loader in a module of its own (32 KiB). A loader older than "109" can
// only replace itself: its erase clears the module, and the blank check, writes and verify after
// it address the module until the device restarts. Restarted with a module in it, the new
// loader takes over; with none, the old one goes back to the device memory.
constexpr std::uint16_t kModuleLoaderType = 40;
// This is the size of the module and also the format number put into cfg_.format while the module
// is addressed, so block queries and writes then follow the rules of format 0x8000: two-byte
// addresses and short replies.
constexpr std::uint32_t kLoaderModuleFormat = 0x8000;
// Versions are compared character by character as text, which orders them rightly while both have
// three digits: "108" comes before "109".
constexpr const char* kModuleLoaderVersion = "109";

// How the boot loader answers block queries, by memory layout.
enum class Addr : std::uint8_t { B, C, D, E };
// Hash is the 32-bit blockHash sent high byte first; Short is the two Pair bytes followed by their
// complements.
enum class Reply : std::uint8_t { Hash, Short };
// The start value of the hash: Block is the byte offset in the image, Address adds the base to it,
// and Shifted moves offsets from 1216000 on down by 1197568. Short replies do not use it.
enum class Seed : std::uint8_t { Block, Address, Shifted };
// base is the device address of the first image byte, for layouts whose addresses do not start at
// zero. For format 0x2147, address 0x8080 minus 0x8000 is offset 0x80, block 1.
struct QueryMap {
  std::uint32_t format;
  Addr addr;
  std::uint32_t base;
  Reply reply;
  Seed seed;
};
// The format number is also the memory size, as the constructor resizes mem_ to it. A format
// without a row here has each block query refused with '-'.
constexpr QueryMap kQueryMaps[] = {
    {0x73C0, Addr::B, 0, Reply::Hash, Seed::Block},
    {0xD6C0, Addr::B, 0, Reply::Hash, Seed::Block},
    {0xE740, Addr::B, 0, Reply::Hash, Seed::Block},
    {0xF7C0, Addr::B, 0, Reply::Hash, Seed::Block},
    {0x1CE40, Addr::B, 0, Reply::Hash, Seed::Block},
    {0x1D680, Addr::B, 0, Reply::Hash, Seed::Block},
    {0x1E000, Addr::B, 0, Reply::Short, Seed::Block},
    {0x3DE40, Addr::B, 0, Reply::Hash, Seed::Block},
    {0xBF184, Addr::B, 0, Reply::Hash, Seed::Block},
    {0x3FF40, Addr::B, 0, Reply::Hash, Seed::Block},
    {0x3FFC4, Addr::B, 0, Reply::Hash, Seed::Block},
    {0x81F40, Addr::B, 0, Reply::Hash, Seed::Block},
    {0x100CC0, Addr::B, 0, Reply::Hash, Seed::Block},
    {0x103E40, Addr::B, 0, Reply::Hash, Seed::Block},
    {0x104EC0, Addr::B, 0, Reply::Hash, Seed::Block},
    {0x20BE40, Addr::B, 0, Reply::Hash, Seed::Block},
    {0x1354B0, Addr::B, 0, Reply::Hash, Seed::Shifted},
    {0x1947, Addr::C, 0x8700, Reply::Hash, Seed::Address},
    {0x2147, Addr::C, 0x8000, Reply::Hash, Seed::Block},
    {0x8867, Addr::C, 0x8000, Reply::Hash, Seed::Block},
    {0x19CC7, Addr::C, 0x9000, Reply::Hash, Seed::Block},
    {0x203E7, Addr::C, 0x8C00, Reply::Hash, Seed::Block},
    {0x21887, Addr::C, 0x8000, Reply::Hash, Seed::Block},
    {0x8447, Addr::C, 0x8000, Reply::Hash, Seed::Block},
    {0x10847, Addr::C, 0x8000, Reply::Hash, Seed::Block},
    {0x21047, Addr::C, 0x8000, Reply::Hash, Seed::Block},
    {0x80000, Addr::D, 0, Reply::Short, Seed::Block},
    {0xE000, Addr::E, 0x1000, Reply::Short, Seed::Block},
    {0x7000, Addr::E, 0x8000, Reply::Short, Seed::Block},
    {0x10000, Addr::E, 0, Reply::Short, Seed::Block},
    {0x8000, Addr::E, 0, Reply::Short, Seed::Block},
};
// Returns null for a format that is not listed. blockValue uses the result without a test, relying
// on blockFromQuery having refused such a format before.
const QueryMap* queryMap(std::uint32_t format) {
  for (const auto& q : kQueryMaps)
    if (q.format == format) return &q;
  return nullptr;
}

// These nine formats are the same as the Addr::C rows of kQueryMaps. They keep their option bytes
// in the last seven bytes of the image and share one set of option commands, so a new one belongs
// in both places.
bool isGroupC(std::uint32_t f) {
  switch (f) {
  case 0x1947:
  case 0x2147:
  case 0x8867:
  case 0x19CC7:
  case 0x203E7:
  case 0x21887:
  case 0x8447:
  case 0x10847:
  case 0x21047: return true;
  default: return false;
  }
}
// These two hold seven option registers without complements, where the rest of the group holds
// fourteen, and 0xAA means protected for them instead of unprotected.
bool plainOptions(std::uint32_t f) { return f == 0x8447 || f == 0x10847; }
// In these layouts, write addresses below 0x8000 name a second region that lies behind the main
// one in the image; addressFromWrite moves it there.
bool splitLayout(std::uint32_t f) {
  return f == 0x21887 || f == 0x8447 || f == 0x10847 || f == 0x21047;
}

// The boot loader's block value: the hash of one 128-byte block.
std::uint32_t blockHash(const std::uint8_t* p, std::uint32_t seed) {
  std::uint32_t h = seed;
  for (std::uint32_t i = 0; i < 128; ++i) {
    h += p[i];
    h ^= (h & 0x7F80u) >> 3;
    h += i % 7u;
    h = rotl32(h, 1);
  }
  return h;
}

// b1 and b2 are matched exactly as they follow the colon. Several rates appear under more than one
// pair, and a pair that is not in the table is refused with '-'.
struct SpeedCommand {
  std::uint8_t b1, b2;
  std::uint32_t baud;
};
// ":" and two bytes: the boot loader's baud rate register values it knows.
constexpr SpeedCommand kSpeeds[] = {
    {0x00, 0x4E, 6400},   {0x00, 0x1A, 19200}, {0x00, 0x0D, 38400},
    {0x0B, 0x08, 115200}, {0x01, 0x34, 19200}, {0xF6, 0xFF, 38400},
    {0xF3, 0xFF, 57600},  {0xD9, 0xFF, 9600},  {0x0F, 0xDD, 57600},
};

// Low byte first, 0xFFB2 becomes B2 FF; high byte first, 0xDB00 becomes DB 00.
std::string word(std::uint16_t w, bool lowFirst) {
  std::string s;
  s += static_cast<char>(lowFirst ? w & 0xFF : w >> 8);
  s += static_cast<char>(lowFirst ? w >> 8 : w & 0xFF);
  return s;
}

} // namespace

// Each of the three steps can be undone, so different bytes stay different. 0x01 rotates to 0x02,
// inverts to 0xFD and ends as 0xC8.
std::uint8_t Garble(std::uint8_t b) { return u8(inv(rotl8(b)) ^ 0x35u); }

// The first switch sets how a type is brought from its application into the boot loader and at
// which rates; the second sets what it does after an update. A type missing from either keeps the
// defaults of EntryProfile there. A bootBaud of 0 means the boot loader stays at the rate the
// application was using.
EntryProfile ProfileFor(std::uint16_t type) {
  using P = Parity;
  EntryProfile p;
  const std::string e = values::entryString(type);
  // Sets the entry string to the one looked up for the type, so a case with another string has to
  // assign p.entry after this call. It leaves the greetings and the prompt delay alone.
  auto prompt = [&](EntryKind k, LineSetting app, std::vector<std::uint16_t> words,
                    std::uint32_t boot, std::uint32_t restart) {
    p.kind = k;
    p.app = app;
    p.entry = e;
    p.words = std::move(words);
    p.bootBaud = boot;
    p.restartBaud = restart;
  };
  // The answer is the command in lower case, "ISJ" being answered by "isj"; the conversion is
  // right for capital letters only. The answer is first filled with spaces because the transform
  // writes into characters that must already exist. An alternative command, where there is one, is
  // answered by "isp".
  auto card = [&](std::string cmd, std::string alt, std::uint32_t normal, std::uint32_t restart) {
    p.kind = EntryKind::BusCard;
    p.app = {4800, P::Even};
    p.entry = cmd;
    p.answer = std::string(cmd.size(), ' ');
    std::transform(cmd.begin(), cmd.end(), p.answer.begin(),
                   [](char c) { return static_cast<char>(c - 'A' + 'a'); });
    p.altEntry = alt;
    p.altAnswer = alt.empty() ? "" : "isp";
    p.bootBaud = normal;
    p.restartBaud = restart;
  };
  switch (type) {
  case 12:
  case 25:
  case 27:
  case 33:
  case 34:
  case 36:
  case 40:
  case 41:
  case 61: prompt(EntryKind::SpeedWord, {9600, P::None}, {0x3066}, 0, 19200); break;
  case 29:
  case 30:
  case 37:
  // No word list here: appByte takes a single byte after the entry string, 0, 3 or 12.
  case 42: prompt(EntryKind::SpeedByte, {9600, P::None}, {}, 19200, 19200); break;
  case 14: card("ISP", "", 57600, 19200); break;
  case 15: card("ISJ", "ISP", 57600, 19200); break;
  case 16: card("IST", "", 28800, 9600); break;
  case 20: card("ISS", "", 57600, 19200); break;
  case 59: card("ISA", "", 115200, 115200); break;
  case 60: card("ISB", "", 115200, 115200); break;
  case 21:
  // Table words are matched high byte first, unlike the words of the other kinds.
  case 52: prompt(EntryKind::SpeedTable, {4800, P::None}, {0xDB00}, 0, 4800); break;
  case 22:
  case 23: prompt(EntryKind::SpeedTable, {38400, P::None}, {0xC000}, 0, 4800); break;
  case 35:
  case 102:
  case 123:
    prompt(EntryKind::SpeedTable, {115200, P::None}, {0x9A0E}, 0, 115200);
    // With no entry string, types 102 and 123 are entered by the two bytes 9A 0E alone.
    if (type != 35) p.entry.clear();
    break;
  case 49: prompt(EntryKind::SpeedTable, {19200, P::None}, {0xC900}, 0, 4800); break;
  case 65: prompt(EntryKind::SpeedTable, {9600, P::None}, {0xFFB2}, 0, 19200); break;
  case 92: prompt(EntryKind::SpeedTable, {4800, P::Even}, {0xDB00}, 0, 4800); break;
  case 103: prompt(EntryKind::SpeedTable, {115200, P::None}, {0x9A0F}, 0, 115200); break;
  case 127: prompt(EntryKind::SpeedTable, {115200, P::None}, {0x9A10}, 0, 115200); break;
  case 17:
  case 31:
  case 32: prompt(EntryKind::WordLE, {57600, P::None}, {0xFFF3}, 0, 19200); break;
  case 1:
  case 58:
  case 9:
  case 19:
  case 56:
  case 104: prompt(EntryKind::WordLE, {4800, P::None}, {0xFFB2}, 0, 9600); break;
  case 6:
  case 57: prompt(EntryKind::WordLE, {4800, P::None}, {0xFFB2}, 0, 9600); break;
  case 11: prompt(EntryKind::WordLE, {9600, P::None}, {0xFFB2}, 0, 19200); break;
  case 3:
  case 8: prompt(EntryKind::WordLE, {19200, P::None}, {0xFFF3}, 28800, 19200); break;
  case 254: prompt(EntryKind::WordLE, {4800, P::None}, {0xFF64}, 0, 19200); break;
  case 255: prompt(EntryKind::WordLE, {9600, P::None}, {0xFFD9}, 0, 9600); break;
  case 46:
    prompt(EntryKind::WordLE, {38400, P::None}, {0xFFF6}, 0, 9600);
    p.entry = values::entryString18();
    break;
  case 47:
  case 48:
    prompt(EntryKind::WordLE, {19200, P::None}, {0xFFEC}, 0, 9600);
    // The type number is the last byte of the string, and appByte expects the word after it, so
    // the full sequence ends with the type, EC and FF.
    p.entry = values::entryString15(type) + static_cast<char>(type);
    break;
  case 10:
    prompt(EntryKind::Plain, {9600, P::None}, {}, 19200, 19200);
    p.entry = values::entryString7();
    break;
  case 50:
  case 62: prompt(EntryKind::Plain, {115200, P::None}, {}, 0, 115200); break;
  case 135:
  case 140:
    // The tool reopens at 19200 about 230 ms after the entry string.
    prompt(EntryKind::Plain, {115200, P::None}, {}, 19200, 19200);
    // A '?' sent before the tool has reopened would be lost; 400 ms leaves about 170 ms to spare.
    p.promptDelayMs = 400;
    break;
  case 5: prompt(EntryKind::WordLE, {19200, P::None}, {0xFFEC}, 0, 9600); break;
  case 13: prompt(EntryKind::WordLE, {19200, P::None}, {0xFFD9}, 0, 19200); break;
  case 18: prompt(EntryKind::WordLE, {57600, P::None}, {0xFFF3}, 0, 19200); break;
  case 66: prompt(EntryKind::WordLE, {38400, P::None}, {0xFFF6}, 0, 9600); break;
  case 26:
  case 160:
    prompt(EntryKind::EntryAnnounce, {115200, P::None}, {}, 115200, 115200);
    p.greeting = p.powerOnGreeting = Greeting::Announce;
    break;
  case 63:
  case 64:
    prompt(EntryKind::Plain, {115200, P::None}, {}, 0, 115200);
    p.powerOnGreeting = Greeting::Announce;
    break;
  case 137:
    prompt(EntryKind::EntryAnnounce, {19200, P::None}, {}, 115200, 115200);
    p.greeting = p.powerOnGreeting = Greeting::Announce;
    p.memoryWrite = true; // no erase: it stores each block as it comes
    break;
  case 161:
    // Entry string at 38400; the boot loader announces at 115200.
    prompt(EntryKind::EntryAnnounce, {38400, P::None}, {}, 115200, 115200);
    p.greeting = p.powerOnGreeting = Greeting::Announce;
    break;
  case 51:
    p.restartBaud = 57600;
    p.powerOnGreeting = Greeting::Announce;
    break;
  case 24:
  case 86:
    prompt(EntryKind::Plain, {57600, P::None}, {}, 57600, 57600);
    p.entry = std::string(values::kEntry2Byte);
    break;
  case 94:
    prompt(EntryKind::Plain, {115200, P::None}, {}, 115200, 115200);
    p.entry = values::switchString8(94);
    // The entry string comes outside the envelopes, so heard looks for it in the raw bytes before
    // they are unwrapped.
    p.rawEntry = true;
    p.greeting = p.powerOnGreeting = Greeting::Announce;
    break;
  case 28:
  case 53:
  case 54:
  case 55:
  case 68:
  case 69:
  case 70:
  case 71:
  case 72:
  case 73:
  case 74:
  case 75:
  case 83:
  case 84:
  case 85:
  case 95:
  case 118:
  case 129:
  case 134:
  case 151:
    // The run's challenge at 115200; the boot loader then announces at 115200, and at 4800
    // after power on for the slow bus devices.
    prompt(EntryKind::Challenge, {115200, P::None}, {}, 115200,
           type == 28 || type == 118 || type == 134 || type == 151 ? 4800 : 115200);
    p.greeting = p.powerOnGreeting = Greeting::Announce;
    // These types send no challenge of their own accord while the application runs; serviceEntry
    // starts it.
    p.challengeAfterService = type == 53 || type == 54 || type == 55 || type == 95 || type == 129;
    // A second rate at which the running application listens, for its serial number lines; hears
    // switches the line to it.
    if (type == 28 || type == 118 || type == 134 || type == 151) p.serialBaud = 4800;
    break;
  case 7:
    prompt(EntryKind::Hello, {4800, P::None}, {0xFFB2}, 0, 9600);
    // The check byte covers the fixed part and the word, so it is worked out after both are in
    // place and appended last.
    p.entry = std::string(values::kFamily7Fixed) + word(0xFFB2, true);
    p.entry += static_cast<char>(values::family7CheckByte(p.entry));
    break;
  case 2:
  case 45:
    prompt(EntryKind::Service, {38400, P::None}, {}, 0, 19200);
    // A rate other than 0 is what lets serviceEntry open the boot loader for these types.
    p.serviceBaud = 38400;
    break;
  case 4:
  case 44:
  case 110:
    prompt(EntryKind::Service, {9600, P::None}, {}, 0, 19200);
    p.serviceBaud = 9600;
    break;
  case 146:
  case 147:
  case 148:
  case 152:
  case 153:
    // Encrypted entry at 19200; the boot loader then announces at 115200.
    prompt(EntryKind::Encrypted, {19200, P::None}, {}, 115200, 115200);
    p.greeting = p.powerOnGreeting = Greeting::Announce;
    p.promptDelayMs = 300;
    break;
  case 43:
  case 87:
  case 96:
  case 98:
  case 130:
    // USB serial devices: the switch string at 115200; the port goes away and comes back as
    // the boot loader's, which says it is ready until the tool speaks. After power on it
    // waits silently.
    prompt(EntryKind::Plain, {115200, P::None}, {}, 115200, 115200);
    p.entry = values::switchString13(type);
    p.greeting = Greeting::Ready;
    p.powerOnGreeting = Greeting::Silent;
    p.reenumerates = true;
    break;
  case 116:
    prompt(EntryKind::Plain, {115200, P::None}, {}, 115200, 115200);
    p.entry = values::switchString16();
    p.greeting = p.powerOnGreeting = Greeting::Ready;
    break;
  case 117:
    // The application itself takes the start command and hands over to the boot loader.
    prompt(EntryKind::Plain, {115200, P::None}, {}, 115200, 115200);
    p.entry = values::kStartCommand;
    p.greeting = Greeting::Ready;
    p.powerOnGreeting = Greeting::Silent;
    break;
  case 99:
    // Its boot string comes in a command frame; the application spots it in the stream.
    prompt(EntryKind::Plain, {19200, P::None}, {}, 19200, 19200);
    p.entry = values::bootString18(99);
    break;
  case 157:
  case 158:
    prompt(EntryKind::EntryAnnounce, {115200, P::None}, {}, 115200, 115200);
    p.greeting = p.powerOnGreeting = Greeting::Announce;
    break;
  // Keypads and bus devices woken from their sleep: a run of 0xFF and a synchronisation
  // string, a start text at 1200 bit/s, or an entry string at 4800; the boot loader then
  // announces itself.
  case 76:
  case 77:
  case 78:
  case 79:
  case 111:
  case 119:
  case 120:
  case 121:
  case 122:
  case 124:
  case 125:
  case 136:
  case 150:
    prompt(EntryKind::Plain, {type == 79 ? 115200u : 9600u, P::None}, {}, 115200, 115200);
    // One 0xFF is enough although the tool sends a run of them: the match looks at the end of what
    // was received, and a longer run ends the same way.
    p.entry = "\xFF" + std::string(values::kSync6);
    p.greeting = p.powerOnGreeting = Greeting::Announce;
    break;
  case 91:
  case 113:
  case 128:
  case 133: {
    const std::uint32_t baud = type == 91 ? 9600 : 115200;
    prompt(EntryKind::Plain, {baud, P::None}, {}, baud, baud);
    p.entry = "\xFF" + std::string(values::kSync5);
    p.greeting = p.powerOnGreeting = Greeting::Announce;
    break;
  }
  case 67:
  case 89:
    prompt(EntryKind::Plain, {1200, P::None}, {}, 115200, 115200);
    p.entry = "\xFF" + values::startText14(type);
    p.greeting = p.powerOnGreeting = Greeting::Announce;
    break;
  case 90:
  case 93:
  case 112:
  case 126:
  case 132:
  case 143:
  case 149:
    prompt(EntryKind::Plain, {4800, P::None}, {}, 4800, 4800);
    p.greeting = p.powerOnGreeting = Greeting::Announce;
    break;
  case 80:
  case 88:
    // No way in from the application: only a power cycle starts the boot loader.
    p.restartBaud = 115200;
    p.powerOnGreeting = Greeting::Announce;
    break;
  case 114:
  case 115:
    p.restartBaud = 9600;
    p.powerOnGreeting = Greeting::Announce;
    break;
  case 81:
  case 82:
  case 97:
    p.restartBaud = 4800;
    p.powerOnGreeting = Greeting::Announce;
    break;
  case 101:
    p.restartBaud = 9600;
    p.powerOnGreeting = Greeting::Announce;
    break;
  case 109:
    p.restartBaud = 4800;
    // In this mode frameDone waits for one fixed block and answers it with '?'; commands are taken
    // after that.
    p.powerOnGreeting = Greeting::Pattern;
    break;
  default:
    if (type >= 193 && type <= 207) {
      // Expanders: entered and kept in the boot loader by the bus commands, at 38400.
      p.app = {38400, P::None};
      p.bootBaud = p.restartBaud = 38400;
      p.greeting = p.powerOnGreeting = Greeting::Silent;
    }
    break;
  }
  // Independent of the way in, so a type may appear in both switches. afterUpdateBaud is the rate
  // of the first words after the update.
  switch (type) {
  case 29:
  case 30:
  case 37:
  case 42:
  case 135:
  case 140:
    p.afterUpdate = AfterUpdate::Question;
    p.afterUpdateBaud = 19200;
    break;
  case 102:
  case 119:
  case 120:
  case 121:
  case 122:
  case 123:
  case 124:
  case 125:
  case 136:
  case 150: p.afterUpdate = AfterUpdate::Run; break;
  case 26:
  case 146:
  case 147:
  case 148:
  case 152:
  case 153:
  case 157:
  case 158:
  case 160: p.afterUpdate = AfterUpdate::Ready; break;
  case 99:
    p.afterUpdate = AfterUpdate::Ready;
    p.afterUpdateBaud = 19200;
    break;
  case 105:
  case 131:
  case 144:
  case 154: p.afterUpdate = AfterUpdate::Reattach; break;
  case 138:
  case 159: p.afterUpdate = AfterUpdate::Install; break;
  default: break;
  }
  return p;
}

// Members are initialised in the order of their declaration, so cfg_ has to be declared before
// profile_ and rng_, which read it. A profile given in the configuration replaces the one for the
// type.
Engine::Engine(DeviceConfig config)
    : cfg_(std::move(config)), profile_(cfg_.profile ? *cfg_.profile : ProfileFor(cfg_.type)),
      rng_(cfg_.faults.seed) {
  // A bridge simulates just the first of the devices behind it, as a complete engine of its own.
  if (!cfg_.behind.empty()) module_ = std::make_unique<Engine>(cfg_.behind.front());
  mem_ = cfg_.memory;
  // An image shorter than the memory is padded with erased bytes and a longer one is cut.
  // cfg_.memory itself stays as given, because firmwareStarts compares against it later.
  mem_.resize(cfg_.format, 0xFF);
  protected_ = cfg_.protectedMemory;
  // Needs the memory and the protection flag in place: the default registers are taken from the
  // end of the image or depend on the flag.
  setUpRegisters(cfg_.optionBytes);
  const std::uint16_t t = cfg_.type;
  if (t == 24 || t == 86) framing_ = Framing::AsciiHex;
  if (t == 100 || t == 105 || t == 131 || t == 138 || t == 141 || t == 142 || t == 144 ||
      t == 154 || t == 159 || t == 262)
    framing_ = Framing::Usb;
  // A plain report holds the W answer whole; the tool cuts it to its 7 characters.
  if ((t == 100 || t == 138 || t == 159) && !cfg_.idLayout) cfg_.idLayout = IdLayout::W;
  if ((t == 94 || t == 95 || t == 129) && !cfg_.plainLine) framing_ = Framing::Envelope;
  if (t >= 193 && t <= 207 && !(t == 199 && cfg_.plainLine)) {
    framing_ = Framing::Bus;
    if (!cfg_.idLayout) cfg_.idLayout = IdLayout::V; // the answer expanders give
  }
  // The expander profile does not fit a device on a plain line, so it is replaced as a whole. A
  // profile given in the configuration is left alone.
  if (t == 199 && cfg_.plainLine && !cfg_.profile) {
    // Alone on its line: entry string at 19200 (or 4800), announcement at 4800.
    profile_ = EntryProfile{};
    profile_.kind = EntryKind::EntryAnnounce;
    profile_.app = {19200, Parity::None};
    profile_.entry = values::entryString30199();
    profile_.bootBaud = profile_.restartBaud = 4800;
    profile_.greeting = profile_.powerOnGreeting = Greeting::Announce;
  }
  line_ = profile_.app;
  // Timer times are absolute, so the first challenge is due 500 ms after the zero of the caller's
  // clock.
  if (profile_.kind == EntryKind::Challenge && !profile_.challengeAfterService)
    at(kChallengeEveryMs, kEvChallenge);
  // These USB devices have no application of their own on the bus: the loader answers.
  const bool loaderOnly = t == 138 || t == 159;
  // Blank memory holds no application to run. The device is put straight into the boot loader at
  // its restart rate and says nothing yet; a blank one on a serial line starts greeting in
  // connected.
  if (cfg_.startInBootLoader || blank() || loaderOnly) {
    mode_ = Mode::Boot;
    line_ = {profile_.restartBaud, Parity::None};
  }
}

// Fills options_ from the configuration or, when that gives nothing, with defaults for the format,
// and then forces the number of registers the format has.
void Engine::setUpRegisters(std::vector<std::uint8_t> given) {
  options_ = std::move(given);
  if (options_.empty()) {
    if (isGroupC(cfg_.format)) {
      // The seven option bytes are the last ones of the image: for format 0x2147 they lie at
      // 0x2140 to 0x2146. Where complements are kept, each byte is followed by its own, which
      // makes fourteen registers.
      for (std::uint32_t i = 0; i < 7; ++i) {
        const std::uint8_t v = mem_[cfg_.format - 7 + i];
        options_.push_back(v);
        if (!plainOptions(cfg_.format)) options_.push_back(inv(v));
      }
    } else if (cfg_.format == 0xD6C0) {
      options_ = {0x01, 0xF8, 0xF8};
    } else if (cfg_.format == 0x3FF40) {
      options_ = {0x01, 0xF8, 0xFC};
    } else if (cfg_.format == 0x3FFC4 || cfg_.format == 0xBF184) {
      options_ = {0xD9, 0x02, 0xFF, 0xFF, 0xFF, 0xFC};
      // This first register shows the protection: 0xBB while it is on, 0xD9 otherwise.
      if (protected_) options_[0] = 0xBB;
    }
  }
  // The registers the microcontroller has, whatever the configuration gave.
  std::size_t registers = 0;
  // Formats named in none of these lines have no registers, and their list ends up empty.
  if (isGroupC(cfg_.format)) registers = plainOptions(cfg_.format) ? 7 : 14;
  if (cfg_.format == 0xD6C0 || cfg_.format == 0x3FF40) registers = 3;
  if (cfg_.format == 0x3FFC4 || cfg_.format == 0xBF184) registers = 6;
  // Cuts a list that is too long and pads a short one, so that optionCommand can index the
  // registers of these formats without a test.
  options_.resize(registers, 0xFF);
}

// True for a type 40 device whose loader is older than "109". leaveModule raises the version once
// a module has been written, after which the next erase reaches the device memory.
bool Engine::writesItsLoader() const {
  return cfg_.type == kModuleLoaderType && cfg_.loaderVersion < kModuleLoaderVersion;
}

// Puts the device's own memory, registers and protection aside and lets a blank 32 KiB module
// stand in their place, so erase, write and verify need no special case. Must not run twice in a
// row: the second call would set the module aside in place of the device memory. The erase command
// checks for that.
void Engine::startOnModule() {
  deviceAside_ = Aside{cfg_.format, std::move(mem_), std::move(options_), protected_};
  cfg_.format = kLoaderModuleFormat;
  mem_.assign(kLoaderModuleFormat, 0xFF);
  protected_ = false;
  setUpRegisters({});
}

// Undoes startOnModule and does nothing when no memory is set aside, so restarts may call it
// freely.
void Engine::leaveModule() {
  if (!deviceAside_) return;
  // Has to come before the memory is put back, because blank looks at whatever mem_ holds, here
  // still the module. A written module makes the new loader version take over; an empty one leaves
  // the old version.
  if (!blank()) cfg_.loaderVersion = kModuleLoaderVersion;
  cfg_.format = deviceAside_->format;
  mem_ = std::move(deviceAside_->memory);
  options_ = std::move(deviceAside_->options);
  protected_ = deviceAside_->protectedMemory;
  deviceAside_.reset();
}

// Returns a value from 0 up to but not including 1, from the generator seeded by the
// configuration, so a fault pattern can be repeated. Callers test the rate first, so a fault that
// is switched off draws no number and does not shift the others.
double Engine::chance() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }

// Scans the whole memory, or the module while that stands in. Memory of length zero counts as
// blank.
bool Engine::blank() const {
  return std::all_of(mem_.begin(), mem_.end(), [](std::uint8_t b) { return b == 0xFF; });
}

// The view points at a parameter, which is fine here because send copies the bytes before it
// returns.
void Engine::sendByte(std::uint8_t b, std::uint32_t now, std::uint32_t delay) {
  send(std::string_view(reinterpret_cast<const char*>(&b), 1), now, delay);
}

// Wraps the answer for the framing, then queues it byte by byte. Each byte keeps the line setting
// valid at the time of the call, so changing line_ afterwards does not touch an answer already
// queued; the speed command and the restarts rely on this. Envelope and USB devices answer
// unwrapped.
void Engine::send(std::string_view bytes, std::uint32_t now, std::uint32_t delay) {
  const Faults& f = cfg_.faults;
  if (f.silent || bytes.empty()) return;
  std::string line(bytes);
  if (framing_ == Framing::AsciiHex) line = asciiHexFrame(bytes);
  if (framing_ == Framing::Bus) line = busFrame(bytes);
  for (char ch : line) {
    auto b = static_cast<std::uint8_t>(ch);
    // The faults act on the framed bytes, so a lost or changed byte can break the frame and its
    // check. A corrupted byte has one random bit flipped.
    if (f.lossRate > 0 && chance() < f.lossRate) continue;
    if (f.corruptRate > 0 && chance() < f.corruptRate) b = u8(b ^ (1u << (rng_() % 8u)));
    out_.push_back({b, now + delay + f.lateMs, line_, false});
    if (f.dupRate > 0 && chance() < f.dupRate) out_.push_back(out_.back());
  }
  // The mark goes to the last byte in the queue, which is an earlier one if the final byte was
  // lost.
  if (!out_.empty()) out_.back().endOfMessage = true;
}

// The frame is 00, "fl", '0', two digits of length, two digits for each byte, two digits of check
// sum and 'X'. The single byte '?' gives the digits 0013F, and the sum, started at 7 and rotated
// after each digit, comes to C8. Data past 255 bytes is cut, as the length has two digits.
std::string Engine::asciiHexFrame(std::string_view data) const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string digits;
  const std::size_t n = std::min<std::size_t>(data.size(), 255);
  digits += '0';
  digits += kHex[n >> 4];
  digits += kHex[n & 15];
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<std::uint8_t>(data[i]);
    digits += kHex[b >> 4];
    digits += kHex[b & 15];
  }
  std::uint8_t sum = 7;
  for (char ch : digits)
    sum = rotl8(u8(sum + static_cast<std::uint8_t>(ch)));
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  std::string f("\0fl", 3);
  f += digits;
  f += kHex[sum >> 4];
  f += kHex[sum & 15];
  f += 'X';
  return f;
}

std::string Engine::busFrame(std::string_view data) const {
  std::string f("\xFF\xFF", 2);
  f += static_cast<char>(u8(cfg_.busAddress >> 8));
  f += static_cast<char>(u8(cfg_.busAddress));
  // The length byte is the data size plus 2, which makes the whole frame that value plus 7 bytes
  // long, the same relation busIn expects: a one-byte answer has length 3 and takes 10 bytes.
  f += static_cast<char>(u8(static_cast<std::uint32_t>(data.size()) + 2u));
  f += '\xFF';
  f += '\0'; // the status byte the tool's receiver passes over
  f += data;
  std::uint16_t sum = 0x1357;
  // Starts at 2, leaving out the two 0xFF that mark the start of the frame.
  for (std::size_t i = 2; i < f.size(); ++i)
    sum = addRotate16(sum, static_cast<std::uint8_t>(f[i]));
  f += static_cast<char>(u8(sum >> 8));
  f += static_cast<char>(u8(sum));
  return f;
}

// The first withheldAcks confirmations are swallowed, while the command they belong to has still
// taken effect. A '+' sent directly through sendByte, as for a key exchange or a blank check, is
// not counted.
void Engine::ack(std::uint32_t now, std::uint32_t delay) {
  if (withheld_ < cfg_.faults.withheldAcks) {
    ++withheld_;
    return;
  }
  sendByte('+', now, delay);
}

// t is a point on the caller's clock, not a delay.
void Engine::at(std::uint32_t t, int event) { timers_.emplace(t, event); }

std::optional<std::uint32_t> Engine::nextTimer() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first;
}

// Fires what has come due, in order of time. A fired event may queue further ones, and the loop
// takes those too if they are already due, so a late call catches up.
void Engine::runTimers(std::uint32_t now) {
  if (module_ != nullptr) {
    // The module's answers go out through the bridge's reports.
    module_->runTimers(now);
    auto& theirs = module_->output();
    out_.insert(out_.end(), theirs.begin(), theirs.end());
    theirs.clear();
  }
  // The signed difference still counts a time just before the 32-bit clock wraps as due: now 5
  // against 0xFFFFFFFE gives 7.
  while (!timers_.empty() && static_cast<std::int32_t>(now - timers_.begin()->first) >= 0) {
    // The entry is copied and removed before it fires, because fire may add timers or clear them
    // all. It gets the due time rather than the current one, so repeated events keep their spacing
    // when the caller is late.
    const auto [t, ev] = *timers_.begin();
    timers_.erase(timers_.begin());
    fire(ev, t);
  }
}

// Leaves the module and empties both queues first, then starts the boot loader with its power-on
// greeting. The timeout starts the application if nobody has spoken by then.
void Engine::powerCycle(std::uint32_t now) {
  leaveModule();
  timers_.clear();
  out_.clear();
  ++restarts_;
  enterBootLoader(now, {profile_.restartBaud, Parity::None}, profile_.powerOnGreeting,
                  kPromptDelayMs);
  // Must follow enterBootLoader, which clears these flags. A blank device repeats its prompt until
  // a command arrives.
  greetUntilCommand(blank());
  at(now + kPromptDelayMs + kPowerOnWindowMs, kEvBootTimeout);
}

void Engine::connected(std::uint32_t now) {
  // USB devices (their loaders included) and bus expanders are not greeting on a line.
  if (mode_ != Mode::Boot || !blank() || cfg_.startInBootLoader || framing_ == Framing::Bus ||
      framing_ == Framing::Usb)
    return;
  // Restarts the greeting of a blank device from the beginning, so that whoever opens the line
  // hears all of it.
  timers_.clear();
  enterBootLoader(now, {profile_.restartBaud, Parity::None}, profile_.powerOnGreeting,
                  kPromptDelayMs);
  greetUntilCommand(true);
}

// Remembers the command count, so that kEvPromptAgain stops at the first complete command; stray
// bytes alone do not silence the prompt.
void Engine::greetUntilCommand(bool on) {
  promptRepeats_ = greetsUntilCommand_ = on;
  commandsAtGreeting_ = commands_;
}

// The mode changes at once, but the new line setting and the greeting wait for kEvBoot after the
// delay. Everything that belongs to a session is reset here: scrambling, unlock stages, a
// half-read frame and the flags of the greeting. Timers already pending are not touched.
void Engine::enterBootLoader(std::uint32_t now, LineSetting setting, Greeting greeting,
                             std::uint32_t delay) {
  pendingLine_ = setting;
  mode_ = greeting == Greeting::Announce  ? Mode::Announcing
          : greeting == Greeting::Pattern ? Mode::Pattern
                                          : Mode::Prompted;
  greetingSilent_ = greeting == Greeting::Silent;
  greetingReady_ = greeting == Greeting::Ready;
  promptRepeats_ = greetsUntilCommand_ = false;
  // With this cleared, the next block written starts a fresh image on devices that collect their
  // update before installing it.
  wrote_ = false;
  scrambling_ = false;
  unlockStage_ = 0;
  optFlashKey_ = optOptionKey_ = 0;
  optUnlocked_ = false;
  region8000Unlocked_ = false;
  inFrame_ = zeroPending_ = false;
  tail_.clear();
  heard_ = false;
  announceLeft_ = kAnnounceCount;
  at(now + delay, kEvBoot);
}

// Completes a freshly written memory from an image it matches, trying the known images first and
// then the configured one. Bytes still erased in memory are not compared; the first image that
// fits replaces the whole memory, and without a fit nothing changes.
void Engine::firmwareStarts() {
  auto known = cfg_.knownImages;
  known.push_back(cfg_.memory);
  for (const auto& k : known) {
    // An image of another size is passed over, including a configured one shorter than the memory.
    if (k.size() != mem_.size()) continue;
    // Every written byte equals the image; the bytes left erased are the ones it brings along.
    std::size_t same = 0, programmed = 0;
    bool fits = true;
    for (std::size_t i = 0; i < k.size() && fits; ++i) {
      if (k[i] != 0xFF) ++programmed;
      if (mem_[i] == 0xFF) continue;
      fits = mem_[i] == k[i];
      ++same;
    }
    if (!fits || programmed == 0 || same < 512) continue; // a few blocks at least
    mem_ = k;
    return;
  }
}

// The module has to be left first, so that it is the device's own memory that is completed and
// started.
void Engine::startApp(std::uint32_t now) {
  leaveModule();
  firmwareStarts();
  runApplication(now);
}

// With blank memory there is nothing to run, so the device starts over in its boot loader.
// resetMidWrite calls this directly, which keeps firmwareStarts from completing an image that was
// torn off.
void Engine::runApplication(std::uint32_t now) {
  if (blank()) {
    powerCycle(now);
    return;
  }
  mode_ = Mode::App;
  line_ = profile_.app;
  scrambling_ = false;
  tail_.clear();
  appLine_.clear();
  if (profile_.kind == EntryKind::Challenge && !profile_.challengeAfterService)
    at(now + kChallengeEveryMs, kEvChallenge);
}

void Engine::fire(int event, std::uint32_t now) {
  switch (event) {
  case kEvBoot:
    // From here on the device speaks at the boot loader's rate; until now it was still on the old
    // one.
    line_ = pendingLine_;
    if (mode_ == Mode::Announcing) {
      // The tool's key request comes scrambled from this fixed start value, since no key has been
      // exchanged yet. frameDone replaces it with a fresh key.
      state_ = values::kScramblerStart;
      scrambling_ = true;
      fire(kEvAnnounce, now);
    } else if (greetingSilent_) {
      mode_ = Mode::Boot;
    } else if (greetingReady_) {
      mode_ = Mode::Boot;
      fire(kEvReadyAgain, now);
    } else {
      sendByte('?', now);
      if (promptRepeats_) at(now + kReadyEveryMs * 2, kEvPromptAgain);
    }
    break;
  case kEvPromptAgain:
    // Restarted by itself after an update, it keeps asking until someone talks to it.
    if (mode_ != Mode::Prompted || !promptRepeats_) break;
    // Two ways to stop: after power on a blank device waits for a complete command, while after an
    // update any byte heard is enough.
    if (greetsUntilCommand_ ? commands_ != commandsAtGreeting_ : heard_) break;
    sendByte('?', now);
    at(now + kReadyEveryMs * 2, kEvPromptAgain);
    break;
  case kEvAnnounce:
    if (mode_ != Mode::Announcing) break;
    send("????????", now);
    // Counts down from six. Blank memory keeps the announcements going past zero, because there is
    // no application to start.
    if (--announceLeft_ > 0 || blank())
      at(now + kAnnounceEveryMs, kEvAnnounce);
    else
      startApp(now);
    break;
  case kEvBlankDot:
    // One dot per step, then the verdict, which was settled when the command arrived.
    if (blank_ > 0) {
      --blank_;
      sendByte('.', now);
      at(now + kBlankDotMs, kEvBlankDot);
    } else {
      sendByte(blankOk_ ? '+' : '-', now);
    }
    break;
  case kEvStartApp: startApp(now); break;
  case kEvUpdated: {
    wrote_ = false;
    // The collected image becomes the memory only now. When nothing was collected, the memory
    // stays as it is.
    if (!received_.empty()) mem_.swap(received_);
    received_.clear();
    firmwareStarts();
    const LineSetting done{profile_.afterUpdateBaud, Parity::None};
    switch (profile_.afterUpdate) {
    case AfterUpdate::Question:
      line_ = done;
      mode_ = Mode::Prompted;
      sendByte('?', now);
      break;
    case AfterUpdate::Run:
      line_ = done;
      // Queued before startApp changes the line setting, so the text still goes out at the rate
      // for after the update.
      send("run", now);
      startApp(now);
      break;
    case AfterUpdate::Ready:
      line_ = done;
      send("rdy", now);
      enterBootLoader(now, {profile_.restartBaud, Parity::None}, profile_.powerOnGreeting,
                      kPromptDelayMs);
      // Set after enterBootLoader, which clears it. As greetsUntilCommand_ stays false, any byte
      // from the tool ends the repeated prompt.
      promptRepeats_ = true;
      break;
    case AfterUpdate::Reattach:
      // The network modules say which part they updated before they go.
      if (cfg_.type == 131) send("OK:ETH", now);
      if (cfg_.type == 144) send("OK:ZQ", now);
      if (cfg_.type == 154) send("OK:KESTA", now);
      ++reenumerations_;
      usbAwayMs_ = kUsbAwayMs;
      startApp(now);
      break;
    case AfterUpdate::Install:
      // Off the bus since the restart; back in its loader, which answers at once.
      enterBootLoader(now, line_, Greeting::Silent, 0);
      break;
    case AfterUpdate::None: startApp(now); break;
    }
    break;
  }
  case kEvChallenge:
    if (mode_ != Mode::App) break;
    // The same challenge for a while, so that an answer sent slowly still fits it.
    if (challengeSince_ == 0 || now - challengeSince_ >= kChallengeLifeMs) {
      // Zero stands for no challenge yet, so a challenge drawn at time 0 is noted as 1.
      challengeSince_ = now == 0 ? 1 : now;
      for (auto& x : challenge_)
        x = static_cast<std::uint8_t>(rng_() & 0xFFu);
    }
    {
      std::string c = "ISP";
      c.append(challenge_.begin(), challenge_.end());
      c += '\r';
      send(c, now);
    }
    at(now + kChallengeEveryMs, kEvChallenge);
    break;
  case kEvReadyAgain:
    if (mode_ != Mode::Boot || heard_ || !greetingReady_) break;
    send(readyText(), now);
    at(now + kReadyEveryMs, kEvReadyAgain);
    break;
  case kEvBootTimeout:
    // Any byte that got through since power on, or an application already running, cancels the
    // automatic start.
    if (!heard_ && mode_ != Mode::App && !blank()) startApp(now);
    break;
  default: break;
  }
}

// An empty pattern does not match, so a type without an entry string is not entered by the first
// byte that comes along. tail_ holds 64 bytes, which is the longest pattern that can be found.
bool Engine::tailIs(std::string_view pattern) const {
  return !pattern.empty() && tail_.size() >= pattern.size() &&
         std::string_view(tail_).substr(tail_.size() - pattern.size()) == pattern;
}

void Engine::receive(std::uint8_t b, std::uint32_t now) {
  // While the application runs, each incoming byte counts as one step of the "entry" phase, so the
  // configured ending falls on the byte with that number.
  if (mode_ == Mode::App && endsHere("entry")) return;
  const Faults& f = cfg_.faults;
  if (f.inLossRate > 0 && chance() < f.inLossRate) return;
  // A doubled byte goes through the whole decoder twice, as it would on a real line.
  if (f.inDupRate > 0 && chance() < f.inDupRate) heard(b, now);
  heard(b, now);
}

void Engine::heard(std::uint8_t b, std::uint32_t now) {
  rawTail_.push_back(static_cast<char>(b));
  if (rawTail_.size() > 64) rawTail_.erase(0, rawTail_.size() - 64);
  switch (framing_) {
  case Framing::Plain: process(b, now); break;
  case Framing::AsciiHex: asciiHexIn(b, now); break;
  case Framing::Envelope:
    // The switch string reaches the application unwrapped; everything else in envelopes.
    if (mode_ == Mode::App && profile_.rawEntry && !profile_.entry.empty() &&
        rawTail_.size() >= profile_.entry.size() &&
        rawTail_.compare(rawTail_.size() - profile_.entry.size(), std::string::npos,
                         profile_.entry) == 0) {
      ++restarts_;
      // A bootBaud of 0 keeps the current rate.
      enterBootLoader(now, {profile_.bootBaud != 0 ? profile_.bootBaud : line_.baud, Parity::None},
                      profile_.greeting, profile_.promptDelayMs);
      return;
    }
    envelopeIn(b, now);
    break;
  case Framing::Bus: busIn(b, now); break;
  case Framing::Usb: break; // a USB device is not on a serial line
  }
}

// Collects one frame of 00, "FLW", '0', two length digits, the data digits, two check digits and
// 'X'. A zero byte starts over at any point. The data goes on to process only when the length, the
// digits and the sum all agree; a bad frame is dropped without an answer.
void Engine::asciiHexIn(std::uint8_t b, std::uint32_t now) {
  if (b == 0x00) wire_.clear();
  wire_.push_back(static_cast<char>(b));
  if (wire_.size() > 600) wire_.clear();
  if (b != 'X' || wire_.size() < 10 || wire_.compare(0, 4, std::string("\0FLW", 4)) != 0) return;
  auto hex = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  auto pair = [&](std::size_t at) {
    const int hi = hex(wire_[at]), lo = hex(wire_[at + 1]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
  };
  const int len0 = hex(wire_[4]), len = pair(5);
  // Ten characters surround the data digits, so one data byte makes a frame of 12.
  if (len0 != 0 || len < 0 || wire_.size() != 10u + 2u * static_cast<std::size_t>(len)) return;
  std::uint8_t sum = 7;
  // The sum covers the '0', the length digits and the data digits, not the start mark.
  for (std::size_t i = 4; i < 7u + 2u * static_cast<std::size_t>(len); ++i)
    sum = rotl8(u8(sum + static_cast<std::uint8_t>(wire_[i])));
  if (pair(wire_.size() - 3) != sum) return;
  std::string data;
  for (int i = 0; i < len; ++i) {
    const int v = pair(7u + 2u * static_cast<std::size_t>(i));
    if (v < 0) return;
    data += static_cast<char>(v);
  }
  wire_.clear();
  for (char ch : data)
    process(static_cast<std::uint8_t>(ch), now);
}

// The envelope is "ZQ", a two-byte length, a prefix byte, the data and a two-byte check, high
// bytes first. The length counts prefix, data and check, so one data byte gives 4 and an envelope
// of 8 bytes; less than 3 cannot be right.
void Engine::envelopeIn(std::uint8_t b, std::uint32_t now) {
  wire_.push_back(static_cast<char>(b));
  // Resynchronise on "ZQ".
  while (!wire_.empty() && wire_[0] != 'Z')
    wire_.erase(0, 1);
  if (wire_.size() >= 2 && wire_[1] != 'Q') {
    wire_.erase(0, 1);
    return;
  }
  if (wire_.size() < 4) return;
  const std::size_t n = static_cast<std::size_t>(byteAt(wire_, 2)) << 8 | byteAt(wire_, 3);
  if (n < 3) {
    wire_.clear();
    return;
  }
  if (wire_.size() < 4 + n) return;
  std::uint16_t sum = 0;
  for (std::size_t i = 4; i < 4 + n - 2; ++i)
    sum = addRotate16(sum, byteAt(wire_, i));
  // The complement of the sum over prefix and data is what travels.
  sum = static_cast<std::uint16_t>(~sum);
  const std::uint16_t got =
      static_cast<std::uint16_t>(byteAt(wire_, 2 + n) << 8 | byteAt(wire_, 3 + n));
  const std::uint8_t prefix = cfg_.type == 94 ? 1 : 3;
  const std::string data = wire_.substr(5, n - 3);
  const bool ok = got == sum && byteAt(wire_, 4) == prefix;
  // The envelope is removed whether it was good or not, and bytes that followed it are kept for
  // the next one.
  wire_.erase(0, 4 + n);
  if (!ok) return;
  for (char ch : data)
    process(static_cast<std::uint8_t>(ch), now);
}

void Engine::busIn(std::uint8_t b, std::uint32_t now) {
  wire_.push_back(static_cast<char>(b));
  // A frame starts with exactly two 0xFF. When the third byte is 0xFF too, the window slides on by
  // one, so a longer run of them before the frame does no harm.
  while (wire_.size() >= 2 && (byteAt(wire_, 0) != 0xFF || byteAt(wire_, 1) != 0xFF ||
                               (wire_.size() >= 3 && byteAt(wire_, 2) == 0xFF)))
    wire_.erase(0, 1);
  // The whole frame is its length byte plus 7: a one-byte command has length 2 and takes 9 bytes.
  if (wire_.size() < 7 || static_cast<std::size_t>(byteAt(wire_, 4)) + 7 != wire_.size()) {
    if (wire_.size() > 300) wire_.clear();
    return;
  }
  std::uint16_t sum = 0x1357;
  for (std::size_t i = 2; i + 2 < wire_.size(); ++i)
    sum = addRotate16(sum, byteAt(wire_, i));
  const std::uint16_t got = static_cast<std::uint16_t>(byteAt(wire_, wire_.size() - 2) << 8 |
                                                       byteAt(wire_, wire_.size() - 1));
  const std::uint16_t address =
      static_cast<std::uint16_t>(byteAt(wire_, 2) << 8 | byteAt(wire_, 3));
  const bool ok = got == sum && byteAt(wire_, 5) == 0xFF;
  const std::string payload = wire_.substr(6, wire_.size() - 8);
  wire_.clear();
  // A frame for another address is ignored quietly; one with a wrong check or marker is also
  // counted as rejected.
  if (!ok || (address != cfg_.busAddress && address != kBusBroadcast)) {
    if (!ok) ++rejected_;
    return;
  }
  busPayload(payload, address == kBusBroadcast, now);
}

void Engine::busPayload(const std::string& p, bool broadcast, std::uint32_t now) {
  // A restarting application hears nothing.
  if (mode_ == Mode::App && appRestarting_) {
    if (static_cast<std::int32_t>(now - appRestart_) < static_cast<std::int32_t>(kAppRestartMs))
      return;
    appRestarting_ = false;
  }
  // Scan queries: code, mask and value, each address bit that the mask has must match.
  if (p.size() == 5 && (byteAt(p, 0) == 253 || byteAt(p, 0) == 254)) {
    // A device at 0x0105 asked with mask 0x00FF and value 0x0005 answers, since 0x0105 & 0x00FF is
    // 0x0005. With more mask bits, the tool can narrow the search down to one device.
    const std::uint32_t mask = static_cast<std::uint32_t>(byteAt(p, 1)) << 8 | byteAt(p, 2);
    const std::uint32_t value = static_cast<std::uint32_t>(byteAt(p, 3)) << 8 | byteAt(p, 4);
    // The application answers the first scan; the boot loader both.
    const bool answers = mode_ != Mode::App || byteAt(p, 0) == 253;
    if (answers && (cfg_.busAddress & mask) == value) {
      std::string r;
      r += static_cast<char>(u8(cfg_.busAddress >> 8));
      r += static_cast<char>(u8(cfg_.busAddress));
      send(r, now, 5);
    }
    return;
  }
  if (p == "\xA4") {
    // Stay in (or restart into) the boot loader. A late waker's application listens for it
    // only in the first seconds after its restart.
    const bool listening =
        !cfg_.lateWake || (appRestart_ != 0 && now - appRestart_ < kAppRestartMs + kWakeWindowMs);
    // A boot loader that is already running ignores the wake byte, so repeating it does not
    // restart the session.
    if (mode_ == Mode::App && listening) {
      ++restarts_;
      enterBootLoader(now, {profile_.bootBaud, Parity::None}, Greeting::Silent, 300);
    }
    return;
  }
  if (mode_ == Mode::App) {
    if (p == "\xF4") { // the application restarts
      // Zero means the application has not restarted yet, so a restart at time 0 is noted as 1.
      appRestart_ = now == 0 ? 1 : now;
      appRestarting_ = true;
    }
    return;
  }
  // A boot loader takes only the scan queries and the wake byte from everybody.
  if (broadcast) return;
  heard_ = true;
  // The bus frame has already been checked as a whole, so its payload is a command as it stands
  // and skips frameToken.
  command(p, now);
}

void Engine::process(std::uint8_t b, std::uint32_t now) {
  tail_.push_back(static_cast<char>(b));
  if (tail_.size() > 64) tail_.erase(0, tail_.size() - 64);
  if (mode_ == Mode::App) {
    appByte(b, now);
    return;
  }
  heard_ = true;
  if (mode_ == Mode::Prompted || mode_ == Mode::Boot) {
    // Looked for in the raw bytes, ahead of the frame decoder, so it works even when the two sides
    // no longer agree on the key. The literal suffix keeps the zero bytes in the pattern.
    if (tailIs("\x00\x00\x01\x00\xBA"sv)) {
      scrambling_ = false; // the tool drops the key and hands a new one in the clear
      inFrame_ = zeroPending_ = false;
      return;
    }
    if (tailIs(values::kStartCommand)) {
      // frameDone accepts a key sent in the clear over a lost scrambling state in this mode only.
      mode_ = Mode::Boot;
      send(readyText(), now, 5);
      return;
    }
  }
  frameToken(b, now);
}

void Engine::appByte(std::uint8_t b, std::uint32_t now) {
  // Entry strings are matched against the last bytes received, so anything may come before them,
  // and each case queues its answer before the line changes.
  const EntryProfile& p = profile_;
  // The default-settings exchange of the application firmware.
  if (b == '$') appLine_.clear();
  appLine_.push_back(static_cast<char>(b));
  if (appLine_.size() > 64) appLine_.clear();
  if (p.serialBaud != 0) serialByte(b, now);
  if (appLine_ == "$029D\r\n") {
    send("$8295\r\n", now, 20);
    appLine_.clear();
  } else if (appLine_ == "$0FFF009D\r\n") {
    defaultsRestored_ = true;
    send("$8F00\r\n", now, 300);
    appLine_.clear();
  }
  const LineSetting boot{p.bootBaud != 0 ? p.bootBaud : line_.baud, Parity::None};
  switch (p.kind) {
  case EntryKind::WordLE:
  case EntryKind::SpeedWord:
  case EntryKind::SpeedTable:
    // The word follows the entry string directly: for type 11 the sequence ends in B2 FF, while a
    // table type such as 21 ends in DB 00.
    for (std::uint16_t w : p.words)
      if (tailIs(p.entry + word(w, p.kind != EntryKind::SpeedTable))) {
        ++restarts_;
        enterBootLoader(now, boot, p.greeting,
                        p.kind == EntryKind::SpeedTable ? 200 : p.promptDelayMs);
        return;
      }
    break;
  case EntryKind::SpeedByte:
    for (std::uint8_t s : {std::uint8_t{0}, std::uint8_t{3}, std::uint8_t{12}})
      if (tailIs(p.entry + static_cast<char>(s))) {
        ++restarts_;
        // The delay grows with the speed byte: 220 ms for 3 and 580 ms for 12, while 0 uses the
        // delay of the profile.
        enterBootLoader(now, boot, p.greeting, s == 0 ? p.promptDelayMs : 100u + s * 40u);
        return;
      }
    break;
  case EntryKind::BusCard: {
    // The card address comes before the command and before the answer, so cards sharing a line are
    // told apart. An empty alternative is skipped, because the address byte alone would otherwise
    // match.
    const std::string a(1, static_cast<char>(cfg_.cardAddress));
    for (const auto& [cmd, ans] :
         {std::pair{p.entry, p.answer}, std::pair{p.altEntry, p.altAnswer}})
      if (!cmd.empty() && tailIs(a + cmd)) {
        send(a + ans, now, 10);
        ++restarts_;
        enterBootLoader(now, boot, p.greeting, 150);
        return;
      }
    break;
  }
  case EntryKind::Plain:
    if (tailIs(p.entry)) {
      ++restarts_;
      if (p.reenumerates) ++reenumerations_;
      enterBootLoader(now, boot, p.greeting, p.promptDelayMs);
    }
    break;
  case EntryKind::EntryAnnounce:
    if (tailIs(p.entry)) {
      ++restarts_;
      enterBootLoader(now, boot, p.greeting, p.promptDelayMs);
    }
    break;
  case EntryKind::Challenge: {
    std::string want = "isp";
    // In envelopes the answer stands alone, each byte followed by its complement; on a plain line
    // it is "isp", the answer bytes and a carriage return.
    if (framing_ == Framing::Envelope) want.clear();
    for (std::uint8_t x : values::challengeAnswer(challenge_)) {
      want += static_cast<char>(x);
      if (framing_ == Framing::Envelope) want += static_cast<char>(inv(x));
    }
    if (framing_ != Framing::Envelope) want += '\r';
    if (tailIs(want)) {
      ++restarts_;
      enterBootLoader(now, boot, p.greeting, p.promptDelayMs);
    }
    break;
  }
  case EntryKind::Hello:
    // The opening is answered but not remembered; the entry string works without it.
    if (tailIs(values::kFamily7Opening)) send(values::kFamily7Reply, now, 20);
    if (tailIs(p.entry)) {
      ++restarts_;
      enterBootLoader(now, boot, p.greeting, p.promptDelayMs);
    }
    break;
  case EntryKind::Encrypted: encryptedByte(b, now); break;
  case EntryKind::Service:
  case EntryKind::None: break;
  }
}

// Tells whether the device can read bytes sent at this setting. While an application with a serial
// number rate runs, it also moves the line to the setting asked for, so answers follow the tool
// between the two rates.
bool Engine::hears(const LineSetting& setting) {
  if (setting == line_) return true;
  if (mode_ == Mode::App && profile_.serialBaud != 0 &&
      (setting.baud == profile_.serialBaud || setting == profile_.app)) {
    line_ = setting;
    return true;
  }
  return false;
}

// "#?" CR reads the serial number; "#!", the new number, its complement and the transformed
// check value (hexadecimal) and CR writes it.
void Engine::serialByte(std::uint8_t b, std::uint32_t now) {
  // '#' starts a new line at any point, so noise before it is dropped.
  if (b == '#') serialLine_.clear();
  serialLine_.push_back(static_cast<char>(b));
  if (serialLine_.size() > 32) serialLine_.clear();
  if (b != '\r' || serialLine_.empty() || serialLine_[0] != '#') return;
  const std::string line = serialLine_;
  serialLine_.clear();
  auto hex = [](std::uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, static_cast<unsigned>(v));
    return std::string(buf);
  };
  if (line == "#?\r") {
    // The number has 24 bits and is followed by its complement: 1 is sent as 000001FFFFFE, then
    // the eight digits of the check value.
    const std::uint32_t sn = cfg_.serialNumber & 0xFFFFFFu;
    send("#+" + hex(sn, 6) + hex(sn ^ 0xFFFFFFu, 6) + hex(cfg_.serialCheck, 8) + "\r", now, 20);
    return;
  }
  // 23 characters: the two leading ones, six digits each for the number and its complement, eight
  // for the check value, and the carriage return.
  if (line.size() != 23 || line[1] != '!') return;
  std::uint32_t sn = 0, complement = 0, check = 0;
  // std::stoul throws when the text does not start with a number; such a line gets no answer.
  try {
    sn = static_cast<std::uint32_t>(std::stoul(line.substr(2, 6), nullptr, 16));
    complement = static_cast<std::uint32_t>(std::stoul(line.substr(8, 6), nullptr, 16));
    check = static_cast<std::uint32_t>(std::stoul(line.substr(14, 8), nullptr, 16));
  } catch (const std::exception&) {
    return;
  }
  // Only a tool that knows the device's check value may give it a new number.
  if ((sn ^ complement) != 0xFFFFFFu || check != values::serialCheckTransform(cfg_.serialCheck))
    return;
  cfg_.serialNumber = sn;
  send("#+\r", now, 20);
}

// Reads one message: at least three 0xFF, two length bytes, then the encrypted body. States below
// 4 count the 0xFF, 4 and 5 take the length bytes, and 6 collects the body.
void Engine::encryptedByte(std::uint8_t b, std::uint32_t now) {
  if (encState_ < 4) {
    encBody_.clear();
    encState_ = b == 0xFF ? encState_ + 1 : 0;
    if (encState_ == 3) encState_ = 4;
    return;
  }
  if (encState_ == 4) {
    // More than three 0xFF in front are accepted; the first other byte is the high half of the
    // length.
    if (b == 0xFF) return;
    if ((b & 0x80) == 0) { // the tool marks its messages' length
      encState_ = 0;
      return;
    }
    encLength_ = static_cast<std::size_t>(b) << 8;
    encState_ = 5;
    return;
  }
  if (encState_ == 5) {
    encLength_ |= b;
    // The top bit is a marker and not part of the length. encLength_ keeps it, because the check
    // sum covers the length bytes as they were received.
    const std::size_t n = encLength_ & 0x7FFFu;
    encState_ = n > 241 ? 0 : 6;
    return;
  }
  encBody_.push_back(static_cast<char>(b));
  const std::size_t n = encLength_ & 0x7FFFu;
  // The body is four filler bytes, the message padded to at least eight, and a four-byte CRC: a
  // message of 5 bytes takes 16, one of 10 takes 18.
  if (encBody_.size() < std::max<std::size_t>(n, 8) + 8) return;
  encState_ = 0;
  std::string body = encBody_;
  Decrypt(body, cfg_.messageKey);
  std::string checked;
  checked += static_cast<char>(u8(static_cast<std::uint32_t>(encLength_ >> 8)));
  checked += static_cast<char>(u8(static_cast<std::uint32_t>(encLength_)));
  checked += body.substr(0, body.size() - 4);
  const std::uint32_t crc = Crc32(checked);
  for (int i = 0; i < 4; ++i)
    if (byteAt(body, body.size() - 4 + static_cast<std::size_t>(i)) != u8(crc >> (24 - 8 * i)))
      return;
  // Skips the four filler bytes and cuts the padding off by the length.
  const std::string message = body.substr(4, n);
  if (message == values::kEncryptedEntryRequest) {
    // Entry takes two messages: the request is answered with 0xFF and four random bytes, and the
    // boot loader starts when the tool returns exactly these. The token is cleared on use, so each
    // entry needs a new one.
    token_ = "\xFF";
    for (int i = 0; i < 4; ++i)
      token_ += static_cast<char>(rng_() & 0xFFu);
    sendEncrypted(token_, now);
  } else if (!token_.empty() && message == token_) {
    token_.clear();
    ++restarts_;
    enterBootLoader(now, {profile_.bootBaud, Parity::None}, profile_.greeting,
                    profile_.promptDelayMs);
  }
}

// Builds the form encryptedByte reads, except that the length goes out without the marker bit. The
// CRC is taken before encryption and then encrypted with the rest; the length itself stays
// readable.
void Engine::sendEncrypted(const std::string& payload, std::uint32_t now) {
  std::string body;
  for (int i = 0; i < 4; ++i)
    body += static_cast<char>(rng_() & 0xFFu);
  body += payload;
  while (body.size() < 12)
    body += static_cast<char>(rng_() & 0xFFu);
  std::string checked;
  checked += '\0';
  checked += static_cast<char>(u8(static_cast<std::uint32_t>(payload.size())));
  checked += body;
  const std::uint32_t crc = Crc32(checked);
  for (int i = 0; i < 4; ++i)
    body += static_cast<char>(u8(crc >> (24 - 8 * i)));
  Encrypt(body, cfg_.messageKey);
  send(std::string("\xFF\xFF\xFF", 3) + checked.substr(0, 2) + body, now, 20);
}

// Entry point for USB: a bridge first passes on what is meant for its module, then command frames
// go to frameToken, and the rest is either an application message or a bare command.
void Engine::receiveMessage(const std::string& content, std::uint32_t now) {
  // A bridge hands the module its own frames (0xE1 first) and its start frame.
  if (module_ != nullptr && (content.compare(0, 4, std::string("\xE1\0\0\0", 4)) == 0 ||
                             content == values::kStartFrame)) {
    module_->receiveMessage(content, now);
    return;
  }
  if (cfg_.faults.inLossRate > 0 && chance() < cfg_.faults.inLossRate) return;
  const std::uint16_t t = cfg_.type;
  const bool framed = content.compare(0, 3, std::string(3, '\0')) == 0 ||
                      (t == 100 && content.compare(0, 4, std::string("\xE1\0\0\0", 4)) == 0);
  if (framed) {
    // Command frames over USB are never scrambled.
    scrambling_ = false;
    // The 0xE1 in front of a frame is not part of it and is skipped.
    for (std::size_t i = content[0] == '\xE1' ? 1 : 0; i < content.size(); ++i)
      frameToken(byteAt(content, i), now);
    return;
  }
  if (mode_ == Mode::App) {
    usbAppMessage(content, now);
    return;
  }
  heard_ = true;
  if (content.empty()) {
    send("ISP", now, 5); // the boot loader is listening
  } else if (content == values::bootString18(t) || content == values::bootString18(setMate(t))) {
    // Answered without changing the mode.
    sendByte('?', now, 5);
  } else if (content == values::kStartCommand) {
    mode_ = Mode::Boot;
    send(readyText(), now, 5);
  } else {
    command(content.substr(0, usbCommandLength(content)), now);
  }
}

// Plain messages of the reports without a length: the command's own length, else the message
// without the zeros that fill the report.
std::size_t Engine::usbCommandLength(const std::string& m) const {
  const std::uint32_t f = cfg_.format;
  const bool twoByte = f == 0x7000 || f == 0xE000 || f == 0x8000 || f == 0x10000;
  const std::uint8_t c = byteAt(m, 0);
  std::size_t n = 0;
  // Writes and queries have a fixed length because their last bytes may really be zero; trimming
  // zeros would cut them short. A write is 131 or 132 bytes, depending on the address size.
  if (c == (newLetters() ? 0x83 : '#'))
    n = 1 + (twoByte ? 2 : 3) + 128;
  else if (c == 'L' || c == 'C')
    n = 1 + (twoByte ? 2 : 3);
  else if (c == 0x8A || c == ':')
    n = 3;
  // A message that is too short is passed on as it is and left for the command to refuse.
  if (n != 0) return std::min(n, m.size());
  n = m.size();
  while (n > 1 && m[n - 1] == '\0')
    --n;
  return n;
}

// The two network modules whose programs travel together take each other's strings: the
// tool enters whichever it finds with the strings of the program it loaded first.
std::uint16_t Engine::setMate(std::uint16_t t) {
  if (t == 131) return 154;
  if (t == 154) return 131;
  return t;
}

void Engine::usbAppMessage(const std::string& m, std::uint32_t now) {
  const std::uint16_t t = cfg_.type;
  // Type 100 changes to its boot loader without an answer and without leaving the bus.
  if (t == 100 && m == values::kStartFrame) {
    ++restarts_;
    mode_ = Mode::Boot;
    return;
  }
  const bool switchFrame =
      (t == 105 && m == values::kSwitchFrame105) || (t == 262 && m == values::switchFrame262()) ||
      ((t == 131 || t == 141 || t == 142 || t == 144 || t == 154) &&
       (m == values::switchString13(t) || m == values::switchString13(setMate(t))));
  if (switchFrame) {
    // It answers, then leaves the bus and comes back as its boot loader.
    send("ISP-Ready", now, 5);
    ++restarts_;
    ++reenumerations_;
    usbAwayMs_ = kUsbAwayMs;
    mode_ = Mode::Boot;
  }
}

// Service entry has two forms: challenge types begin sending their challenge and still need its
// answer, while types with a service rate go straight to the prompt. Other types ignore it.
void Engine::serviceEntry(std::uint32_t now) {
  if (profile_.kind == EntryKind::Challenge && profile_.challengeAfterService) {
    if (mode_ == Mode::App) fire(kEvChallenge, now); // service function 09 opens the way in
    return;
  }
  if (profile_.serviceBaud == 0) return;
  ++restarts_;
  enterBootLoader(now, {profile_.serviceBaud, Parity::None}, Greeting::Prompt, kPromptDelayMs);
}

// A zero byte is an escape: 00 55 is a zero inside the frame, 00 'i' ends it, and 00 before
// anything else starts a new one whose first byte is that other byte. A second zero keeps the
// escape open, so 00 00 01 starts a frame with 01.
void Engine::frameToken(std::uint8_t b, std::uint32_t now) {
  if (zeroPending_) {
    zeroPending_ = false;
    if (b == 0x55) {
      if (inFrame_) frame_.push_back(0);
      return;
    }
    if (b == 'i') {
      if (inFrame_) frameDone(now);
      inFrame_ = false;
      return;
    }
    inFrame_ = true; // 0x00 before anything else marks a frame start
    frame_.clear();
    if (b == 0x00) {
      zeroPending_ = true;
      return;
    }
  } else if (b == 0x00) {
    zeroPending_ = true;
    return;
  }
  // Bytes between frames are dropped. A frame that grows past 600 bytes is given up; a valid one
  // has at most 258.
  if (!inFrame_) return;
  frame_.push_back(b);
  if (frame_.size() > 600) inFrame_ = false;
}

// Takes the four state bytes off in a fixed order and then advances the state with the decoded
// byte. A byte lost or changed on the line therefore spoils everything after it until both sides
// share a key again.
std::uint8_t Engine::unscramble(std::uint8_t c) {
  const std::uint8_t s0 = u8(state_), s1 = u8(state_ >> 8), s2 = u8(state_ >> 16),
                     s3 = u8(state_ >> 24);
  const std::uint8_t b = u8(u8(u8(u8(c - s3) ^ s2) - s1) ^ s0);
  advanceState(b);
  return b;
}

void Engine::advanceState(std::uint8_t plain) {
  state_ = rotl32(~state_ + values::kScramblerStep, 3) + plain;
}

// A frame is the length, that many bytes and two check bytes. The length stays in the clear but
// counts in the check. The unscrambled command 'Y' is 01 59 3A B0. With scrambling, state_ moves
// on even when the check fails, but not when the length is wrong.
bool Engine::decode(const std::vector<std::uint8_t>& raw, bool scrambled, std::string& m) {
  m.clear();
  if (raw.size() < 3 || raw.size() != static_cast<std::size_t>(raw[0]) + 3u) return false;
  const std::size_t n = raw[0];
  Pair ck{0x31, 0xF7};
  ck.step(raw[0]);
  for (std::size_t i = 1; i <= n; ++i) {
    const std::uint8_t b = scrambled ? unscramble(raw[i]) : raw[i];
    m.push_back(static_cast<char>(b));
    ck.step(b);
  }
  // The check bytes are scrambled as well, and each call moves the state, so the first has to be
  // decoded before the second.
  const std::uint8_t c1 = scrambled ? unscramble(raw[n + 1]) : raw[n + 1];
  const std::uint8_t c2 = scrambled ? unscramble(raw[n + 2]) : raw[n + 2];
  return c1 == ck.first && c2 == ck.second;
}

void Engine::frameDone(std::uint32_t now) {
  std::string m;
  // Kept because a failed try has already moved the state, and the second reading should start
  // from where the first did.
  const std::uint32_t saved = state_;
  bool ok = decode(frame_, scrambling_, m);
  if (!ok && scrambling_) {
    // A key frame always travels in the clear, even when the break before it was lost.
    std::string plain;
    const std::uint32_t advanced = state_;
    state_ = saved;
    if (decode(frame_, false, plain) && plain.size() == 5 && byteAt(plain, 0) == 0xC4 &&
        mode_ == Mode::Boot) {
      m = plain;
      ok = true;
    } else {
      // Not a key frame either, so the state goes back to where the scrambled reading left it.
      state_ = advanced;
    }
  }
  if (!ok) {
    ++rejected_;
    return;
  }
  switch (mode_) {
  case Mode::Announcing:
    // The first four bytes of the request are not looked at.
    if (m.size() == 8 && m.substr(4) == "????") {
      const std::uint32_t fresh = static_cast<std::uint32_t>(rng_());
      std::string reply = "KEY=";
      for (int i = 0; i < 4; ++i)
        reply += static_cast<char>(u8(fresh >> (8 * i)));
      send(reply, now, 5);
      // Changed after the answer is built; the confirmation that follows must already be scrambled
      // with the new key, which goes out low byte first.
      state_ = fresh;
      mode_ = Mode::AwaitConfirm;
    }
    break;
  case Mode::AwaitConfirm:
    if (m == values::kKeyConfirmation) {
      // Expander boot loaders take no link key: the exchange only confirms the line.
      if (cfg_.type >= 193 && cfg_.type <= 207) scrambling_ = false;
      mode_ = Mode::Prompted;
      sendByte('?', now, 5);
    } else {
      ++rejected_;
    }
    break;
  case Mode::Pattern:
    if (m == values::kPatternBlock) {
      mode_ = Mode::Prompted;
      sendByte('?', now, 5);
    }
    break;
  case Mode::Prompted:
  case Mode::Boot: command(m, now); break;
  case Mode::App: break;
  }
}

std::string_view Engine::readyText() const {
  switch (cfg_.format) {
  case 0x73C0:
  case 0xD6C0:
  case 0xE740:
  case 0xF7C0:
  case 0x1CE40:
  case 0x1D680:
  case 0x1E000:
  case 0x3DE40:
  case 0x3FF40:
  case 0x81F40:
  case 0x100CC0:
  case 0x103E40:
  case 0x104EC0:
  case 0x20BE40: return "ISP-Ready";
  case 0x1947:
  case 0x2147:
  case 0x8447:
  case 0x8867:
  case 0x10847:
  case 0x19CC7:
  case 0x203E7:
  case 0x21047:
  case 0x21887:
  case 0x7000:
  case 0xE000: return "ISP READY";
  case 0x80000: return "\r\nSP-Ready";
  default: return "ISP ready";
  }
}

// "109" becomes "1.09", and missing characters count as '0', so an empty version gives "0.00".
std::string Engine::versionText() const {
  const std::string& v = cfg_.loaderVersion;
  std::string t;
  t += v.size() > 0 ? v[0] : '0';
  t += '.';
  t += v.size() > 1 ? v[1] : '0';
  t += v.size() > 2 ? v[2] : '0';
  return t;
}

std::string Engine::idAnswer() {
  // A reported code of 0 means the device gives its own type.
  const std::uint16_t code = cfg_.reportedCode != 0 ? cfg_.reportedCode : cfg_.type;
  std::string a;
  switch (cfg_.idLayout.value_or(IdLayout::Y)) {
  case IdLayout::Old: return std::string("103\x94", 4);
  case IdLayout::LowerV: a = "v" + versionText(); break;
  // Only the low byte of the code fits in this layout. Version 109 and code 40 give "W1.09", 0x28
  // and the sum 0x47, seven characters in all.
  case IdLayout::W: a = "W" + versionText() + static_cast<char>(u8(code)); break;
  case IdLayout::Y:
    a = "Y" + versionText() + static_cast<char>(u8(code >> 8)) + static_cast<char>(u8(code));
    break;
  case IdLayout::V: {
    a = "V" + versionText() + static_cast<char>(u8(code >> 8)) + static_cast<char>(u8(code));
    // A fresh value with every answer: two expanders answering at once garble it.
    const auto x1 = static_cast<std::uint8_t>(rng_() & 0xFFu);
    const auto x2 = static_cast<std::uint8_t>(rng_() & 0xFFu);
    a += static_cast<char>(x1);
    a += static_cast<char>(x2);
    a += static_cast<char>(inv(x1));
    a += static_cast<char>(inv(x2));
    // The two complements serve as the check here, so no sum is added.
    return a;
  }
  }
  std::uint8_t sum = 0;
  for (char c : a)
    sum = u8(sum + static_cast<std::uint8_t>(c));
  a += static_cast<char>(sum);
  return a;
}

// The four types in the first test need no unlock whatever their format. Formats 0x8000 and
// 0x10000 need it from loader version "103" on, compared as text.
bool Engine::needsUnlock() const {
  const std::uint32_t f = cfg_.format;
  const std::uint16_t t = cfg_.type;
  if (t == 26 || t == 100 || t == 105 || t == 160) return false;
  return t == 262 || (t >= 201 && t <= 207) || f == 0x73C0 || f == 0xE740 || f == 0x1D680 ||
         f == 0x1E000 || f == 0x3DE40 || f == 0x81F40 || f == 0x100CC0 || f == 0xF7C0 ||
         f == 0xD6C0 || f == 0x3FF40 || f == 0x80000 ||
         ((f == 0x8000 || f == 0x10000) && cfg_.loaderVersion >= "103");
}

// Turns the address of a query, without its command letter, into a block number. False means the
// caller refuses: unknown format, wrong address length, or an address not on a 128-byte boundary.
// The number is not checked against the memory size; blockValue treats bytes past the end as
// erased.
bool Engine::blockFromQuery(const std::string& addr, std::uint32_t& n) const {
  const QueryMap* q = queryMap(cfg_.format);
  if (q == nullptr) return false;
  std::uint32_t a = 0;
  switch (q->addr) {
  case Addr::B:
  case Addr::C:
    if (addr.size() != 3) return false;
    a = static_cast<std::uint32_t>(byteAt(addr, 0)) << 16 |
        static_cast<std::uint32_t>(byteAt(addr, 1)) << 8 | byteAt(addr, 2);
    break;
  case Addr::D:
    if (addr.size() != 3) return false;
    a = static_cast<std::uint32_t>(byteAt(addr, 2)) << 16 |
        static_cast<std::uint32_t>(byteAt(addr, 1)) << 8 | byteAt(addr, 0);
    break;
  case Addr::E:
    if (addr.size() != 2) return false;
    // For format 0xE000 the bytes 80 10 are address 0x1080; minus the base 0x1000 that leaves
    // 0x80, block 1.
    a = (static_cast<std::uint32_t>(byteAt(addr, 1)) << 8 | byteAt(addr, 0)) - q->base;
    a &= 0xFFFFu;
    break;
  }
  if (q->addr == Addr::C) {
    // The second region of this format begins at 0x4000 and follows 1024 blocks of the first, so
    // 0x4000 becomes block 1024.
    if (cfg_.format == 0x21887 && a < 0x8000)
      a = a - 0x4000 + 1024u * 128u;
    else
      a -= q->base;
  }
  if (a % 128 != 0) return false;
  n = a / 128;
  return true;
}

// The counterpart of blockFromQuery for writes, with offsets of its own: it gives a byte offset in
// the image and leaves the boundary and range tests to writeBlock.
bool Engine::addressFromWrite(const std::string& addr, std::uint32_t& a) const {
  const std::uint32_t f = cfg_.format;
  if (f == 0x7000 || f == 0xE000 || f == 0x8000 || f == 0x10000) {
    if (addr.size() != 2) return false;
    const std::uint32_t hiOff = f == 0x7000 ? 0x80 : f == 0xE000 ? 0x10 : 0;
    a = ((static_cast<std::uint32_t>(byteAt(addr, 1)) - hiOff) & 0xFF) << 8 | byteAt(addr, 0);
    return true;
  }
  if (addr.size() != 3) return false;
  // Format 0x1E000 takes its write addresses low byte first although its queries come high byte
  // first.
  const bool lsb = f == 0x1E000 || f == 0x80000;
  std::uint32_t v = lsb ? (static_cast<std::uint32_t>(byteAt(addr, 2)) << 16 |
                           static_cast<std::uint32_t>(byteAt(addr, 1)) << 8 | byteAt(addr, 0))
                        : (static_cast<std::uint32_t>(byteAt(addr, 0)) << 16 |
                           static_cast<std::uint32_t>(byteAt(addr, 1)) << 8 | byteAt(addr, 2));
  if (f == 0x1947)
    v -= 0x8700;
  else if (f == 0x19CC7)
    v -= 0x9000;
  else if (f == 0x203E7)
    v -= 0x8C00;
  else if (f == 0x2147)
    v -= 0x8000;
  else if (f == 0x8867)
    v = v >= 0x8000 ? v - 0x8000 : v + 0x4000;
  else if (splitLayout(f))
    v = v >= 0x8000 ? v - 0x8000 : v + 0x1C000;
  // In the split layouts 0x4000 becomes 0x20000, the same offset the query side of format 0x21887
  // uses.
  a = v;
  return true;
}

std::uint32_t Engine::blockValue(std::uint32_t n) const {
  // A device that installs its update later answers for the image it received so far.
  const auto& src =
      (profile_.afterUpdate != AfterUpdate::None && !received_.empty()) ? received_ : mem_;
  std::array<std::uint8_t, 128> block;
  // A last block that is only partly in the image is checked as if the rest were erased: 0x2147
  // bytes make 66 full blocks and 71 bytes, so block 66 gets 57 bytes of 0xFF.
  block.fill(0xFF);
  for (std::uint32_t i = 0; i < 128; ++i)
    if (128u * n + i < src.size()) block[i] = src[128u * n + i];
  const QueryMap* q = queryMap(cfg_.format);
  if (q->reply == Reply::Short) {
    Pair p{155, 69};
    for (std::uint8_t b : block)
      p.step(b);
    return static_cast<std::uint32_t>(p.first) << 24 | static_cast<std::uint32_t>(p.second) << 16 |
           static_cast<std::uint32_t>(inv(p.first)) << 8 | inv(p.second);
  }
  std::uint32_t seed = 128u * n;
  if (q->seed == Seed::Address) seed += q->base;
  // Offset 1216000 is hashed with the seed 18432.
  if (q->seed == Seed::Shifted && seed >= 1216000u) seed -= 1197568u;
  return blockHash(block.data(), seed);
}

void Engine::blockQuery(const std::string& m, std::uint32_t now) {
  std::uint32_t n = 0;
  if (!blockFromQuery(m.substr(1), n)) {
    sendByte('-', now);
    return;
  }
  std::uint32_t v = blockValue(n);
  if (protected_) v = 0; // read-out protection hides the memory
  auto armed = readbackArmed_.find(n);
  // The injected readback fault flips one bit of the answer once; asked again, the block reads
  // right, as the memory itself is unharmed.
  if (armed != readbackArmed_.end() && armed->second) {
    armed->second = false;
    v ^= 0x01000000u;
  }
  std::string r;
  for (int i = 3; i >= 0; --i)
    r += static_cast<char>(u8(v >> (8 * i)));
  send(r, now, 1);
}

void Engine::writeBlock(const std::string& m, std::uint32_t now) {
  // Set even if the block is refused below: from here on phaseOf counts block queries as "verify".
  wroteBlock_ = true;
  // The message is the letter, the address and 128 data bytes, so 131 bytes carry a two-byte
  // address and 132 a three-byte one.
  const std::size_t addrLen = m.size() - 129;
  std::uint32_t a = 0;
  if (protected_ || !addressFromWrite(m.substr(1, addrLen), a) || a % 128 != 0 ||
      a + 128 > mem_.size()) {
    sendByte('-', now);
    return;
  }
  // A device that finishes its update by itself receives the image into a memory of its own,
  // blank when an update begins, and installs it after the restart. Flash written directly only
  // clears bits.
  const bool resets = ++blocksWritten_ == cfg_.faults.resetAtWrite;
  // The reset strikes halfway through the block: its first 64 bytes are stored, and no
  // confirmation follows.
  const std::size_t stored = resets ? 64 : 128;
  if (profile_.afterUpdate != AfterUpdate::None) {
    // The first block of a session finds wrote_ still false and starts from a blank image.
    if (!wrote_) received_.assign(mem_.size(), 0xFF);
    for (std::size_t i = 0; i < stored; ++i)
      received_[a + i] = byteAt(m, 1 + addrLen + i);
  } else if (profile_.memoryWrite) {
    for (std::size_t i = 0; i < stored; ++i)
      mem_[a + i] = byteAt(m, 1 + addrLen + i);
  } else {
    // Without an erase first, old bits show through: 0xF0 in memory written with 0x3C leaves 0x30.
    for (std::size_t i = 0; i < stored; ++i)
      mem_[a + i] &= byteAt(m, 1 + addrLen + i);
  }
  if (resets) {
    resetMidWrite(now);
    return;
  }
  const bool dead = static_cast<int>(a / 128) == cfg_.faults.deadBlock;
  if (dead || (static_cast<int>(a / 128) == cfg_.faults.badWriteBlock && !badWriteDone_)) {
    // A weak cell: the lowest set bit of the block's first non-zero byte is lost. It stays
    // wrong until the block is erased and written again. (In the memory the block went to.)
    auto& cells = profile_.afterUpdate != AfterUpdate::None ? received_ : mem_;
    for (std::size_t i = 0; i < 128; ++i)
      if (cells[a + i] != 0) {
        // Clearing the lowest set bit turns 0x0C into 0x08. A dead block fails on each write, a
        // bad one on the first only.
        cells[a + i] = u8(cells[a + i] & (cells[a + i] - 1));
        if (!dead) badWriteDone_ = true;
        break;
      }
  }
  wrote_ = true;
  if (static_cast<int>(a / 128) == cfg_.faults.badReadbackBlock)
    readbackArmed_.emplace(a / 128, true);
  // Confirmed even when a cell went wrong; the tool finds out by querying the block.
  ack(now, kBlockWriteMs);
}

void Engine::resetMidWrite(std::uint32_t now) {
  // What the boot loader held in RAM is gone: the half-received update, the session, the
  // answers not yet sent. The memory keeps the torn block and everything before it.
  timers_.clear();
  out_.clear();
  received_.clear();
  wrote_ = false;
  inFrame_ = zeroPending_ = false;
  unlockStage_ = 0;
  ++restarts_;
  leaveModule();
  // Goes past startApp, so the torn image is not completed from a known one. If nothing at all had
  // been written, the blank memory leads back to the boot loader.
  runApplication(now);
}

std::uint32_t Engine::group() const { return isGroupC(cfg_.format) ? 'C' : 0; }

// The last stop for commands: option bytes and read-out protection, with a separate set of codes
// for each group of formats. What no branch knows is refused with '-'.
void Engine::optionCommand(const std::string& m, std::uint32_t now) {
  const std::uint32_t f = cfg_.format;
  const auto c = byteAt(m, 0);
  if (group() == 'C') {
    const bool plain = plainOptions(f);
    if (c == '1' && m.size() == 7) {
      const std::uint32_t flashKey = plain ? 0x5053 : 0x5064, optKey = plain ? 0x5052 : 0x5062;
      // Two entries of address and value in each command. Each of the two key registers wants its
      // two values in order, so a full unlock takes two commands; a wrong value sets that register
      // back to the start.
      for (std::size_t i = 1; i + 2 < m.size(); i += 3) {
        const std::uint32_t addr = static_cast<std::uint32_t>(byteAt(m, i)) << 8 | byteAt(m, i + 1);
        const std::uint8_t v = byteAt(m, i + 2);
        if (addr == flashKey)
          optFlashKey_ = (optFlashKey_ == 0 && v == 0xAE)   ? 1
                         : (optFlashKey_ == 1 && v == 0x56) ? 2
                                                            : 0;
        if (addr == optKey)
          optOptionKey_ = (optOptionKey_ == 0 && v == 0x56)   ? 1
                          : (optOptionKey_ == 1 && v == 0xAE) ? 2
                                                              : 0;
      }
      optUnlocked_ = optFlashKey_ == 2 && optOptionKey_ == 2;
      // Confirmed whether the keys fit or not; a failed unlock shows when the next option command
      // is refused.
      ack(now);
    } else if (c == '4' && m.size() == 2) {
      if (!optUnlocked_) {
        sendByte('-', now);
        return;
      }
      // The first stubbornProtection requests are confirmed without effect, so the tool has to
      // read the options back and try again.
      if (stubborn_ < cfg_.faults.stubbornProtection) {
        ++stubborn_;
      } else {
        const bool unprotect = plain ? byteAt(m, 1) != 0xAA : byteAt(m, 1) == 0xAA;
        // Lifting the protection erases the memory, so what was hidden cannot be read afterwards.
        // It has to look at protected_ before the new value is stored.
        if (protected_ && unprotect) std::fill(mem_.begin(), mem_.end(), 0xFF);
        protected_ = !unprotect;
      }
      ack(now, 5);
    } else if (c == '3' && m.size() == (plain ? 8u : 15u)) {
      if (!optUnlocked_ || protected_) {
        sendByte('-', now);
        return;
      }
      options_.assign(m.begin() + 1, m.end());
      ack(now, 5);
    } else if (c == '5' && m.size() == 1) {
      std::string r;
      // The protection byte comes first, then the registers and the Pair check over all of them.
      r += static_cast<char>(plain ? (protected_ ? 0xAA : 0x00) : (protected_ ? 0x00 : 0xAA));
      for (std::uint8_t b : options_)
        r += static_cast<char>(b);
      Pair p{155, 69};
      for (char ch : r)
        p.step(static_cast<std::uint8_t>(ch));
      r += static_cast<char>(p.first);
      r += static_cast<char>(p.second);
      send(r, now, 2);
    } else {
      sendByte('-', now);
    }
    return;
  }
  if (f == 0xD6C0 || f == 0x3FF40) {
    const std::uint8_t expected3 = f == 0xD6C0 ? 0xF8 : 0xFC;
    // Loaders from "200" on send all three registers for 0xA0; older ones send the first and third
    // for 0xB1.
    if (c == 0xA0 && m.size() == 1 && cfg_.loaderVersion >= "200") {
      send(std::string(options_.begin(), options_.end()), now, 2);
    } else if (c == 0xB1 && m.size() == 1 && cfg_.loaderVersion < "200") {
      send(std::string{static_cast<char>(options_[0]), static_cast<char>(options_[2])}, now, 2);
    } else if (c == 0xA1 || c == 0xB2 || c == 0xA2 || c == 0xA3 || c == 0xB3) {
      if (!optUnlocked_) {
        sendByte('-', now);
        return;
      }
      // These commands carry no value: each sets its register to the one fixed value.
      if (c == 0xA1 || c == 0xB2) options_[0] = 0x01;
      if (c == 0xA2) options_[1] = 0xF8;
      if (c == 0xA3 || c == 0xB3) options_[2] = expected3;
      ack(now, 5);
    } else {
      sendByte('-', now);
    }
    return;
  }
  if (f == 0x3FFC4 || f == 0xBF184) {
    if (c == 0xB0 && m.size() == 1) {
      send(std::string(options_.begin(), options_.end()), now, 2);
    } else if (c == 0xB1 && m.size() == 23) {
      const std::string keys("\x45\x67\x01\x23\xCD\xEF\x89\xAB", 8);
      // Both keys must be present. The last six of the 23 bytes are not examined.
      if (m.substr(1, 8) == keys && m.substr(9, 8) == keys) {
        if (stubborn_ < cfg_.faults.stubbornProtection) {
          ++stubborn_;
        } else {
          options_ = {0xD9, 0x02, 0xFF, 0xFF, 0xFF, 0xFC};
          if (protected_) std::fill(mem_.begin(), mem_.end(), 0xFF);
          protected_ = false;
        }
        // Here the restart is the answer: instead of '+', the tool hears the power-on greeting
        // after 100 ms. This happens also when the stubborn fault kept the protection on.
        timers_.clear();
        ++restarts_;
        enterBootLoader(now, {profile_.restartBaud, Parity::None}, profile_.powerOnGreeting,
                        kRestartMs);
      } else {
        sendByte('-', now);
      }
    } else {
      sendByte('-', now);
    }
    return;
  }
  if (f == 0x103E40 || f == 0x104EC0 || f == 0x20BE40) {
    if (c == 0xA4 && m.size() == 1) {
      sendByte(protected_ ? '-' : '+', now, 2);
    } else if (c == 0xA5 && m == std::string("\xA5\x3B\x2A\x19\x08\x7F\x6E\x5D\x4C", 9)) {
      if (stubborn_ < cfg_.faults.stubbornProtection)
        ++stubborn_;
      else {
        if (protected_) std::fill(mem_.begin(), mem_.end(), 0xFF);
        protected_ = false;
      }
      ack(now, 5);
    } else {
      sendByte('-', now);
    }
    return;
  }
  sendByte('-', now);
}

// Names the step of the update a command belongs to, for endsHere to count; an empty name is not
// counted. The version query starting with 'L' has to be tested before the block queries, which
// share its letter and count as "verify" once a block has been written.
std::string_view Engine::phaseOf(const std::string& m) const {
  const std::uint8_t c = byteAt(m, 0);
  const std::size_t n = m.size();
  if (c == 'Y' && n == 1) return "identify";
  if ((c == 'W' && n == 1) || (c == 'L' && n == 3 && byteAt(m, 1) == 0x80)) return "version";
  if (c == 'k' || c == 0x8B) return "erase";
  if (c == 0x95) return "blank";
  if ((c == '#' || c == 0x83) && n > 128) return "write";
  if ((c == 'L' || c == 'C') && wroteBlock_) return "verify";
  if (c == 0xF4 && n == 1) return "restart";
  if ((c == '5' || c == '3' || c == '4' || c == '1') || (c >= 0xA0 && c <= 0xA5) ||
      (c >= 0xB0 && c <= 0xB3))
    return "options";
  return {};
}

// Counts the configured phase, and on the chosen occurrence the device falls silent, its queued
// answers are dropped and the command is not carried out. Clearing the ending afterwards makes it
// strike once.
bool Engine::endsHere(std::string_view phase) {
  Faults& f = cfg_.faults;
  if (f.ending == Faults::Ending::None || phase.empty() || phase != f.endingPhase) return false;
  if (++phaseCounts_[std::string(phase)] != f.endingAt) return false;
  f.silent = true;
  out_.clear();
  if (f.ending == Faults::Ending::HangUp) hungUp_ = true;
  f.ending = Faults::Ending::None;
  return true;
}

// Carries out one complete command for whichever framing delivered it. The tests run from the
// special to the general, and whatever is left goes to optionCommand, so a new command must stand
// before any test that would also match it.
void Engine::command(const std::string& m, std::uint32_t now) {
  if (m.empty()) return;
  if (endsHere(phaseOf(m))) return;
  ++commands_;
  const std::uint8_t c = byteAt(m, 0);
  // Read before an erase may switch cfg_.format over to the loader module.
  const std::uint32_t f = cfg_.format;
  const std::size_t n = m.size();

  if (c == 0xC4 && n == 5) {
    keyCandidate_ = static_cast<std::uint32_t>(byteAt(m, 1)) |
                    static_cast<std::uint32_t>(byteAt(m, 2)) << 8 |
                    static_cast<std::uint32_t>(byteAt(m, 3)) << 16 |
                    static_cast<std::uint32_t>(byteAt(m, 4)) << 24;
    // The key comes low byte first and applies from the next frame on; its confirmation, like all
    // answers here, is not scrambled.
    state_ = keyCandidate_;
    scrambling_ = true;
    ++keyExchanges_;
    sendByte('+', now, 1);
    return;
  }
  if (c == 'Y' && n == 1) {
    send(idAnswer(), now, 2);
    return;
  }
  if (c == 'W' && n == 1) {
    const ImageFormat* fmt = FormatByImageLength(f);
    std::string block(64, '\xFF');
    if (fmt != nullptr)
      for (std::uint32_t i = 0; i < 64; ++i)
        block[i] = static_cast<char>(mem_[fmt->blockAt + i]);
    if (cfg_.language >= 0) {
      const auto lang = static_cast<char>(cfg_.language);
      // The version block holds a sum of its own, so changing the language means working it out
      // again. In kind 4 the language byte lies outside the summed range and is added through
      // extra.
      auto resum = [&](std::size_t from, std::size_t to, std::size_t sumAt, int extra) {
        std::uint8_t s = 0;
        for (std::size_t i = from; i <= to; ++i)
          s = u8(s + byteAt(block, i));
        if (extra >= 0) s = u8(s + byteAt(block, static_cast<std::size_t>(extra)));
        block[sumAt] = static_cast<char>(s);
      };
      switch (byteAt(block, 0)) {
      case 4:
        block[50] = lang;
        resum(1, 17, 51, 50);
        break;
      case 5:
        block[1] = lang;
        resum(0, 19, 52, -1);
        break;
      case 6:
        block[1] = lang;
        resum(0, 17, 50, -1);
        break;
      default: break;
      }
    }
    // Boards of types 44 and 110 report the identity they keep, in bytes no block kind uses.
    if ((cfg_.type == 44 || cfg_.type == 110) && mem_.size() >= values::kIdentityImageOffset + 8)
      for (std::size_t i = 0; i < 8; ++i)
        block[values::kIdentityInVersionAnswer + i] =
            static_cast<char>(mem_[values::kIdentityImageOffset + i]);
    // The outer sum starts at 13 and is the 65th byte; an erased block of 64 times 0xFF gives
    // 0xCD.
    std::uint8_t sum = 13;
    for (char ch : block)
      sum = u8(sum + static_cast<std::uint8_t>(ch));
    send(block + static_cast<char>(sum), now, 3);
    return;
  }
  if (c == 0xDD && n == 1) {
    std::string r = "REG";
    for (std::uint8_t b : cfg_.region)
      r += static_cast<char>(b);
    r += '\xAA';
    send(r, now, 2);
    return;
  }
  if (c == 0xDD && n == 17) {
    // Layout of the 17 bytes: the code, "REG", eight region bytes, 0xAA and a four-byte proof
    // worked out from the current key.
    const auto want = values::regionCommandValue(regionKey_);
    const std::string proof(want.begin(), want.end());
    if (m.substr(1, 3) != "REG" || byteAt(m, 12) != 0xAA || m.substr(13) != proof) {
      sendByte('-', now);
      return;
    }
    for (std::size_t i = 0; i < 8; ++i)
      cfg_.region[i] = byteAt(m, 4 + i);
    // Each accepted change draws a new key and returns it, so the proof just used does not fit the
    // next change.
    regionKey_ = static_cast<std::uint32_t>(rng_());
    std::string r;
    for (int i = 3; i >= 0; --i)
      r += static_cast<char>(u8(regionKey_ >> (8 * i)));
    send(r, now, 2);
    return;
  }
  if ((c == 'L' || c == 'C') && (n == 3 || n == 4) && !(f == 0x8000 || f == 0x10000)) {
    blockQuery(m, now);
    return;
  }
  if ((c == 'L' || c == 'C') && (f == 0x8000 || f == 0x10000)) {
    // Read as an address, low byte first, these bytes would be 0xFF80; this exact command is taken
    // out before it can count as a block query.
    if (n == 3 && byteAt(m, 1) == 0x80 && byteAt(m, 2) == 0xFF) {
      // The firmware's own code word, for boot loaders asked without a version block.
      const std::uint8_t a = 0x01, b = 0x23;
      send(std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(inv(a)),
                       static_cast<char>(inv(b))},
           now, 2);
    } else {
      blockQuery(m, now);
    }
    return;
  }
  if (c == 0x8A && n == 3) {
    // The value arrives low byte first as a timer reload, so the count is what is missing up to
    // 0x10000: bytes 00 F0 give 0x1000.
    timingWord_ = static_cast<std::uint16_t>(
        0x10000u - (byteAt(m, 1) | static_cast<std::uint32_t>(byteAt(m, 2)) << 8));
    ack(now, 1);
    return;
  }
  if (m == std::string("Z\x08", 2)) {
    ack(now, 1);
    return;
  }
  if (c == ':' && n == 3) {
    for (const auto& s : kSpeeds)
      if (s.b1 == byteAt(m, 1) && s.b2 == byteAt(m, 2)) {
        // The confirmation is queued before the rate changes, so it still goes out at the old
        // speed, where the tool is listening.
        ack(now, 1);
        line_.baud = s.baud;
        line_.parity = Parity::None;
        return;
      }
    sendByte('-', now);
    return;
  }
  // Erase unlock pairs and the unlock of the small formats.
  if ((c == '(' || c == 'T' || c == 0xCC) && (n == 5 || n == 2 || n == 9)) {
    values::UnlockPair pair = values::kUnlockCommon;
    if (cfg_.type == 262)
      pair = values::kUnlock262;
    else if (f == 0xF7C0)
      pair = values::kUnlockF7C0;
    else if (f == 0xD6C0 || f == 0x3FF40)
      pair = values::kUnlockD6C0;
    else if (f == 0x80000)
      pair = values::kUnlock80000;
    // The small formats unlock by a check instead of fixed keys: '(' brings seven bytes and a
    // check byte, then 'T' must bring the complements of all eight. For 0x8000 the check is 0x3C
    // minus the seven bytes, so seven times 0x01 wants 0x35.
    if ((f == 0x8000 || f == 0x10000) && n == 9) {
      if (c == '(') {
        std::uint8_t chk = f == 0x8000 ? 0x3C : 0xC3;
        for (std::size_t i = 1; i <= 7; ++i)
          chk = u8(chk - byteAt(m, i));
        unlockStage_ = chk == byteAt(m, 8) ? 1 : 0;
        announceKey_ = m.substr(1);
        if (unlockStage_ == 1)
          ack(now);
        else
          sendByte('-', now);
      } else if (c == 'T' && unlockStage_ == 1) {
        bool ok = true;
        for (std::size_t i = 0; i < 8; ++i)
          ok = ok && byteAt(m, 1 + i) == inv(byteAt(announceKey_, i));
        unlockStage_ = ok ? 2 : 0;
        if (ok)
          ack(now);
        else
          sendByte('-', now);
      } else {
        sendByte('-', now);
      }
      return;
    }
    if (c == 0xCC && (f == 0xD6C0 || f == 0x3FF40) && n == 5) {
      // The option unlock keys differ from the erase pair; both are plain 0xCC writes.
      if (m == std::string("\xCC\x23\x01\x67\x45", 5)) {
        optOptionKey_ = 1;
        ack(now);
        return;
      }
      if (m == std::string("\xCC\xAB\x89\xEF\xCD", 5) && optOptionKey_ == 1) {
        optUnlocked_ = true;
        ack(now);
        return;
      }
    }
    if (c == 0xCC && n == 3 && m == values::kCompletion19CC7) {
      ack(now);
      return;
    }
    if (c == 0xCC && n == 9 && m == values::kCompletion103E40) {
      ack(now);
      return;
    }
    if (m == pair.first) {
      unlockStage_ = 1;
      ack(now);
      return;
    }
    // The second half counts only after the first. In formats outside group C, anything else with
    // these letters, apart from 0xCC, sets the unlock back to the start.
    if (m == pair.second && unlockStage_ == 1) {
      unlockStage_ = 2;
      ack(now);
      return;
    }
    if (!isGroupC(f) && c != 0xCC) {
      unlockStage_ = 0;
      sendByte('-', now);
      return;
    }
  }
  const bool eraseCmd = newLetters() ? (c == 0x8B) : (c == 'k');
  if (eraseCmd && (n == 1 || (n == 2 && byteAt(m, 1) == 0x0C && f == 0xBF184))) {
    // The module is not the microcontroller's memory: neither its unlock nor its protection
    // guards it.
    const bool toModule = writesItsLoader();
    if (!toModule && ((needsUnlock() && unlockStage_ != 2) || protected_)) {
      sendByte('-', now);
      return;
    }
    // Must come before the fill, so that the module is cleared and the device memory stays whole.
    // A second erase finds the module already in place.
    if (toModule && !deviceAside_) startOnModule();
    // One unlock serves one erase, except in the small formats, where it stays open.
    if (cfg_.format != 0x8000 && cfg_.format != 0x10000) unlockStage_ = 0;
    // The confirmation comes 200 ms plus one for each KiB later: 2295 ms for format 0x20BE40.
    std::fill(mem_.begin(), mem_.end(), 0xFF);
    // Erasing takes longer the more memory there is.
    ack(now, 200u + static_cast<std::uint32_t>(mem_.size() / 1024u));
    return;
  }
  if (c == 0x95 && (n == 1 || (n == 2 && byteAt(m, 1) == 0x0C))) {
    // Protected memory does not pass as blank, even if it is erased.
    blankOk_ = blank() && !protected_;
    if (blankFails_ < cfg_.faults.failBlankChecks) {
      ++blankFails_;
      blankOk_ = false;
    }
    // One dot for each full 16 KiB and one more: 0x8000 bytes give three dots at 20 ms steps and
    // the verdict at 80 ms.
    blank_ = static_cast<int>(mem_.size() / 16384u) + 1;
    at(now + kBlankDotMs, kEvBlankDot);
    return;
  }
  const bool writeCmd = newLetters() ? (c == 0x83) : (c == '#');
  if (writeCmd && (n == 131 || n == 132)) {
    writeBlock(m, now);
    return;
  }
  if (c == 0xF4 && n == 1) {
    ack(now); // then restarts: a confirmed restart command and a plain one both work
    ++restarts_;
    // Devices that finish an update by themselves take a while before they say so.
    const bool finishes = wrote_ && profile_.afterUpdate != AfterUpdate::None;
    // An installing device leaves the bus from the moment it restarts until kEvUpdated brings its
    // loader back.
    if (finishes && profile_.afterUpdate == AfterUpdate::Install) {
      ++reenumerations_;
      usbAwayMs_ = kFinishMs;
    }
    // Only a session that wrote something goes through the update; a bare restart starts the
    // application after 100 ms.
    at(now + (finishes ? kFinishMs : kRestartMs), finishes ? kEvUpdated : kEvStartApp);
    return;
  }
  if (m == "8V" || m == std::string("6\xAE", 2)) {
    ack(now);
    return;
  }
  // Has to be caught here, since '5' would otherwise reach optionCommand, which refuses it for
  // these formats.
  if ((f == 0x7000 || f == 0xE000) && m == "5") {
    send("\x05\xAE\x82", now, 2);
    return;
  }
  if (m == "2" && isGroupC(f)) {
    ack(now);
    return;
  }
  if (c == 0x1D && n == 2) {
    ack(now);
    return;
  }
  optionCommand(m, now);
}

} // namespace isp::devsim
