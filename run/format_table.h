#pragma once
// What the programming attempts need to know about an image format: its blocks, where they go
// in the device, the blank check's progress step, the erase unlock pair and the completion
// command.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace isp {

enum class AddressRule : std::uint8_t {
  Msb3,     // three bytes, most significant first, of A + offset
  Lsb3,     // three bytes, least significant first
  HighWrap, // Msb3 of A - wrapOffset above wrapBlock, else of A + offset
  Two8000,  // A, (A + 0x8000) >> 8
  Two1000,  // A, (A + 0x1000) >> 8
  Two,      // A, A >> 8
};

struct FormatRow {
  std::uint32_t format; // the image length that names it
  std::uint32_t blocks;
  std::uint32_t firstBlock;
  std::uint32_t blankStep; // progress per "." of the blank check, of 8192
  AddressRule rule;
  std::uint32_t offset = 0;
  std::uint32_t wrapBlock = 0;  // HighWrap: blocks above this one use wrapOffset
  std::uint32_t wrapOffset = 0; // subtracted
};

const FormatRow* FormatRowFor(std::uint32_t format);

// The address bytes of block b in a write command.
std::string BlockAddressBytes(const FormatRow& row, std::uint32_t block);

// Blocks of these formats and types are written even when all their bytes are 0xFF; so are
// those of every type written without an erase.
bool AlwaysWritesBlocks(std::uint32_t format, std::uint16_t type);

// The erase unlock pair, sent before the erase; nothing for formats and types without one.
struct Unlock {
  std::string first;
  std::string second;
};
std::optional<Unlock> UnlockFor(std::uint32_t format, std::uint16_t type);

// The command that ends a transfer, after the verification.
struct Completion {
  std::string command;
};
std::optional<Completion> CompletionFor(std::uint32_t format);

} // namespace isp
