#pragma once
// Firmware identification texts: the 64-byte version block, the version text made from it,
// the device catalogue, the known-image table of older images and the language names.
#include <cstdint>
#include <span>
#include <string_view>

#include "package/ispstd.h"

namespace isp {

struct VersionInfo {
  Text versionText;            // characters 1 and 2 (indexes 0 and 1) are markers
  std::uint16_t code = 0;      // device type code of the block, 0 for none
  std::uint8_t language = 255; // 255 for none
  bool clock24MHz = false;     // set only by IdentifyOldImage
};

// The value every parse starts from: character 0, character 1, "unknown".
Text NotIdentifiedText();

// Parses a version block (kinds 1 to 6); a block that fails any check gives NotIdentifiedText.
VersionInfo ParseVersionBlock(std::span<const std::uint8_t, 64> block);

// Fingerprint of the last 128 bytes of a 32 or 64 KiB image.
std::uint16_t ImageFingerprint(std::span<const std::uint8_t, 128> bytes);

// Identifies an older image: its second block when that is a kind-3 block, else the
// fingerprint in the known-image table. The code stays 0 for fingerprint hits.
VersionInfo IdentifyOldImage(std::span<const std::uint8_t, 64> secondBlock,
                             std::uint16_t fingerprint);

// Known-image table entry: packed version X.YZ in bits 0-11, bit 15 the 24 MHz clock.
struct KnownImage {
  std::uint16_t fingerprint;
  std::uint16_t version;
};
inline constexpr std::uint16_t kPrototypeFingerprint = 0x9BBE;
inline constexpr std::uint8_t kNoLanguage = 255;
std::span<const KnownImage> KnownImages();

// " v..." from a version text, or " ???" when its kind is neither 2 nor 3.
Text DisplayVersion(const Text& versionText);

// Catalogue lookup. A hit returns the name and leaves code as it was; a miss sets it to 0 and
// returns "???". chipSuffix is always set (empty on a miss and for entries without one).
Text DeviceTypeName(std::uint16_t& code, Text& chipSuffix);
// Convenience for callers that need only the name.
Text DeviceTypeName(std::uint16_t code);

struct CatalogueEntry {
  std::uint16_t code;
  std::string_view name;
  std::string_view chipSuffix;
};
std::span<const CatalogueEntry> Catalogue();

// Language names by code 0..24.
std::span<const std::string_view> LanguageNames();
// Upper-cased search of every language name in code order; the last name found wins; the code
// is left unchanged when none occurs.
void LanguageFromText(const Text& text, std::uint8_t& language);

} // namespace isp
