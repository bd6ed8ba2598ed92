#pragma once
// Type 40's cellular module: 32 KiB of memory of its own, which holds the device's boot loader
// once one has been written there. The device's own loader, older than "109", can only replace
// itself: its erase clears the module, and the blank check, writes and verify after it address
// the module until the device restarts. Restarted by the tool (0xF4) with a firmware in the
// module, the module's loader takes charge and reports the firmware's version; cut off by a
// power cycle or reset, the write leaves the device's own loader in charge.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace isp::devsim {

class CellModule {
public:
  static constexpr std::uint16_t kType = 40;
  static constexpr std::uint32_t kFormat = 0x8000;
  // The loaders from this version on work on the device memory.
  static constexpr const char* kReplacedBefore = "109";

  // firmware: what the module holds (empty: nothing); a sound firmware runs the loader.
  explicit CellModule(std::vector<std::uint8_t> firmware);

  // The version digits of the loader the module runs ("109" for 1.09); nothing when the
  // device's own loader is in charge.
  const std::optional<std::string>& loader() const { return loader_; }
  // The write of the module ends: restarted by the tool, its firmware takes charge when it is
  // sound; otherwise the device's own loader does.
  void writeEnds(bool restartedByTool);

  std::vector<std::uint8_t> memory;

private:
  std::optional<std::string> loader_;
};

// The version digits of a module firmware's version block; nothing when its block is not
// sound.
std::optional<std::string> ModuleFirmwareVersion(const std::vector<std::uint8_t>& memory);

} // namespace isp::devsim
