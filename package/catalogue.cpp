/*
 * Turns raw firmware bytes into a version text, a device code and a language, and looks up names
 * for those codes. A version text starts with two marker bytes; the second tells where the text
 * came from (0 prototype, 1 not identified, 2 known-image table, 3 parsed block), and
 * IdentifyOldImage and DisplayVersion branch on it. For an older image the block parser runs
 * first, and the fingerprint decides only when that fails. The lookups lean on the layout of the
 * constant tables: the catalogue is searched by bisection, and a language's position is its code.
 */
#include "package/catalogue.h"

#include <algorithm>
#include <array>

namespace isp {
namespace {

// Device catalogue: code, name, chip suffix. Rows in code order.
constexpr CatalogueEntry kCatalogue[] = {
    {1, "Control panel CP-1", ""},
    {2, "Control panel CP-2", ""},
    {3, "Control panel CP-3", ""},
    {4, "Control panel CP-4", ""},
    {5, "Control panel CP-5", ""},
    {6, "Control panel CP-6", ""},
    {7, "Control panel CP-7", ""},
    {8, "Control panel CP-8", ""},
    {9, "Control panel CP-9", ""},
    {10, "Control panel CP-10", ""},
    {11, "Control panel CP-11", ""},
    {12, "Control panel CP-12", ""},
    {13, "Control panel CP-13", ""},
    {14, "Control panel CP-14", ""},
    {15, "Control panel CP-15", ""},
    {16, "Control panel CP-16", ""},
    {17, "Control panel CP-17", ""},
    {18, "Control panel CP-18", ""},
    {19, "Keypad KP-19", " (MC-644)"},
    {20, "Keypad KP-20", ""},
    {21, "Keypad KP-21", ""},
    {22, "Keypad KP-22", ""},
    {23, "Keypad KP-23", ""},
    {24, "Keypad KP-24", ""},
    {25, "Keypad KP-25", ""},
    {26, "Keypad KP-26", ""},
    {27, "Keypad KP-27", ""},
    {28, "Keypad KP-28", ""},
    {29, "Keypad KP-29", ""},
    {30, "Keypad KP-30", ""},
    {31, "Keypad KP-31", ""},
    {32, "Keypad KP-32", ""},
    {33, "Keypad KP-33", ""},
    {34, "Keypad KP-34", ""},
    {35, "Keypad KP-35", ""},
    {36, "Keypad KP-36", " (MC-32A)"},
    {37, "Keypad KP-37", ""},
    {40, "Communication module CM-40", ""},
    {41, "Communication module CM-41", ""},
    {42, "Communication module CM-42", ""},
    {43, "Communication module CM-43", ""},
    {44, "Communication module CM-44", ""},
    {45, "Communication module CM-45", ""},
    {46, "Communication module CM-46", ""},
    {47, "Communication module CM-47", ""},
    {48, "Communication module CM-48", ""},
    {49, "Communication module CM-49", ""},
    {50, "Communication module CM-50", ""},
    {51, "Communication module CM-51", ""},
    {52, "Communication module CM-52", ""},
    {53, "Communication module CM-53", ""},
    {54, "Communication module CM-54", ""},
    {55, "Communication module CM-55", ""},
    {56, "Communication module CM-56", " (MC-128)"},
    {57, "Communication module CM-57", " (MC-128)"},
    {58, "Communication module CM-58", " (MC-16L)"},
    {59, "Communication module CM-59", ""},
    {60, "Communication module CM-60", ""},
    {61, "Control panel CP-61 hardware 2.x", " (MC-32A)"},
    {62, "Control panel CP-62 hardware 2.x", ""},
    {63, "Control panel CP-63 hardware 2.x", ""},
    {64, "Control panel CP-64 hardware 2.x", ""},
    {65, "Control panel CP-65 hardware 2.x", ""},
    {66, "Control panel CP-66 hardware 2.x", ""},
    {67, "Control panel CP-67 hardware 2.x", " (MC-2560)"},
    {68, "Control panel CP-68 hardware 2.x", ""},
    {69, "Control panel CP-69 hardware 2.x", ""},
    {70, "Control panel CP-70 hardware 2.x", ""},
    {71, "Control panel CP-71 hardware 2.x", ""},
    {72, "Control panel CP-72 hardware 2.x", ""},
    {73, "Control panel CP-73 hardware 2.x", ""},
    {74, "Control panel CP-74 hardware 2.x", ""},
    {75, "Control panel CP-75 hardware 2.x", ""},
    {76, "Keypad KP-76 with reader", ""},
    {77, "Keypad KP-77 with reader", ""},
    {78, "Keypad KP-78 with reader", ""},
    {79, "Keypad KP-79 with reader", ""},
    {80, "Keypad KP-80 with reader", ""},
    {81, "Keypad KP-81 with reader", ""},
    {82, "Keypad KP-82 with reader", ""},
    {83, "Keypad KP-83 with reader", ""},
    {84, "Keypad KP-84 with reader", ""},
    {85, "Keypad KP-85 with reader", ""},
    {86, "Keypad KP-86 with reader", ""},
    {87, "Cellular communicator GC-87 MDM300/MDM900", ""},
    {88, "Ethernet module NM-88", ""},
    {89, "Ethernet module NM-89", " (MC-2560)"},
    {90, "Ethernet module NM-90", ""},
    {91, "Ethernet module NM-91", ""},
    {92, "Ethernet module NM-92", ""},
    {93, "Ethernet module NM-93", " (MC-64F)"},
    {94, "Ethernet module NM-94", ""},
    {95, "Ethernet module NM-95", ""},
    {96, "Ethernet module NM-96", ""},
    {97, "Ethernet module NM-97", ""},
    {98, "Ethernet module NM-98", ""},
    {99, "Ethernet module NM-99", ""},
    {100, "USB bridge BR-U100", ""},
    {101, "Cellular communicator GC-101", ""},
    {102, "Cellular communicator GC-102", ""},
    {103, "Cellular communicator GC-103", ""},
    {104, "Cellular communicator GC-104", " (MC-1284)"},
    {105, "USB bridge BR-U105 with radio", ""},
    {109, "Bus expander board EB-109", ""},
    {110, "Bus expander board EB-110", ""},
    {111, "Bus expander board EB-111", ""},
    {112, "Bus expander board EB-112", ""},
    {113, "Bus expander board EB-113", ""},
    {114, "Bus expander board EB-114", ""},
    {115, "Bus expander board EB-115", ""},
    {116, "Bus expander board EB-116", ""},
    {117, "Bus expander board EB-117", ""},
    {118, "Bus expander board EB-118", ""},
    {119, "Bus expander board EB-119", ""},
    {120, "Bus expander board EB-120", ""},
    {121, "Control panel CP-121 hardware 3.x", ""},
    {122, "Control panel CP-122 hardware 3.x", ""},
    {123, "Control panel CP-123 hardware 3.x", ""},
    {124, "Control panel CP-124 hardware 3.x", ""},
    {125, "Control panel CP-125 hardware 3.x", ""},
    {126, "Control panel CP-126 hardware 3.x", ""},
    {127, "Control panel CP-127 hardware 3.x", ""},
    {128, "Control panel CP-128 hardware 3.x", ""},
    {129, "Control panel CP-129 hardware 3.x", ""},
    {130, "Control panel CP-130 hardware 3.x", ""},
    {131, "USB communicator LM-U131", ""},
    {132, "Test instrument TI-132", ""},
    {133, "Test instrument TI-133", ""},
    {134, "Test instrument TI-134", ""},
    {135, "Test instrument TI-135", ""},
    {136, "Test instrument TI-136", ""},
    {137, "Test instrument TI-137", ""},
    {138, "USB keypad KP-U138", ""},
    {139, "Test instrument TI-139", ""},
    {140, "Test instrument TI-140", ""},
    {141, "USB communicator LM-U141", ""},
    {142, "USB communicator LM-U142", ""},
    {143, "Test instrument TI-143", ""},
    {144, "USB communicator LM-U144", ""},
    {146, "Control panel PX-146 main board", ""},
    {147, "Control panel PX-147 main board rev. B", ""},
    {148, "Control panel PX-148 main board rev. C", ""},
    {149, "Radio module RM-149", ""},
    {150, "Radio module RM-150", ""},
    {151, "Radio module RM-151", ""},
    {152, "Control panel PX-152 display unit", ""},
    {153, "Control panel PX-153 radio unit", ""},
    {154, "USB communicator LM-U154 service port", ""},
    {157, "Wireless controller WX-R157", ""},
    {158, "Wireless controller WX-R158", ""},
    {159, "USB test instrument TI-159", ""},
    {160, "Radio module RM-160", ""},
    {161, "Radio module RM-161", ""},
    {193, "Expander EX-193", ""},
    {194, "Expander EX-194", ""},
    {195, "Expander EX-195", ""},
    {196, "Expander EX-196", ""},
    {197, "Expander EX-197", ""},
    {198, "Expander EX-198", ""},
    {199, "Expander EX-199", ""},
    {200, "Expander EX-200", ""},
    {201, "Expander EX-201", ""},
    {202, "Expander EX-202", ""},
    {203, "Expander EX-203", ""},
    {204, "Expander EX-204", ""},
    {205, "Expander EX-205", ""},
    {206, "Expander EX-206", ""},
    {207, "Expander EX-207", ""},
    {254, "Other 24MHz device", ""},
    {255, "Other 12MHz device", ""},
    {262, "USB programming interface UP-262", ""},
};

// Older images without a version block, identified by the fingerprint of their last 128 bytes.
// Rows can be added as releases are collected; keep them in fingerprint order.
constexpr KnownImage kKnownImages[] = {
    {0x0000, 0x8201},
    {0x0022, 0x8620},
    {0x012C, 0x0537},
};

// The position in this array is the language code, so POLISH is 0 and BULGARIAN is 24; inserting
// or moving a name would change what the codes in version blocks mean. Names must stay in upper
// case because LanguageFromText looks for them in upper-cased text.
constexpr std::string_view kLanguages[] = {
    "POLISH",  "ENGLISH",   "UKRAINIAN", "RUSSIAN",    "GERMAN",    "SLOVAK",    "ITALIAN",
    "CZECH",   "HUNGARIAN", "DUTCH",     "IRELAND",    "NORWEGIAN", "DANISH",    "ICELANDIC",
    "GREEK",   "FRENCH",    "SPANISH",   "PORTUGUESE", "FINNISH",   "SLOVENIAN", "SWEDISH",
    "TURKISH", "ROMANIAN",  "ESTONIAN",  "BULGARIAN"};

bool isDigit(std::uint8_t b) { return b >= '0' && b <= '9'; }

// One layout position: a digit ('d'), a fixed character, or anything ('*').
bool layoutMatches(const std::uint8_t* b, std::string_view layout) {
  // The length of the layout decides how many bytes are read, so b must have at least that many.
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const char want = layout[i];
    // With "d.dd" the bytes "2.04" pass, while "2,04" fails at index 1. The cast keeps this a
    // comparison of unsigned byte values even where char is signed.
    if (want == 'd' ? !isDigit(b[i]) : b[i] != static_cast<std::uint8_t>(want)) return false;
  }
  return true;
}

// Both ends are included. The total is a single byte, the same width as the sum stored in the
// block.
std::uint8_t sum(const std::uint8_t* b, std::size_t first, std::size_t last) {
  std::uint8_t s = 0;
  for (std::size_t i = first; i <= last; ++i)
    AddWrap8(s, b[i]);
  return s;
}

// Covers the fixed 32 bytes of a description and refuses only values below 0x20, so bytes from
// 0x80 up pass. The sums in ParseVersionBlock leave the description out, which makes this the only
// check on it.
bool descriptionReadable(const std::uint8_t* b, std::size_t first) {
  return std::all_of(b + first, b + first + 32, [](std::uint8_t c) { return c >= 0x20; });
}

// Prefix of the version texts built here. The first byte is the low byte of the device code for
// block kinds 3 to 6 and 0 otherwise.
Text markers(std::uint8_t first, std::uint8_t kind) {
  Text t;
  t.push(first);
  t.push(kind);
  return t;
}

// The byte at last is included, so a call with 1 and 4 gives four characters.
Text bytesText(const std::uint8_t* b, std::size_t first, std::size_t last) {
  Text t;
  for (std::size_t i = first; i <= last; ++i)
    t.push(b[i]);
  return t;
}

} // namespace

Text NotIdentifiedText() { return markers(0, 1) + "unknown"; }

VersionInfo ParseVersionBlock(std::span<const std::uint8_t, 64> block) {
  VersionInfo r;
  // The failure result is prepared first: each early return below hands back this text with code 0
  // and language 255, so no partly parsed value gets out.
  r.versionText = NotIdentifiedText();
  std::array<std::uint8_t, 64> b{};
  // A copy is needed because the input is read-only and one byte may have to be replaced.
  std::copy(block.begin(), block.end(), b.begin());
  const std::uint8_t kind = b[0];
  if (kind == 3 || kind == 4) {
    // A zero in the last description byte counts as a space. This has to happen before
    // descriptionReadable, which would refuse the zero, and it cannot upset the sum, which does
    // not cover this byte.
    if (b[49] == 0) b[49] = ' ';
  } else if (kind == 5) {
    if (b[51] == 0) b[51] = ' ';
  }
  const std::uint8_t* p = b.data();
  Text text;
  std::uint16_t code = 0;
  int language = -1; // -1: search the text
  bool hasLanguage = false;
  switch (kind) {
  case 1:
    // Kind 1 holds only a version: text in bytes 1 to 4 and their sum in byte 5.
    if (!layoutMatches(p + 1, "d.dd") || p[5] != sum(p, 1, 4)) return r;
    text = markers(0, 3) + std::string_view(bytesText(p, 1, 4));
    break;
  case 2:
    // Kind 2 adds a date, so the text runs to byte 15 and the sum sits in byte 16.
    if (!layoutMatches(p + 1, "d.dd dddd-dd-dd") || p[16] != sum(p, 1, 15)) return r;
    text = markers(0, 3) + std::string_view(bytesText(p, 1, 15));
    break;
  case 3:
  case 4: {
    // Kinds 3 and 4 keep the device code in byte 1, version and date with a closing space in bytes
    // 2 to 17, and the description in 18 to 49.
    if (!layoutMatches(p + 2, "d.dd dddd-dd-dd ") || !descriptionReadable(p, 18)) return r;
    std::uint8_t s = sum(p, 1, 17);
    // Kind 4 has its language in byte 50, which moves the sum to byte 51. The language lies
    // outside the range summed above, so it is added separately.
    if (kind == 4) AddWrap8(s, p[50]);
    if (p[kind == 3 ? 50 : 51] != s) return r;
    text = markers(p[1], 3) + std::string_view(bytesText(p, 2, 49));
    code = p[1];
    hasLanguage = true;
    if (kind == 4) language = p[50];
    break;
  }
  case 5:
    // Kind 5 puts the language and a two-byte code before the text, so version and date are in
    // bytes 4 to 19, the description in 20 to 51 and the sum in 52. The sum starts at byte 0 and
    // therefore covers the kind as well.
    if (!layoutMatches(p + 4, "d.dd dddd-dd-dd ") || !descriptionReadable(p, 20) ||
        p[52] != sum(p, 0, 19))
      return r;
    text = markers(p[3], 3) + std::string_view(bytesText(p, 4, 51));
    // High byte first: 0x01 and 0x05 give 0x0105, which is 261. The marker above has room only for
    // the low byte, 5, so the full code must be taken from here.
    code = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
    hasLanguage = true;
    language = p[1];
    break;
  case 6:
    // Kind 6 stores version and date as fourteen bare digits in bytes 4 to 17; the end pointer p +
    // 18 is exclusive.
    if (!std::all_of(p + 4, p + 18, isDigit) || !descriptionReadable(p, 18) ||
        p[50] != sum(p, 0, 17))
      return r;
    // The separators are put back while the text is built: the digits 20401720251130 become
    // "2.04.017 2025-11-30 ", followed by the description.
    text = markers(p[3], 3);
    text.push(p[4]);
    text += ".";
    text += bytesText(p, 5, 6);
    text += ".";
    text += bytesText(p, 7, 9);
    text += " ";
    text += bytesText(p, 10, 13);
    text += "-";
    text += bytesText(p, 14, 15);
    text += "-";
    text += bytesText(p, 16, 17);
    text += " ";
    text += bytesText(p, 18, 49);
    code = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
    hasLanguage = true;
    language = p[1];
    break;
  default: return r;
  }
  r.versionText = text;
  r.code = code;
  if (hasLanguage) {
    // Kind 3 arrives here with -1 and the later kinds may carry 255; both lead to the text search.
    // The variable is an int so that -1 stays apart from every byte value.
    if (language >= 0 && language != kNoLanguage) {
      r.language = static_cast<std::uint8_t>(language);
    } else {
      // Has to be set before the search, which leaves its argument alone when no name occurs.
      r.language = kNoLanguage;
      LanguageFromText(r.versionText, r.language);
    }
  }
  return r;
}

// Runs the two-byte step over the bytes from fixed start values and returns h as the high byte.
// The fingerprints in kKnownImages and kPrototypeFingerprint are tied to these start values and
// must be replaced if they change.
std::uint16_t ImageFingerprint(std::span<const std::uint8_t, 128> bytes) {
  std::uint8_t h = 155;
  std::uint8_t l = 69;
  for (auto b : bytes)
    PairChecksumStep(h, l, b);
  return static_cast<std::uint16_t>(h << 8 | l);
}

// The span refers to a constant table with static lifetime, so callers may keep it.
std::span<const KnownImage> KnownImages() { return kKnownImages; }

VersionInfo IdentifyOldImage(std::span<const std::uint8_t, 64> secondBlock,
                             std::uint16_t fingerprint) {
  VersionInfo r = ParseVersionBlock(secondBlock);
  // 24 MHz is the default; only a table row can turn it off.
  r.clock24MHz = true;
  // Marker 3 is set for each accepted block kind, so a kind 5 block also wins over the
  // fingerprint. The code and language of the block are kept.
  if (r.versionText.size() > 1 && r.versionText.at(1) == 3) return r;
  r.code = 0;
  r.language = kNoLanguage;
  // Tested ahead of the table, so a table row with this fingerprint would never be reached.
  if (fingerprint == kPrototypeFingerprint) {
    r.versionText = markers(0, 0) + "prototype";
    return r;
  }
  const auto it = std::find_if(std::begin(kKnownImages), std::end(kKnownImages),
                               [&](const KnownImage& k) { return k.fingerprint == fingerprint; });
  if (it == std::end(kKnownImages)) {
    r.versionText = NotIdentifiedText();
    return r;
  }
  // Keeps the lowest four bits, which drops the higher digits and the clock bit left over after a
  // shift. A value from 10 to 15 is no decimal digit and shows as '?'.
  const auto digit = [](unsigned n) -> char {
    n &= 0xFu;
    return n <= 9 ? static_cast<char>('0' + n) : '?';
  };
  const unsigned v = it->version;
  r.versionText = markers(0, 2);
  // For 0x8201 the shifts give 2, 0 and 1, so the text is "2.01", and the set bit 15 adds "
  // 24MHz"; 0x0537 gives "5.37 12MHz".
  r.versionText += digit(v >> 8);
  r.versionText += '.';
  r.versionText += digit(v >> 4);
  r.versionText += digit(v);
  r.clock24MHz = (v & 0x8000u) != 0;
  r.versionText += r.clock24MHz ? " 24MHz" : " 12MHz";
  return r;
}

Text DisplayVersion(const Text& versionText) {
  // A text too short to hold the second marker gets 0xFF, which no branch accepts, so it shows as
  // unknown instead of being read past its end.
  const std::uint8_t kind = versionText.size() > 1 ? versionText.at(1) : 0xFF;
  std::string v;
  // A table hit shows only its four version characters, without the clock; a parsed block shows
  // everything after the markers.
  if (kind == 2)
    v = "v" + versionText.substr(2, 4).str();
  else if (kind == 3)
    v = "v" + versionText.substr(2).str();
  else
    v = "???";
  // The description has a fixed width, so the spaces that fill it up are trimmed here.
  while (!v.empty() && v.back() == ' ')
    v.pop_back();
  return Text(" " + v);
}

std::span<const CatalogueEntry> Catalogue() { return kCatalogue; }

Text DeviceTypeName(std::uint16_t& code, Text& chipSuffix) {
  // Cleared before the search so that a suffix from an earlier call cannot survive a miss.
  chipSuffix = Text();
  // Bisection works only while kCatalogue stays in ascending code order; a row out of place could
  // make lookups miss.
  const auto it =
      std::lower_bound(std::begin(kCatalogue), std::end(kCatalogue), code,
                       [](const CatalogueEntry& e, std::uint16_t c) { return e.code < c; });
  // lower_bound gives the first row whose code is not below the one asked for: 38 lands on 40 and
  // 263 on the end, so equality has to be tested too.
  if (it == std::end(kCatalogue) || it->code != code) {
    code = 0;
    return "???";
  }
  chipSuffix = it->chipSuffix;
  return it->name;
}

// Works on its own copy of code, so a miss does not clear the caller's variable as the other
// overload does.
Text DeviceTypeName(std::uint16_t code) {
  Text suffix;
  return DeviceTypeName(code, suffix);
}

std::span<const std::string_view> LanguageNames() { return kLanguages; }

void LanguageFromText(const Text& text, std::uint8_t& language) {
  const Text upper = UpperText(text);
  // The loop goes on after a hit, so a higher code replaces a lower one: "release german polish"
  // first gives 0, then 4. A name inside a longer word counts as well.
  for (std::size_t i = 0; i < std::size(kLanguages); ++i)
    if (upper.view().find(kLanguages[i]) != std::string_view::npos)
      language = static_cast<std::uint8_t>(i);
}

} // namespace isp
