#pragma once
// The classes of device type codes that several subsystems share. Each class is a fixed table
// of inclusive code ranges, tested against the code the caller passes (normally the effective
// device type code of the loaded image).
#include <bitset>
#include <cstdint>
#include <span>
#include <string_view>

namespace isp {

inline constexpr std::uint16_t kCode199Remapped = 30199;

struct CodeRange {
  std::uint16_t first;
  std::uint16_t last; // inclusive
};

// Present flags of the firmware set members (all members are codes below 256).
class PresentFlags {
public:
  bool test(std::uint16_t code) const { return code < 256 && bits_.test(code); }
  void set(std::uint16_t code) {
    if (code < 256) bits_.set(code);
  }
  void reset(std::uint16_t code) {
    if (code < 256) bits_.reset(code);
  }
  bool any(std::span<const std::uint16_t> codes) const;
  bool anyIn(std::uint16_t first, std::uint16_t last) const;
  bool allIn(std::uint16_t first, std::uint16_t last) const;

private:
  std::bitset<256> bits_;
};

// The RS-485 tick box of the port dialog, read at the moment a class is asked.
class Rs485Option {
public:
  virtual ~Rs485Option() = default;
  virtual bool rs485Ticked() const = 0;
};

// A fixed answer, for callers without a port dialog (tools, tests).
class FixedRs485Option final : public Rs485Option {
public:
  explicit FixedRs485Option(bool ticked) : ticked_(ticked) {}
  bool rs485Ticked() const override { return ticked_; }

private:
  bool ticked_;
};

// A named class as a table; open-ended ranges end at 65535.
struct CodeClass {
  std::string_view name;
  std::span<const CodeRange> ranges;
  std::span<const CodeRange> except; // taken out after the ranges
  bool contains(std::uint16_t code) const;
};

namespace classes {
inline constexpr CodeRange kUsbDevice[] = {{100, 100}, {105, 105}, {131, 131},
                                           {138, 138}, {141, 142}, {144, 144},
                                           {154, 154}, {159, 159}, {262, 262}};
inline constexpr CodeRange kUsbSegmentedReports[] = {{100, 100}, {105, 105}, {131, 131}, {141, 142},
                                                     {144, 144}, {154, 154}, {262, 262}};
inline constexpr CodeRange kTypeCheckedDevice[] = {
    {26, 26}, {28, 28}, {95, 96}, {99, 100}, {105, 105}, {118, 118}, {124, 132}, {134, 65535}};
inline constexpr CodeRange kTypeCheckedExcept[] = {{254, 255}};
inline constexpr CodeRange kMemoryWriteDevice[] = {
    {26, 26},   {29, 30},   {37, 37},   {42, 42},   {99, 100},  {102, 102},
    {105, 105}, {116, 116}, {119, 125}, {131, 131}, {135, 138}, {140, 140},
    {144, 144}, {146, 148}, {150, 150}, {152, 154}, {157, 160}};
inline constexpr CodeRange kUpdatedOnWriteExcept[] = {{137, 137}};
inline constexpr CodeRange kSkipVerify[] = {
    {26, 26},   {29, 30},   {37, 37},   {42, 42},   {99, 100},  {105, 105}, {131, 131},
    {135, 135}, {138, 138}, {140, 140}, {144, 144}, {146, 148}, {152, 154}, {157, 160}};
inline constexpr CodeRange kSlowModeDevice[] = {
    {1, 2},   {7, 7},   {11, 12}, {25, 25}, {27, 27}, {29, 30},   {33, 34},   {36, 37},
    {40, 42}, {45, 45}, {58, 58}, {61, 61}, {99, 99}, {126, 126}, {135, 135}, {140, 140}};
// Without 199: that code joins only while it is not remapped.
inline constexpr CodeRange kAlwaysRestartDevice[] = {
    {28, 28},   {68, 75},   {80, 85},   {88, 88},   {97, 97},   {101, 102}, {109, 109},
    {114, 118}, {123, 123}, {134, 134}, {151, 151}, {160, 160}, {193, 198}, {200, 207}};

inline constexpr CodeClass kUsbDeviceClass{"UsbDevice", kUsbDevice, {}};
inline constexpr CodeClass kUsbSegmentedReportsClass{
    "UsbSegmentedReports", kUsbSegmentedReports, {}};
inline constexpr CodeClass kTypeCheckedDeviceClass{"TypeCheckedDevice", kTypeCheckedDevice,
                                                   kTypeCheckedExcept};
inline constexpr CodeClass kMemoryWriteDeviceClass{"MemoryWriteDevice", kMemoryWriteDevice, {}};
inline constexpr CodeClass kUpdatedOnWriteClass{"UpdatedOnWrite", kMemoryWriteDevice,
                                                kUpdatedOnWriteExcept};
inline constexpr CodeClass kSkipVerifyClass{"SkipVerify", kSkipVerify, {}};
inline constexpr CodeClass kSlowModeDeviceClass{"SlowModeDevice", kSlowModeDevice, {}};
inline constexpr CodeClass kAlwaysRestartListClass{"AlwaysRestartDevice", kAlwaysRestartDevice, {}};

inline constexpr CodeClass kAll[] = {kUsbDeviceClass,         kUsbSegmentedReportsClass,
                                     kTypeCheckedDeviceClass, kMemoryWriteDeviceClass,
                                     kUpdatedOnWriteClass,    kSkipVerifyClass,
                                     kSlowModeDeviceClass,    kAlwaysRestartListClass};
} // namespace classes

bool UsbDevice(std::uint16_t code);
bool UsbSegmentedReports(std::uint16_t code);
bool TypeCheckedDevice(std::uint16_t code);
bool MemoryWriteDevice(std::uint16_t code);
bool UpdatedOnWrite(std::uint16_t code);
bool SkipVerify(std::uint16_t code);
bool SlowModeDevice(std::uint16_t code);

// The code-199 image is present and no other bus expander (193-198, 200-207) is.
bool Lone199(const PresentFlags& present);
// 30199 for code 199 when Lone199 holds and the RS-485 box is not ticked; else code.
std::uint16_t RemapRS485(std::uint16_t code, const PresentFlags& present,
                         const Rs485Option& option);
bool AlwaysRestartDevice(std::uint16_t code, const PresentFlags& present,
                         const Rs485Option& option);
// Image offset of a 16-bit field the run reads from the image; 0 for none.
std::uint32_t ImageFieldOffset(std::uint16_t code);

} // namespace isp
