#pragma once
// The rules that decide, from the boot loader's and the device's versions and the loaded image,
// whether and how the run may write: downgrade limits, region parameters, compatibility, older
// and same-version tests, language families and link speeds. Pure functions over tables.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/ispstd.h"

namespace isp {

// A version text: character 1 the type code's low byte, character 2 the version kind, then the
// readable version ("d.dd yyyy-mm-dd description" for kind 3, "d.dd 24MHz" for kind 2).
inline std::uint8_t VersionKind(const Text& v) { return v.size() >= 2 ? v.at(1) : 0; }
// Characters 3 to the end (the readable part).
inline std::string VersionBody(const Text& v) { return v.size() > 2 ? v.substr(2).str() : ""; }
// Characters 3 to 6: X.YZ.
inline std::string VersionXyz(const Text& v) { return v.substr(2, 4).str(); }

// The placeholder body of kind 3 for a device whose version is not known.
inline constexpr std::string_view kUnknownVersion = "?.?\? ?\??\?-?\?-?\?";
// The line under it that says what the placeholder means.
inline constexpr std::string_view kUnknownVersionNote =
    "  (no valid program in the device, or its version could not be read)";

// Boot loader versions are three digits compared as text ("106" for 1.06).
inline bool LoaderAtLeast(std::string_view loader, std::string_view min) { return loader >= min; }
// "1.06" from "106".
std::string LoaderVersionText(std::string_view loader);

// A region parameter: "REG=" + 16 upper-case hex digits + "=", or one of the preset letters
// "REG=W=", "REG=B=", "REG=G=", "REG=Y=". The 8 bytes it stands for.
std::optional<std::array<std::uint8_t, 8>> ParseRegionParameter(std::string_view arg);
// The first argument that is a region parameter, with its text.
struct RegionParameter {
  std::string arg;
  std::array<std::uint8_t, 8> bytes{};
};
std::optional<RegionParameter> FindRegionParameter(const std::vector<std::string>& args);
// "REG", the 8 bytes and the marker 0xAA: the layout of the region read's answer.
std::array<std::uint8_t, 12> WantedRegion(const std::array<std::uint8_t, 8>& bytes);
// Device types that take region parameters.
bool TakesRegionParameter(std::uint16_t type);

// The lowest image version a device of this type may be given once its region is set.
std::optional<std::string_view> DowngradeMinimum(std::uint16_t type);
// The image is of kind 3 and its X.YZ is not below the minimum.
bool MeetsDowngradeMinimum(const Text& imageVersion, std::string_view minimum);

// Double-timing flag after the versions are known (starts from the device's clock variant).
bool DoubleTiming(bool current, std::uint8_t deviceKind, std::uint16_t deviceType,
                  std::uint8_t imageKind, std::uint16_t imageType);

// The faster speed a boot loader is switched to after the version check.
struct SpeedIncrease {
  std::uint16_t word;   // sent low byte first after ":"
  std::uint8_t divisor; // the PC's new speed as a divisor of 115200
};
std::optional<SpeedIncrease> SpeedIncreaseFor(std::uint16_t type);

// Compatibility of the loaded image with the device.
struct CompatibilityInput {
  std::uint16_t deviceType = 0; // the device's type code (reported or from its version)
  std::uint16_t imageType = 0;
  bool reported = false;         // the boot loader reported a type code
  bool imageTypeChecked = false; // the image type is of the type-checked class
  Text deviceVersion;
  Text imageVersion;
  bool deviceClock = false;
  bool imageClock = false;
  bool substituted156 = false; // device 131 reported as 156
};
struct Compatibility {
  bool incompatible = false;
  bool typePair = false;
  bool overrideLine = false; // device 14 given the image of 15
};
Compatibility CheckCompatibility(const CompatibilityInput& in);

// The image is older than the device's program (before the placeholder rule).
bool IsOlder(const Text& deviceVersion, const Text& imageVersion, std::string_view loader);
// The versions differ so plainly that the memory comparison is skipped.
bool VersionsDiffer(const Text& deviceVersion, const Text& imageVersion, std::string_view loader);
// Languages that need permission: the device has one, and it is not of the image's family.
bool LanguageDiffers(std::uint8_t deviceLanguage, std::uint8_t imageLanguage);

// The two version bodies padded with spaces to the same length.
std::pair<std::string, std::string> PaddedVersions(const Text& device, const Text& image);

} // namespace isp
