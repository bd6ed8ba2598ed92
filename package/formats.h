#pragma once
// The image formats. A package's length alone names its format, and the format fixes where the
// 64-byte version block lies; nothing else in an image says what it is.
#include <array>
#include <cstdint>
#include <optional>

namespace isp {

enum class BlockPlace : std::uint8_t {
  Start,    // block at image offset 0
  End,      // the last 64 bytes
  Inside,   // at a fixed offset inside the image
  Trailer,  // the block, then 7 option register values end the image
  Standard, // the last 64 bytes; images without a valid block are identified by fingerprint
};

struct ImageFormat {
  std::uint32_t imageLength; // also the format's name, as in image format 0x73C0
  std::uint32_t blockAt;     // image offset of the version block
  BlockPlace place;
  std::uint8_t flag; // index of the format's flag; kNoFlag for 0x8000

  static constexpr std::uint8_t kNoFlag = 0xFF;
  constexpr std::uint32_t packageLength() const { return imageLength + 4; }
  constexpr bool hasTrailer() const { return place == BlockPlace::Trailer; }
  constexpr bool fingerprintFallback() const { return place == BlockPlace::Standard; }
  constexpr bool hasFlag() const { return flag != kNoFlag; }
  // Image offset of the 7 option register values (formats with a trailer).
  constexpr std::uint32_t trailerAt() const { return imageLength - 7; }
};

inline constexpr std::uint32_t kVersionBlockSize = 64;
inline constexpr std::uint32_t kOptionTrailerSize = 7;
inline constexpr std::uint32_t kImageBufferSize = 0x20BE40; // the largest format
inline constexpr std::uint32_t kImageSlotSize = 0x1354B0;   // what one image slot keeps
inline constexpr std::size_t kFormatFlagCount = 30;

namespace detail {
using P = BlockPlace;
inline constexpr std::uint8_t kNone = ImageFormat::kNoFlag;
} // namespace detail

// Ordered by image length; flags are numbered in the same order, skipping 0x8000.
inline constexpr std::array<ImageFormat, 31> kImageFormats = {{
    // image length  block at   place                 flag
    {0x1947, 0x1900, detail::P::Trailer, 0},
    {0x2147, 0x2100, detail::P::Trailer, 1},
    {0x7000, 0x0000, detail::P::Start, 2},
    {0x73C0, 0x7380, detail::P::End, 3},
    {0x8000, 0x7FC0, detail::P::Standard, detail::kNone},
    {0x8447, 0x8400, detail::P::Trailer, 4},
    {0x8867, 0x8820, detail::P::Trailer, 5},
    {0xD6C0, 0xD680, detail::P::End, 6},
    {0xE000, 0x0000, detail::P::Start, 7},
    {0xE740, 0xE700, detail::P::End, 8},
    {0xF7C0, 0xF780, detail::P::End, 9},
    {0x10000, 0xFFC0, detail::P::Standard, 10},
    {0x10847, 0x10800, detail::P::Trailer, 11},
    {0x19CC7, 0x19C80, detail::P::Trailer, 12},
    {0x1CE40, 0x1CE00, detail::P::End, 13},
    {0x1D680, 0x1D640, detail::P::End, 14},
    {0x1E000, 0x00F0, detail::P::Inside, 15},
    {0x203E7, 0x203A0, detail::P::Trailer, 16},
    {0x21047, 0x21000, detail::P::Trailer, 17},
    {0x21887, 0x21840, detail::P::Trailer, 18},
    {0x3DE40, 0x3DE00, detail::P::End, 19},
    {0x3FF40, 0x3FF00, detail::P::End, 20},
    {0x3FFC4, 0x3FF84, detail::P::End, 21},
    {0x80000, 0x0044, detail::P::Inside, 22},
    {0x81F40, 0x81F00, detail::P::End, 23},
    {0xBF184, 0xBF144, detail::P::End, 24},
    {0x100CC0, 0x100C80, detail::P::End, 25},
    {0x103E40, 0x103E00, detail::P::End, 26},
    {0x104EC0, 0x104E80, detail::P::End, 27},
    {0x1354B0, 0x135470, detail::P::End, 28},
    {0x20BE40, 0x20BE00, detail::P::End, 29},
}};

// The format of an image or package length; nullptr for a length that is no format.
const ImageFormat* FormatByImageLength(std::uint32_t imageLength);
const ImageFormat* FormatByPackageLength(std::uint32_t packageLength);

// The format flags of the loaded image: all clear after a failed load and for format 0x8000,
// otherwise exactly the flag of its format.
class FormatFlags {
public:
  void clear() { flag_ = ImageFormat::kNoFlag; }
  void set(const ImageFormat& f) { flag_ = f.flag; }
  // True when the flag of the format with this image length is set (never for 0x8000).
  bool is(std::uint32_t imageLength) const;
  bool none() const { return flag_ == ImageFormat::kNoFlag; }
  // The flagged format, or nullptr when no flag is set.
  const ImageFormat* format() const;

private:
  std::uint8_t flag_ = ImageFormat::kNoFlag;
};

} // namespace isp
