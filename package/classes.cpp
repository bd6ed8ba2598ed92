/*
 * Decides which behaviour classes a device code belongs to by scanning fixed range tables. Code
 * 199 is special: its result also depends on which other codes are present and on a tick box, so
 * AlwaysRestartDevice asks RemapRS485, which in turn asks Lone199.
 */
#include "package/classes.h"

namespace isp {
namespace {

bool inRanges(std::span<const CodeRange> ranges, std::uint16_t code) {
  for (const auto& r : ranges)
    if (code >= r.first && code <= r.last) return true;
  return false;
}

} // namespace

bool PresentFlags::any(std::span<const std::uint16_t> codes) const {
  for (auto c : codes)
    if (test(c)) return true;
  return false;
}

bool PresentFlags::anyIn(std::uint16_t first, std::uint16_t last) const {
  // The wider counter lets the loop end even when last is 65535.
  for (unsigned c = first; c <= last; ++c)
    if (test(static_cast<std::uint16_t>(c))) return true;
  return false;
}

bool PresentFlags::allIn(std::uint16_t first, std::uint16_t last) const {
  // An empty span, with first above last, gives true here but false in anyIn.
  for (unsigned c = first; c <= last; ++c)
    if (!test(static_cast<std::uint16_t>(c))) return false;
  return true;
}

// UpdatedOnWrite shows the effect: 137 lies in the range 135 to 138 but is excepted, so it is no
// member.
bool CodeClass::contains(std::uint16_t code) const {
  return inRanges(ranges, code) && !inRanges(except, code);
}

bool UsbDevice(std::uint16_t code) { return classes::kUsbDeviceClass.contains(code); }
bool UsbSegmentedReports(std::uint16_t code) {
  return classes::kUsbSegmentedReportsClass.contains(code);
}
bool TypeCheckedDevice(std::uint16_t code) {
  return classes::kTypeCheckedDeviceClass.contains(code);
}
bool MemoryWriteDevice(std::uint16_t code) {
  return classes::kMemoryWriteDeviceClass.contains(code);
}
bool UpdatedOnWrite(std::uint16_t code) { return classes::kUpdatedOnWriteClass.contains(code); }
bool SkipVerify(std::uint16_t code) { return classes::kSkipVerifyClass.contains(code); }
bool SlowModeDevice(std::uint16_t code) { return classes::kSlowModeDeviceClass.contains(code); }

bool Lone199(const PresentFlags& present) {
  return present.test(199) && !present.anyIn(193, 198) && !present.anyIn(200, 207);
}

std::uint16_t RemapRS485(std::uint16_t code, const PresentFlags& present,
                         const Rs485Option& option) {
  if (code == 199 && Lone199(present) && !option.rs485Ticked()) return kCode199Remapped;
  return code;
}

bool AlwaysRestartDevice(std::uint16_t code, const PresentFlags& present,
                         const Rs485Option& option) {
  // With 199 and 200 both present the code stays 199 and the answer is true; with 199 alone and
  // the box unticked it becomes 30199 and the answer is false.
  return classes::kAlwaysRestartListClass.contains(code) ||
         RemapRS485(code, present, option) == 199;
}

std::uint32_t ImageFieldOffset(std::uint16_t code) { return code == 159 ? 0xFC000u : 0u; }

} // namespace isp
