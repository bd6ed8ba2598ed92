/*
 * Answers the run's questions about versions and types from constant tables and text comparisons,
 * keeping no state between calls. The version functions first read the kind of the device and
 * image versions, because the kind decides which part of the text can be compared. Versions and
 * dates have fixed-width fields with the largest unit first, so plain string order is also their
 * age order. Types missing from a table yield no value, which leaves the caller without a limit or
 * speed change.
 */
#include "run/version_rules.h"

#include <algorithm>
#include <initializer_list>

#include "run/type_sets.h"

namespace isp {

using typesets::In;
using typesets::InRange;

namespace {

// Lower-case digits give -1 here, so a region argument containing them is refused.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct MinimumRow {
  std::initializer_list<std::uint16_t> types;
  std::string_view minimum;
};

// Types not listed have no limit; 194-197, 203-206 are spelled out.
const MinimumRow kMinimums[] = {
    {{19, 56, 104}, "6.15"},
    {{21, 52}, "1.12"},
    {{22, 23, 114, 115}, "1.03"},
    {{49}, "1.14"},
    {{53, 54, 55, 131, 142, 144}, "1.07"},
    {{81, 127}, "2.02"},
    {{90, 118, 135, 143}, "2.03"},
    {{93, 132, 199}, "2.15"},
    {{101}, "3.01"},
    {{103}, "1.01"},
    {{128, 133}, "5.02"},
    {{154}, "1.09"},
    {{193, 201, 202}, "5.04"},
    {{194, 195, 196, 197, 203, 204, 205, 206}, "2.04"},
    {{198, 207}, "2.05"},
    {{200}, "2.01"},
};

struct SpeedRow {
  std::initializer_list<std::uint16_t> types;
  SpeedIncrease speed;
};
// The divisor sets the PC side: 3 means 115200 / 3 = 38400, and 12 means 9600. The word goes to
// the boot loader low byte first, so 0xFFF6 is sent as F6, FF.
const SpeedRow kSpeeds[] = {
    {{1, 58}, {0xFFF6, 3}},
    {{2, 11, 45}, {0xFFF3, 2}},
    {{7}, {0xFFD9, 12}},
    {{12, 25, 27, 29, 30, 33, 34, 36, 37, 40, 41, 42, 61}, {0xDD0F, 2}},
    {{28, 118, 126, 134, 135, 140, 151}, {0x080B, 1}},
};

// Kind-3 bodies compared for "older": "d.dd yyyy-mm-dd" becomes "d.dd.000 yyyy-mm-dd" so
// that it lines up with the three-part versions.
std::string NormaliseForOlder(const Text& v) {
  // Both forms end up 19 characters long. "1.07 2017-09-18 text" is cut to its 15 characters of
  // version and date, then becomes "1.07.000 2017-09-18", which sorts before "1.07.003" with
  // whatever date follows.
  std::string s = VersionBody(v).substr(0, 19);
  if (s.size() >= 5 && s[4] == ' ') {
    s.resize(15);
    s.insert(4, ".000");
  }
  return s;
}

} // namespace

std::string LoaderVersionText(std::string_view loader) {
  if (loader.size() < 3) return std::string(loader);
  return std::string(1, loader[0]) + "." + std::string(loader.substr(1, 2));
}

std::optional<std::array<std::uint8_t, 8>> ParseRegionParameter(std::string_view arg) {
  static const std::pair<char, std::string_view> kPresets[] = {
      {'W', "0100000000000000"},
      {'B', "FEFF030000000000"},
      {'G', "0000FCFF07000000"},
      {'Y', "00000000F8FF7F00"},
  };
  // The six-character preset form is expanded to the 21-character form and parsed again, so the
  // recursion goes one level deep. An unlisted letter is refused.
  if (arg.size() == 6 && arg.substr(0, 4) == "REG=" && arg[5] == '=') {
    for (const auto& [letter, hex] : kPresets)
      if (arg[4] == letter) return ParseRegionParameter("REG=" + std::string(hex) + "=");
    return std::nullopt;
  }
  if (arg.size() != 21 || arg.substr(0, 4) != "REG=" || arg[20] != '=') return std::nullopt;
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    // Digit pairs start at index 4 and end at index 19, just before the closing "=". For preset B,
    // "FE" gives 0xFE as byte 0 and "FF" gives 0xFF as byte 1.
    const int hi = HexDigit(arg[4 + 2 * i]);
    const int lo = HexDigit(arg[5 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return bytes;
}

std::optional<RegionParameter> FindRegionParameter(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (const auto bytes = ParseRegionParameter(a)) return RegionParameter{a, *bytes};
  return std::nullopt;
}

std::array<std::uint8_t, 12> WantedRegion(const std::array<std::uint8_t, 8>& bytes) {
  std::array<std::uint8_t, 12> r{'R', 'E', 'G'};
  std::copy(bytes.begin(), bytes.end(), r.begin() + 3);
  r[11] = 0xAA;
  return r;
}

bool TakesRegionParameter(std::uint16_t type) { return In(type, {19, 56, 104}); }

std::optional<std::string_view> DowngradeMinimum(std::uint16_t type) {
  for (const auto& row : kMinimums)
    if (std::ranges::find(row.types, type) != row.types.end()) return row.minimum;
  return std::nullopt;
}

bool MeetsDowngradeMinimum(const Text& imageVersion, std::string_view minimum) {
  // An image of another kind fails whatever its number. For kind 3, "2.15" meets a minimum of
  // "2.03", and an equal version passes too.
  return VersionKind(imageVersion) == 3 && VersionXyz(imageVersion) >= minimum;
}

bool DoubleTiming(bool current, std::uint8_t deviceKind, std::uint16_t deviceType,
                  std::uint8_t imageKind, std::uint16_t imageType) {
  if (deviceKind == 3 &&
      (In(deviceType, {4, 11, 12, 24, 25, 27, 29, 30, 33, 34, 44, 45, 51, 61, 65, 86, 110, 254}) ||
       InRange(deviceType, 36, 42) || InRange(deviceType, 106, 108)))
    current = true;
  // Tested after the device so that the image has the last word: device 12 with image type 1, both
  // kind 3, ends up false. When neither list matches, the incoming flag is returned unchanged.
  if (imageKind == 3 && In(imageType, {1, 7, 9, 19, 56, 58, 66, 104})) current = false;
  return current;
}

std::optional<SpeedIncrease> SpeedIncreaseFor(std::uint16_t type) {
  for (const auto& row : kSpeeds)
    if (std::ranges::find(row.types, type) != row.types.end()) return row.speed;
  return std::nullopt;
}

Compatibility CheckCompatibility(const CompatibilityInput& in) {
  Compatibility c;
  const std::uint8_t dk = VersionKind(in.deviceVersion);
  const std::uint8_t ik = VersionKind(in.imageVersion);
  // Without a checked, unreported image type or a device version of kind 2 or 3 there is nothing
  // to judge by, and the result has no flag set.
  if (!((in.imageTypeChecked && !in.reported) || dk == 2 || dk == 3)) return c;
  const std::uint16_t d = in.deviceType;
  const std::uint16_t i = in.imageType;
  // A type code of 0 on either side skips the type comparison, while the clock and version tests
  // below still run.
  if (d != 0 && i != 0) {
    static const std::pair<std::uint16_t, std::uint16_t> kPairs[] = {
        {76, 111}, {111, 76}, {120, 119}, {119, 120}, {44, 110}, {110, 44}, {110, 110}};
    for (const auto& [pd, pi] : kPairs)
      if (d == pd && i == pi) c.typePair = true;
    // These exceptions work one way only: device 14 accepts image 15 with the override flag, and
    // device 140 accepts image 135 silently, but the reverse combinations are incompatible.
    if (d == 14 && i == 15)
      c.overrideLine = true;
    else if (!c.typePair && d != i && !(d == 140 && i == 135))
      c.incompatible = true;
  }
  const std::string dFirst = VersionBody(in.deviceVersion).substr(0, 1);
  const std::string iFirst = VersionBody(in.imageVersion).substr(0, 1);
  if (dk == 2 && ik == 2 && in.deviceClock != in.imageClock) c.incompatible = true;
  // Type 44 and a kind 2 partner must share the first character of their versions, whichever side
  // is the device; type 45 is refused with kind 2 altogether.
  if (dk == 2 && i == 44 && dFirst != iFirst) c.incompatible = true;
  if (d == 44 && ik == 2 && dFirst != iFirst) c.incompatible = true;
  if (dk == 2 && i == 45) c.incompatible = true;
  if (d == 45 && ik == 2) c.incompatible = true;
  // Compares version and date together, so "1.09 2017-09-17" is refused and "1.09 2017-09-18"
  // passes.
  if (d == 131 && in.substituted156 &&
      VersionBody(in.imageVersion).substr(0, 15) < "1.09 2017-09-18")
    c.incompatible = true;
  return c;
}

bool IsOlder(const Text& deviceVersion, const Text& imageVersion, std::string_view loader) {
  const std::uint8_t dk = VersionKind(deviceVersion);
  const std::uint8_t ik = VersionKind(imageVersion);
  bool older = false;
  if (dk == 2 && ik == 2 && VersionXyz(deviceVersion) > VersionXyz(imageVersion)) older = true;
  if (dk == 3 && ik == 3 && NormaliseForOlder(deviceVersion) > NormaliseForOlder(imageVersion))
    older = true;
  if (dk == 3 && ik == 2) older = true;
  // Going from kind 2 to kind 3 counts as older only with a boot loader below 106; from 106 on the
  // numbers are not compared.
  if (dk == 2 && ik == 3 && !LoaderAtLeast(loader, "106") &&
      VersionXyz(deviceVersion) > VersionXyz(imageVersion))
    older = true;
  // Must come last: "?" sorts above the digits, so an unknown kind 3 version would otherwise look
  // newer than a numbered image.
  if (VersionBody(deviceVersion).rfind(kUnknownVersion, 0) == 0) older = false;
  return older;
}

bool VersionsDiffer(const Text& deviceVersion, const Text& imageVersion, std::string_view loader) {
  const std::uint8_t dk = VersionKind(deviceVersion);
  const std::uint8_t ik = VersionKind(imageVersion);
  if (dk == 2 && ik == 2) return VersionXyz(deviceVersion) != VersionXyz(imageVersion);
  // Kind 3 compares the whole body, so a changed date or description counts as a difference even
  // when X.YZ is equal.
  if (dk == 3 && ik == 3) return VersionBody(deviceVersion) != VersionBody(imageVersion);
  if (dk == 3 && ik == 2) return true;
  if (dk == 2 && ik == 3) return LoaderAtLeast(loader, "106");
  return false;
}

bool LanguageDiffers(std::uint8_t deviceLanguage, std::uint8_t imageLanguage) {
  if (deviceLanguage == 255 || deviceLanguage == imageLanguage) return false;
  // Languages 2 and 3 form one family, 9 and 15 another; other codes stand alone. Device 3 with
  // image 2 therefore needs no permission, while device 3 with image 9 does.
  const auto family = [](std::uint8_t l) { return l == 3 ? 2 : l == 15 ? 9 : static_cast<int>(l); };
  return family(deviceLanguage) != family(imageLanguage);
}

std::pair<std::string, std::string> PaddedVersions(const Text& device, const Text& image) {
  std::string d = VersionBody(device);
  std::string i = VersionBody(image);
  const std::size_t n = std::max(d.size(), i.size());
  d.resize(n, ' ');
  i.resize(n, ' ');
  return {d, i};
}

} // namespace isp
