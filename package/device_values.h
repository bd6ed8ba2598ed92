#pragma once
// The values our devices and their boot loaders share with the tool: seeds, keys, step
// constants, entry strings, unlock values and mixing rules. The device simulator uses the same
// table, so both sides of the link agree by construction. Values that are site settings or
// secrets are only defaults here; the settings file may replace them.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace isp::values {

// Package unscrambler.
inline constexpr std::uint32_t kMaskWordSeed = 0x6B8B4567u;
inline constexpr std::uint32_t kCheckWordSeed = 0x327B23C6u;

// Link scrambler (ScrambleByte, ExchangeLinkKey) and the announce-and-key entry.
inline constexpr std::uint32_t kScramblerStep = 0x9E3779B9u;
inline constexpr std::uint32_t kScramblerStart = 0x2545F491u;
inline constexpr std::string_view kKeyConfirmation = "KEY-OK!!";
inline constexpr std::string_view kPatternBlock = "ISP-PATTERN-0109";

// Encrypted exchange.
inline constexpr std::string_view kDefaultMessageKey = "ISP-MSG-KEY-0001"; // setting
inline constexpr std::string_view kEncryptedEntryRequest = "ENTER";

inline constexpr std::uint16_t kUsbVendorId = 0x3A5C;

// Language server (all settings).
inline constexpr std::string_view kDefaultServerHost = "localhost";
inline constexpr std::uint16_t kDefaultServerPort = 60789;
inline constexpr std::array<std::uint8_t, 7> kDefaultServerKeyTable = {0x3A, 0x91, 0x5C, 0xE7,
                                                                       0x28, 0xB4, 0x6F};
inline constexpr std::uint32_t kDefaultServerCheckStart = 0x1CEB00DAu;
inline constexpr std::string_view kDefaultGrantText = "ISP-GRANTED!";

inline constexpr std::string_view kStartCommand = "ISP-START-READY!";
inline constexpr std::string_view kStartFrame = "ISP-GO!";
inline constexpr std::string_view kSync6 = "SYNC!!";
inline constexpr std::string_view kSync5 = "SYNC!";
inline constexpr std::string_view kFamily7Opening = "ISP-HELLO";
inline constexpr std::string_view kFamily7Reply = "isp-hello";
inline constexpr std::string_view kFamily7Fixed = "ISP-7:";
inline constexpr std::string_view kEntry2Byte = "\x1BI"; // types 24, 86
inline constexpr std::string_view kSwitchFrame105 = "S";
// Types 44 and 110 keep an 8-byte identity at this image offset; such a device reports its
// own in its version answer ("W"), in the 8 bytes from kIdentityInVersionAnswer on, which no
// version block kind uses.
inline constexpr std::uint32_t kIdentityImageOffset = 0xFF78;
inline constexpr std::size_t kIdentityInVersionAnswer = 56;

// The tag, the type code as three decimal digits, then "!" up to n bytes; cut to n.
inline std::string tagged(std::string_view tag, unsigned type, std::size_t n) {
  std::string s(tag);
  const unsigned t = type % 1000u;
  s += static_cast<char>('0' + t / 100u);
  s += static_cast<char>('0' + t / 10u % 10u);
  s += static_cast<char>('0' + t % 10u);
  if (s.size() < n) s.append(n - s.size(), '!');
  s.resize(n);
  return s;
}

// Entry string of type T: 16 bytes, 14 for types 35, 103 and 127; types 12 and 25 share one.
inline std::string entryString(unsigned type) {
  if (type == 25) type = 12;
  const std::size_t n = (type == 35 || type == 103 || type == 127) ? 14 : 16;
  return tagged("ISP-ENTRY-", type, n);
}
inline std::string entryString30199() { return tagged("ISP-ENTRY-", 199, 16); }
inline std::string sharedWakeEntryString() { return tagged("ISP-ENTRY-", 0, 16); }
inline std::string entryString15(unsigned type) { return tagged("ISP-ENTRY-", type, 15); } // 47, 48
inline std::string secondEntryString(unsigned type) { return tagged("ISP-ENTR2-", type, 16); }
inline std::string thirdEntryString(unsigned type) { return tagged("ISP-ENTR3-", type, 16); }
inline std::string entryString7() { return tagged("ISP", 10, 7); }          // type 10
inline std::string entryString18() { return tagged("ISP-ENTRY-", 46, 18); } // type 46
// 43, 87, 96, 98, 130, 131, 141, 142, 144, 154
inline std::string switchString13(unsigned type) { return tagged("ISP-SWITCH", type, 13); }
inline std::string switchString16() { return tagged("ISP-SWITCH", 116, 16); }     // 116
inline std::string switchString8(unsigned type) { return tagged("SW", type, 8); } // 94
inline std::string switchString9(unsigned type) { return tagged("SW", type, 9); } // 95, 129
inline std::string switchFrame262() { return tagged("S", 262, 4); }
// 99, 131, 144, 154
inline std::string bootString18(unsigned type) { return tagged("ISP-BOOT-", type, 18); }
inline std::string startText14(unsigned type) { return tagged("ISP-START-", type, 14); } // 67, 89

// Erase unlock pairs: first and second command.
struct UnlockPair {
  std::string_view first;
  std::string_view second;
};
inline constexpr UnlockPair kUnlock262{"(\x55\xAA\x26\x02", "T\xAA\x55\x02\x26"};
inline constexpr UnlockPair kUnlockCommon{"(\xA5\x5A\xC3\x3C", "T\x5A\xA5\x3C\xC3"};
inline constexpr UnlockPair kUnlockF7C0{"(\x11\x22\x33\x44", "T\x44\x33\x22\x11"};
inline constexpr UnlockPair kUnlockD6C0{"\xCC\x45\x67\x01\x23", "\xCC\xCD\xEF\x89\xAB"};
inline constexpr UnlockPair kUnlock80000{"(\x80", "T\x08"};
inline constexpr std::string_view kCompletion19CC7{"\xCC\x19\xC7", 3};
inline constexpr std::string_view kCompletion103E40 = "\xCC"
                                                      "COMPLETE";

// Mixing rules.
std::uint8_t family7CheckByte(std::string_view bytes);
std::array<std::uint8_t, 8> challengeAnswer(std::array<std::uint8_t, 8> x);
std::array<std::uint8_t, 4> regionCommandValue(std::uint32_t key);
std::uint8_t unlockCheckByte(std::uint32_t format, const std::uint8_t (&random7)[7]);
std::uint32_t serialCheckTransform(std::uint32_t v);

} // namespace isp::values
