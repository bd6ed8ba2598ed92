/*
 * Builds a firmware image in memory from a spec, each step overwriting part of the bytes laid down
 * before it. MakeSampleImage looks up the format, fills the image with seeded pseudo-random bytes,
 * stores one hash per 128-byte block where the format has a table, then copies in the version
 * block and the option trailer. MakeVersionBlock checks its fields before it writes a byte,
 * because each layout relies on fixed text lengths. The same spec gives the same image.
 */
#include "package/sample_image.h"

#include <algorithm>
#include <stdexcept>

#include "package/formats.h"
#include "package/ispstd.h"

namespace isp {
namespace {

// In every row the values start at or after 128 x blocks and end inside the image, so storing one
// never changes a block still to be hashed. For 0x8867, 256 blocks cover bytes 0 to 32767, the
// values fill 33792 to 34815 and the image has 34919 bytes.
constexpr BlockValueTable kTables[] = {
    {0x2147, 8192, 64},        {0x73C0, 28672, 224},      {0x8447, 32768, 256},
    {0x8867, 33792, 256},      {0xD6C0, 53248, 416},      {0xE740, 57344, 448},
    {0xF7C0, 61440, 480},      {0x10847, 65536, 512},     {0x19CC7, 102400, 800},
    {0x1CE40, 114688, 896},    {0x1D680, 116736, 912},    {0x203E7, 128000, 1000},
    {0x21047, 131072, 1024},   {0x21887, 133120, 1040},   {0x3DE40, 245760, 1920},
    {0x3FF40, 253952, 1984},   {0x3FFC4, 254080, 1985},   {0x81F40, 516096, 4032},
    {0xBF184, 774720, 1984},   {0x100CC0, 1019904, 7968}, {0x103E40, 1032192, 8064},
    {0x104EC0, 1036288, 8096}, {0x1354B0, 1228800, 9500}, {0x20BE40, 2080768, 16256},
};

std::string digitsOf(const std::string& s) {
  std::string d;
  for (char c : s)
    if (c >= '0' && c <= '9') d += c;
  return d;
}

// In the pattern, d stands for one digit and any other character for itself. This checks the
// shape, not the calendar.
void requirePattern(const std::string& s, std::string_view pattern, const char* what) {
  bool ok = s.size() == pattern.size();
  for (std::size_t i = 0; ok && i < s.size(); ++i)
    ok = pattern[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == pattern[i];
  if (!ok)
    throw std::invalid_argument(std::string(what) + " must look like " + std::string(pattern));
}

// Has no bounds check: the caller keeps at + s.size() within 64.
void put(std::array<std::uint8_t, 64>& b, std::size_t at, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    b[at + i] = static_cast<std::uint8_t>(s[i]);
}

// Includes the byte at last; the total is kept modulo 256.
std::uint8_t sum(const std::array<std::uint8_t, 64>& b, std::size_t first, std::size_t last) {
  std::uint8_t s = 0;
  for (std::size_t i = first; i <= last; ++i)
    AddWrap8(s, b[i]);
  return s;
}

} // namespace

std::array<std::uint8_t, 64> MakeVersionBlock(const SampleImageSpec& spec) {
  std::array<std::uint8_t, 64> b{};
  if (spec.kind < 1 || spec.kind > 6)
    throw std::invalid_argument("version block kind must be 1 to 6");
  if (spec.kind == 6)
    requirePattern(spec.version, "d.dd.ddd", "version");
  else
    requirePattern(spec.version, "d.dd", "version");
  requirePattern(spec.date, "dddd-dd-dd", "date");
  if (spec.description.size() > 32) throw std::invalid_argument("description longer than 32");
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and be refused.
  for (char c : spec.description)
    if (static_cast<unsigned char>(c) < 0x20)
      throw std::invalid_argument("description must be printable");
  if ((spec.kind == 3 || spec.kind == 4) && spec.code > 255)
    throw std::invalid_argument("kinds 3 and 4 carry a one-byte device type code");
  std::string description = spec.description;
  description.resize(32, ' ');
  const std::string head = spec.version + " " + spec.date; // d.dd yyyy-mm-dd
  b[0] = static_cast<std::uint8_t>(spec.kind);
  switch (spec.kind) {
  case 1:
    put(b, 1, spec.version);
    // Version 1.00 sums to 0x31 + 0x2E + 0x30 + 0x30 = 0xBF.
    b[5] = sum(b, 1, 4);
    break;
  case 2:
    put(b, 1, head);
    b[16] = sum(b, 1, 15);
    break;
  case 3:
  case 4:
    b[1] = static_cast<std::uint8_t>(spec.code);
    // The added space fills byte 17, the last one the checksum covers; the description starts
    // right after it.
    put(b, 2, head + " ");
    put(b, 18, description);
    if (spec.kind == 3) {
      b[50] = sum(b, 1, 17);
    } else {
      b[50] = spec.language;
      // The language byte lies beyond the summed range, so it is added separately.
      b[51] = static_cast<std::uint8_t>(sum(b, 1, 17) + b[50]);
    }
    break;
  case 5:
    b[1] = spec.language;
    b[2] = static_cast<std::uint8_t>(spec.code >> 8);
    b[3] = static_cast<std::uint8_t>(spec.code);
    put(b, 4, head + " ");
    put(b, 20, description);
    // Unlike kinds 1 to 4, this sum starts at byte 0 and so covers the kind itself.
    b[52] = sum(b, 0, 19);
    break;
  case 6:
    b[1] = spec.language;
    b[2] = static_cast<std::uint8_t>(spec.code >> 8);
    b[3] = static_cast<std::uint8_t>(spec.code);
    // Without punctuation, 6 version digits and 8 date digits fill bytes 4 to 17.
    put(b, 4, digitsOf(spec.version) + digitsOf(spec.date));
    put(b, 18, description);
    b[50] = sum(b, 0, 17);
    break;
  default: break;
  }
  return b;
}

const BlockValueTable* BlockValueTableOf(std::uint32_t imageLength) {
  for (const auto& t : kTables)
    if (t.imageLength == imageLength) return &t;
  return nullptr;
}

std::uint32_t BlockHash(std::span<const std::uint8_t, 128> block, std::uint32_t seed) {
  std::uint32_t h = seed;
  for (std::uint32_t i = 0; i < 128; ++i) {
    AddWrap32(h, block[i]);
    // Folds bits 7 to 14 onto bits 4 to 11. From seed 0, a first byte of 0x80 gives 0x90 here and
    // 0x120 after the rotation.
    h ^= (h & 0x7F80u) >> 3;
    AddWrap32(h, i % 7);
    h = Rotl32(h, 1);
  }
  return h;
}

std::vector<std::uint8_t> MakeSampleImage(const SampleImageSpec& spec) {
  const ImageFormat* f = FormatByImageLength(spec.imageLength);
  if (f == nullptr) throw std::invalid_argument("image length is no image format");
  std::vector<std::uint8_t> img(f->imageLength);
  std::uint32_t x = spec.seed * 2654435761u + 0x1234567u;
  for (auto& b : img) {
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so higher ones are taken.
    b = static_cast<std::uint8_t>(x >> 16);
  }
  if (const BlockValueTable* t = BlockValueTableOf(f->imageLength)) {
    for (std::uint32_t n = 0; n < t->blocks; ++n) {
      const std::uint32_t h =
          BlockHash(std::span<const std::uint8_t, 128>(img.data() + 128 * n, 128), 128 * n);
      for (std::uint32_t k = 0; k < 4; ++k)
        img[t->at + 4 * n + k] = static_cast<std::uint8_t>(h >> (8 * k));
    }
  }
  if (spec.kind != 0) {
    const auto block = MakeVersionBlock(spec);
    std::copy(block.begin(), block.end(), img.begin() + f->blockAt);
  }
  if (f->hasTrailer())
    std::copy(spec.options.begin(), spec.options.end(), img.begin() + f->trailerAt());
  return img;
}

} // namespace isp
