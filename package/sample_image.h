#pragma once
// Realistic firmware images for tests, the demo and the device simulator: any image format,
// a version block of the chosen kind, the option register trailer and the block-value table
// where the format has them.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace isp {

struct SampleImageSpec {
  std::uint32_t imageLength = 0x8867; // the format
  int kind = 5;                       // version block kind 1..6; 0 writes no block
  std::uint16_t code = 0;             // kinds 3, 4: at most 255
  std::string version = "1.00";       // d.dd, or d.dd.ddd for kind 6
  std::string date = "2026-01-15";    // yyyy-mm-dd
  std::string description;            // up to 32 characters, padded with spaces
  std::uint8_t language = 1;          // kinds 4 to 6; 255 lets the description name it
  std::array<std::uint8_t, 7> options = {0xE2, 0xD9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::uint32_t seed = 1; // program bytes
};

// Throws std::invalid_argument for a length that is no format or a malformed field.
std::vector<std::uint8_t> MakeSampleImage(const SampleImageSpec& spec);
std::array<std::uint8_t, 64> MakeVersionBlock(const SampleImageSpec& spec);

// Where a format's comparison reads the block values from the image.
struct BlockValueTable {
  std::uint32_t imageLength;
  std::uint32_t at;     // image offset of the value of block 0
  std::uint32_t blocks; // values stored for blocks 0 .. blocks - 1
};
// The format's table, or nullptr when its comparison reads none.
const BlockValueTable* BlockValueTableOf(std::uint32_t imageLength);
// What a boot loader computes for block n of its memory: seeded with 128 x n.
std::uint32_t BlockHash(std::span<const std::uint8_t, 128> block, std::uint32_t seed);

} // namespace isp
