/*
 * Translates the addresses sent to a boot loader into places in the simulated memory image, and
 * computes the value it answers for a 128-byte block. The image length selects everything: the row
 * in kQueryMaps and the special cases in the functions. A query goes through BlockFromQuery(),
 * whose block number BlockValue() takes; a write goes through AddressFromWrite(). The two paths
 * hold their base addresses separately, so a layout changed in one must be changed in the other.
 * No state is kept between calls.
 */
#include "tools/devsim/memory_map.h"

#include <array>

#include "tools/devsim/bytes.h"

namespace isp::devsim {
namespace {

using namespace bits;

// How the boot loader answers block queries, by memory layout.
enum class Addr : std::uint8_t { B, C, D, E };
// Hash is the 32-bit blockHash(); Short is a two-byte running checksum followed by its complement.
enum class Reply : std::uint8_t { Hash, Short };
// What blockHash() starts from: the block's offset in the image, that offset plus the base, or the
// offset moved down from a certain point on.
enum class Seed : std::uint8_t { Block, Address, Shifted };
struct QueryMap {
  std::uint32_t format;
  Addr addr;
  // Address of the image's first byte as queries name it. It is subtracted for C and E only, so
  // the B and D rows keep it at 0.
  std::uint32_t base;
  Reply reply;
  Seed seed;
};
// One row for each image length; the first match wins, so a length must not appear twice.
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
// Null for an image length without a row.
const QueryMap* queryMap(std::uint32_t format) {
  for (const auto& q : kQueryMaps)
    if (q.format == format) return &q;
  return nullptr;
}

// Layouts whose writes use two address windows: 0x8000 and up holds the start of the image, and
// lower addresses hold what follows at 0x20000.
bool splitLayout(std::uint32_t f) {
  return f == 0x21887 || f == 0x8447 || f == 0x10847 || f == 0x21047;
}

// The boot loader's block value: the hash of one 128-byte block.
std::uint32_t blockHash(const std::uint8_t* p, std::uint32_t seed) {
  // Starting from the seed lets equal bytes at different offsets, such as two erased blocks, give
  // different values. All sums wrap at 32 bits.
  std::uint32_t h = seed;
  for (std::uint32_t i = 0; i < 128; ++i) {
    h += p[i];
    h ^= (h & 0x7F80u) >> 3;
    h += i % 7u;
    h = rotl32(h, 1);
  }
  return h;
}

} // namespace

// The same nine lengths as the Addr::C rows of kQueryMaps; a new layout of this kind needs both
// entries.
bool IsGroupC(std::uint32_t f) {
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

bool PlainOptions(std::uint32_t f) { return f == 0x8447 || f == 0x10847; }

// The same four lengths as the Addr::E rows, so queries and writes agree on the address size.
bool TwoByteAddresses(std::uint32_t f) {
  return f == 0x7000 || f == 0xE000 || f == 0x8000 || f == 0x10000;
}

// The block number is not compared with the image length; BlockValue() reads whatever lies past
// the image as 0xFF.
std::optional<std::uint32_t> BlockFromQuery(std::uint32_t format, const std::string& addr) {
  const QueryMap* q = queryMap(format);
  if (q == nullptr) return std::nullopt;
  std::uint32_t a = 0;
  switch (q->addr) {
  case Addr::B:
  case Addr::C:
    if (addr.size() != 3) return std::nullopt;
    a = static_cast<std::uint32_t>(byteAt(addr, 0)) << 16 |
        static_cast<std::uint32_t>(byteAt(addr, 1)) << 8 | byteAt(addr, 2);
    break;
  case Addr::D:
    if (addr.size() != 3) return std::nullopt;
    a = static_cast<std::uint32_t>(byteAt(addr, 2)) << 16 |
        static_cast<std::uint32_t>(byteAt(addr, 1)) << 8 | byteAt(addr, 0);
    break;
  case Addr::E:
    if (addr.size() != 2) return std::nullopt;
    // Low byte first. With base 0x8000 the bytes 0x80 0x80 name 0x8080, which becomes offset 0x80
    // and so block 1.
    a = (static_cast<std::uint32_t>(byteAt(addr, 1)) << 8 | byteAt(addr, 0)) - q->base;
    a &= 0xFFFFu;
    // A 32 KiB chip ignores the top address bit: 0xFF80, where the loaders asked without a
    // version block read the firmware's fingerprint, is its last block.
    if (format == 0x8000) a &= 0x7FFFu;
    break;
  }
  // In the 0x21887 layout the low window continues the image at 128 KiB: address 0x4000 becomes
  // 0x20000, block 1024. This matches the + 0x1C000 that AddressFromWrite() applies.
  if (q->addr == Addr::C) {
    if (format == 0x21887 && a < 0x8000)
      a = a - 0x4000 + 1024u * 128u;
    else
      a -= q->base;
  }
  // A query must name the start of a block; an address inside one is refused, not rounded down.
  if (a % 128 != 0) return std::nullopt;
  return a / 128;
}

std::optional<std::uint32_t> AddressFromWrite(std::uint32_t f, const std::string& addr) {
  if (TwoByteAddresses(f)) {
    if (addr.size() != 2) return std::nullopt;
    // The high byte of the base in kQueryMaps. For 0x7000 the bytes 0x00 0x81 give (0x81 - 0x80)
    // << 8 = 0x100.
    const std::uint32_t hiOff = f == 0x7000 ? 0x80 : f == 0xE000 ? 0x10 : 0;
    return ((static_cast<std::uint32_t>(byteAt(addr, 1)) - hiOff) & 0xFF) << 8 | byteAt(addr, 0);
  }
  if (addr.size() != 3) return std::nullopt;
  // Layout 0x1E000 takes its write addresses low byte first although its queries come high byte
  // first, so the order cannot be read from kQueryMaps.
  const bool lsb = f == 0x1E000 || f == 0x80000;
  std::uint32_t v = lsb ? (static_cast<std::uint32_t>(byteAt(addr, 2)) << 16 |
                           static_cast<std::uint32_t>(byteAt(addr, 1)) << 8 | byteAt(addr, 0))
                        : (static_cast<std::uint32_t>(byteAt(addr, 0)) << 16 |
                           static_cast<std::uint32_t>(byteAt(addr, 1)) << 8 | byteAt(addr, 2));
  // From here v turns from a chip address into an image offset. Layout 0x8867 has two windows as
  // well: 0x8000 maps to 0, and 0x4000 to 0x8000, right behind the first 32 KiB. Lengths not named
  // here keep the address as it is.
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
  return v;
}

std::uint32_t BlockValue(std::uint32_t format, const std::vector<std::uint8_t>& src,
                         std::uint32_t n) {
  std::array<std::uint8_t, 128> block;
  // Bytes past the image count as erased. An image of 0x1947 = 6471 bytes fills only 71 bytes of
  // block 50, and the other 57 stay 0xFF.
  block.fill(0xFF);
  for (std::uint32_t i = 0; i < 128; ++i)
    if (128u * n + i < src.size()) block[i] = src[128u * n + i];
  // The format must have a row in kQueryMaps, because q is used without a test.
  const QueryMap* q = queryMap(format);
  if (q->reply == Reply::Short) {
    Pair p{155, 69};
    for (std::uint8_t b : block)
      p.step(b);
    return static_cast<std::uint32_t>(p.first) << 24 | static_cast<std::uint32_t>(p.second) << 16 |
           static_cast<std::uint32_t>(inv(p.first)) << 8 | inv(p.second);
  }
  std::uint32_t seed = 128u * n;
  // For 0x1947, block 1 starts from 0x80 + 0x8700 = 0x8780.
  if (q->seed == Seed::Address) seed += q->base;
  // Block 9500 begins at 1216000 and is hashed as if at 18432; the blocks below it keep their own
  // offset.
  if (q->seed == Seed::Shifted && seed >= 1216000u) seed -= 1197568u;
  return blockHash(block.data(), seed);
}

// The spellings differ in case and punctuation by layout. Unlike BlockValue(), this accepts a
// length without a row, which gets the default text.
std::string_view ReadyText(std::uint32_t format) {
  switch (format) {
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

} // namespace isp::devsim
