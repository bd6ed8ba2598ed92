#pragma once
// Memory comparison: the boot loader returns a four-byte check value per 128-byte block, and
// the image gives the value it must have.
#include <cstdint>

#include "devices/context.h"
#include "package/ispstd.h"

namespace isp {

enum class AddressForm : std::uint8_t {
  B, // three bytes of 128 n, most significant first
  C, // three bytes of 128 n + base (or the split of 0x21887), most significant first
  D, // three bytes of 128 n, least significant first
  E, // two bytes of 128 n + base, least significant first
};
enum class Expected : std::uint8_t {
  Table,            // the image's table at T holds each block's value, least significant first
  Hash,             // block hash with seed 128 n
  HashAddress,      // block hash with seed the block's device address
  Short,            // short checksum and its complement
  TableThenHash,    // 0xBF184: comparing below block 1984 the table, else the hash
  TableThenShifted, // 0x1354B0: table below 1216000, else hash with seed 128 n - 1197568
};

struct CompareRule {
  std::uint32_t format;
  std::uint32_t blocksCompare;
  std::uint32_t blocksVerify;
  std::uint32_t firstBlock;
  AddressForm form;
  std::uint32_t base;  // forms C and E
  std::uint32_t split; // form C: from this block on, 128 (n - split) + 0x4000; 0 = none
  Expected expected;
  std::uint32_t table; // image offset T
};
inline constexpr CompareRule kCompareRules[] = {
    {0x73C0, 224, 224, 0, AddressForm::B, 0, 0, Expected::Table, 28672},
    {0xD6C0, 416, 416, 0, AddressForm::B, 0, 0, Expected::Table, 53248},
    {0xE740, 448, 448, 0, AddressForm::B, 0, 0, Expected::Table, 57344},
    {0xF7C0, 480, 480, 0, AddressForm::B, 0, 0, Expected::Table, 61440},
    {0x1CE40, 896, 896, 0, AddressForm::B, 0, 0, Expected::Table, 114688},
    {0x1D680, 912, 912, 0, AddressForm::B, 0, 0, Expected::Table, 116736},
    {0x1E000, 960, 960, 0, AddressForm::B, 0, 0, Expected::Short, 0},
    {0x3DE40, 1888, 1920, 0, AddressForm::B, 0, 0, Expected::Table, 245760},
    {0xBF184, 6053, 6053, 0, AddressForm::B, 0, 0, Expected::TableThenHash, 774720},
    {0x3FF40, 1984, 1984, 0, AddressForm::B, 0, 0, Expected::Table, 253952},
    {0x3FFC4, 1984, 1985, 0, AddressForm::B, 0, 0, Expected::Table, 254080},
    {0x81F40, 4032, 4032, 0, AddressForm::B, 0, 0, Expected::Table, 516096},
    {0x100CC0, 7936, 7968, 0, AddressForm::B, 0, 0, Expected::Table, 1019904},
    {0x103E40, 8064, 8064, 0, AddressForm::B, 0, 0, Expected::Table, 1032192},
    {0x104EC0, 8064, 8096, 0, AddressForm::B, 0, 0, Expected::Table, 1036288},
    {0x20BE40, 16256, 16256, 0, AddressForm::B, 0, 0, Expected::Table, 2080768},
    {0x1354B0, 9500, 9600, 0, AddressForm::B, 0, 0, Expected::TableThenShifted, 1228800},
    {0x1947, 50, 50, 0, AddressForm::C, 0x8700, 0, Expected::HashAddress, 0},
    {0x2147, 64, 64, 20, AddressForm::C, 0x8000, 0, Expected::Table, 8192},
    {0x8867, 256, 256, 20, AddressForm::C, 0x8000, 0, Expected::Table, 33792},
    {0x19CC7, 800, 800, 0, AddressForm::C, 0x9000, 0, Expected::Table, 102400},
    {0x203E7, 1000, 1000, 0, AddressForm::C, 0x8C00, 0, Expected::Table, 128000},
    {0x21887, 1040, 1040, 20, AddressForm::C, 0x8000, 1024, Expected::Table, 133120},
    {0x8447, 256, 256, 20, AddressForm::C, 0x8000, 0, Expected::Table, 32768},
    {0x10847, 512, 512, 20, AddressForm::C, 0x8000, 0, Expected::Table, 65536},
    {0x21047, 1024, 1024, 20, AddressForm::C, 0x8000, 0, Expected::Table, 131072},
    {0x80000, 4096, 4096, 0, AddressForm::D, 0, 0, Expected::Short, 0},
    {0xE000, 448, 448, 0, AddressForm::E, 0x1000, 0, Expected::Short, 0},
    {0x7000, 224, 224, 0, AddressForm::E, 0x8000, 0, Expected::Short, 0},
    {0x10000, 512, 512, 0, AddressForm::E, 0, 0, Expected::Short, 0},
    {0x8000, 256, 256, 0, AddressForm::E, 0, 0, Expected::Short, 0},
};
const CompareRule* CompareRuleFor(std::uint32_t format);

// The address bytes of block n's query.
Text QueryAddress(const CompareRule& rule, std::uint32_t n);
// The four reply bytes block n must give, r1 most significant. For the short checksum only r1
// and r2 are compared; r3 and r4 are their complements.
std::uint32_t ExpectedReply(const CompareRule& rule, const ImageStore& image, std::uint32_t n,
                            bool verify);

enum class CompareResult : std::uint8_t { Same, Different, Stopped };
// Passes over the blocks before a link that keeps failing ends the comparison (stop flag set
// with the countdown run out, as a timeout).
inline constexpr int kCompareStartOvers = 10;
// Compare_uP: title is the status line ("Comparing" or "Verifying"). A difference leaves the
// block found different and its device address in the run state.
CompareResult Compare_uP(DeviceContext& c, const Text& title, bool verify);

} // namespace isp
