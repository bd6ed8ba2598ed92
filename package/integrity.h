#pragma once
// What vouches for a package beyond its check value, which lets some flips near the end of an
// image through (a flipped stored byte changes the mask of every later byte, and the changes of
// several plain bytes can cancel in the check word).
//
// Our packer writes an integrity record right after each package's check value:
//   0  4  tag "ISR2"
//   4  2  the package's place in the file, 1-based, little-endian
//   6  1  flags: bit 0 set when the next package carries a record of its own
//   7  1  0
//   8 32  SHA-256 of bytes 0 to 7, the package's 4-byte length field and its image bytes
//  40  4  CRC-32 of bytes 0 to 39, the length field and the image bytes, little-endian
// Start-up checks every package by its CRC (free beside the unscrambler; it catches every
// single flip and burst up to 32 bits, and any damage of the record); the SHA-256 is checked
// on the image itself whenever one is loaded to be written, where its cost is nothing (see
// docs/performance.md for what it would add to start-up). Both cover the plain image, so the
// bytes written are the bytes packed, wherever they were kept in between.
// The search skips the record like any bytes between packages. Its absence must be as plain as
// its damage, so the bytes after a check value are read by one rule: the end of the file or a
// package header (whole, or damaged) means no record; anything else must be an intact record.
// The earlier packer's record ("ICR1" and the CRC-32 of the L bytes) is still read.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "package/container.h"
#include "platform/crypto.h"

namespace isp {

inline constexpr std::size_t kRecordSize = 44;
inline constexpr std::size_t kCrcRecordSize = 8;
// A package's check needs this many of the bytes after its check value.
inline constexpr std::size_t kFollowingBytes = kRecordSize;

// What vouches for a package once its bytes are checked.
enum class Integrity : std::uint8_t {
  CheckValue, // no record: the weak check value alone
  Crc32,      // the earlier packer's record
  Sha256,
};
// "SHA-256", "CRC-32 only", "check value only": for people.
const char* IntegrityText(Integrity i);
// "sha256", "crc32", "check value": for the JSON listing.
const char* IntegrityWord(Integrity i);

// What the bytes after a package's check value hold.
struct RecordRead {
  enum class Form : std::uint8_t {
    None,       // the end of the file, or the next package's header
    Crc32,      // the earlier packer's record
    Sha256,     // ours
    Unreadable, // neither a record nor a header: a damaged or missing record
  };
  Form form = Form::None;
  std::size_t size = 0;                          // bytes the record takes
  std::uint16_t index = 0;                       // Sha256: the package's place in the file
  bool nextHasRecord = false;                    // Sha256
  std::uint32_t crc = 0;                         // the CRC it holds
  std::array<std::uint8_t, kRecordSize> bytes{}; // Sha256: the record as it stands
};
RecordRead ReadRecord(std::span<const std::uint8_t> following);
Integrity IntegrityOf(RecordRead::Form form);

// The CRC-32 register (no final inversion) over what a Sha256 record's CRC covers before the
// image bytes: fed those, inverted, it must equal record.crc.
std::uint32_t RecordCrcStart(const RecordRead& record, std::uint32_t packageLength);
// The SHA-256 the record holds matches this image (plain bytes).
bool SealHolds(const RecordRead& record, std::span<const std::uint8_t> image);

// A record for the image (plain bytes) of package `index`.
std::array<std::uint8_t, kRecordSize> MakeRecord(std::span<const std::uint8_t> image,
                                                 std::uint16_t index, bool nextHasRecord);

// A package header where the search will not take it: its marker with up to six of its 16
// bytes damaged, whole and followed by length 0, or whole too near the end of the file.
enum class HeaderDamage : std::uint8_t { None, Marker, ZeroLength, CutShort };
HeaderDamage DamagedHeaderAt(std::span<const std::uint8_t> bytes);
// Every such header in bytes, with its offset there.
struct DamagedHeader {
  std::uint64_t offset = 0;
  HeaderDamage damage = HeaderDamage::None;
};
std::vector<DamagedHeader> FindDamagedHeaders(std::span<const std::uint8_t> bytes);

// The file's own say on each package it holds, from the layout and the records alone (before
// any byte is unscrambled).
struct PackageVerdict {
  RecordRead record;
  std::string fault; // set when the layout alone rejects the package
};
// Something damaged that the search does not see as a package.
struct UnseenDamage {
  std::uint64_t offset = 0;
  std::string cause;
};
struct LayoutVerdict {
  std::vector<PackageVerdict> packages; // one per found package, in file order
  std::vector<UnseenDamage> unseen;     // in file order
};
LayoutVerdict JudgeLayout(std::span<const std::uint8_t> file,
                          std::span<const PackageLocation> packages);

} // namespace isp
