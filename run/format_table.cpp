#include "run/format_table.h"

#include <algorithm>
#include <initializer_list>

#include "package/device_values.h"
#include "run/type_sets.h"

namespace isp {

namespace {

using R = AddressRule;

const FormatRow kFormats[] = {
    {0x73C0, 224, 0, 3, R::Msb3},
    {0xD6C0, 416, 0, 39, R::Msb3},
    {0xE740, 448, 0, 36, R::Msb3},
    {0xF7C0, 480, 0, 35, R::Msb3},
    {0x1CE40, 896, 0, 16, R::Msb3},
    {0x1D680, 912, 0, 16, R::Msb3},
    {0x1E000, 960, 0, 17, R::Lsb3},
    {0x3DE40, 1920, 0, 7, R::Msb3},
    {0xBF184, 6053, 0, 6, R::Msb3},
    {0x3FF40, 1984, 0, 8, R::Msb3},
    {0x3FFC4, 1985, 0, 128, R::Msb3},
    {0x81F40, 4032, 0, 4, R::Msb3},
    {0x100CC0, 7968, 0, 2, R::Msb3},
    {0x103E40, 8064, 0, 2, R::Msb3},
    {0x104EC0, 8096, 0, 2, R::Msb3},
    {0x20BE40, 16256, 0, 1, R::Msb3},
    {0x1354B0, 9600, 0, 52, R::Msb3},
    {0x1947, 50, 0, 327, R::Msb3, 0x8700},
    {0x2147, 64, 20, 372, R::Msb3, 0x8000},
    {0x8867, 256, 20, 69, R::HighWrap, 0x8000, 255, 0x4000},
    {0x19CC7, 800, 0, 32, R::Msb3, 0x9000},
    {0x203E7, 1000, 0, 32, R::Msb3, 0x8C00},
    {0x21887, 1040, 20, 32, R::HighWrap, 0x8000, 1023, 0x1C000},
    {0x8447, 256, 20, 32, R::HighWrap, 0x8000, 1023, 0x1C000},
    {0x10847, 512, 20, 32, R::HighWrap, 0x8000, 1023, 0x1C000},
    {0x21047, 1024, 20, 32, R::HighWrap, 0x8000, 1023, 0x1C000},
    {0x80000, 4096, 0, 4, R::Lsb3},
    {0x7000, 224, 0, 64, R::Two8000},
    {0xE000, 448, 0, 32, R::Two1000},
    {0x10000, 512, 0, 32, R::Two},
    {0x8000, 256, 0, 64, R::Two},
};

bool In32(std::uint32_t v, std::initializer_list<std::uint32_t> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

char Byte(std::uint32_t v) { return static_cast<char>(static_cast<std::uint8_t>(v)); }

} // namespace

// The pointer refers to the static table and stays valid for the whole run; an unknown format
// gives nullptr, which has to be checked before the row is used.
const FormatRow* FormatRowFor(std::uint32_t format) {
  for (const auto& row : kFormats)
    if (row.format == format) return &row;
  return nullptr;
}

std::string BlockAddressBytes(const FormatRow& row, std::uint32_t block) {
  const std::uint32_t a = block * 128u;
  std::uint32_t v = a + row.offset;
  switch (row.rule) {
  case R::HighWrap:
    // For format 0x8867, block 255 gives 0x7F80 + 0x8000 = 0xFF80, while block 256 gives 0x8000 -
    // 0x4000 = 0x4000. The result then leaves through the Msb3 case.
    v = block > row.wrapBlock ? a - row.wrapOffset : a + row.offset;
    [[fallthrough]];
  case R::Msb3: return {Byte(v >> 16), Byte(v >> 8), Byte(v)};
  case R::Lsb3: return {Byte(a), Byte(a >> 8), Byte(a >> 16)};
  // Adding 0x8000 cannot change the low byte, so only the high byte needs the sum: block 3 is
  // 0x180 and gives 0x80, 0x81.
  case R::Two8000: return {Byte(a), Byte((a + 0x8000u) >> 8)};
  case R::Two1000: return {Byte(a), Byte((a + 0x1000u) >> 8)};
  case R::Two: return {Byte(a), Byte(a >> 8)};
  }
  return {};
}

bool AlwaysWritesBlocks(std::uint32_t format, std::uint16_t type) {
  if (In32(format,
           {0x1354B0, 0x1947, 0x2147, 0x8867, 0x19CC7, 0x203E7, 0x21887, 0x8447, 0x10847, 0x21047}))
    return true;
  // A device written without an erase keeps what a skipped block held before.
  if (typesets::Is(typesets::kNoErase, type)) return true;
  return In32(type, {29, 30, 37, 42, 99, 100, 102, 105, 116, 131, 135, 136, 140, 141, 142, 144, 150,
                     154, 262}) ||
         (type >= 119 && type <= 125);
}

// The order of the tests decides: type 262 wins over every format, and types 201 to 207 get the
// common pair even with format 0xF7C0.
std::optional<Unlock> UnlockFor(std::uint32_t format, std::uint16_t type) {
  const auto pair = [](const values::UnlockPair& p) {
    return Unlock{std::string(p.first), std::string(p.second)};
  };
  if (type == 262) return pair(values::kUnlock262);
  if ((In32(format, {0x73C0, 0xE740, 0x1D680, 0x1E000, 0x3DE40, 0x81F40, 0x100CC0}) ||
       (type >= 201 && type <= 207))) {
    // These types end the search without a pair, although their format is in the common list.
    if (In32(type, {26, 100, 105, 160})) return std::nullopt;
    return pair(values::kUnlockCommon);
  }
  if (format == 0xF7C0) return pair(values::kUnlockF7C0);
  if (In32(format, {0xD6C0, 0x3FF40})) return pair(values::kUnlockD6C0);
  if (format == 0x80000) return pair(values::kUnlock80000);
  return std::nullopt;
}

std::optional<Completion> CompletionFor(std::uint32_t format) {
  if (In32(format, {0x1947, 0x2147, 0x8867, 0x21887, 0x8447, 0x10847, 0x21047}))
    return Completion{"2"};
  if (format == 0x19CC7) return Completion{std::string(values::kCompletion19CC7)};
  if (In32(format, {0x103E40, 0x20BE40})) return Completion{std::string(values::kCompletion103E40)};
  return std::nullopt;
}

} // namespace isp
