// Type 40 keeps its boot loader in a module of its own (32 KiB). A loader older than "109" can
// only replace itself: its erase clears the module, and the blank check, writes and verify after
// it address the module until the device restarts. Restarted with a module in it, the new
// loader takes over; with none, the old one goes back to the device memory.
#include "tools/devsim/engine.h"

namespace isp::devsim {
namespace {

constexpr std::uint16_t kModuleLoaderType = 40;
constexpr std::uint32_t kLoaderModuleFormat = 0x8000;
constexpr const char* kModuleLoaderVersion = "109";

} // namespace

bool Engine::writesItsLoader() const {
  return cfg_.type == kModuleLoaderType && cfg_.loaderVersion < kModuleLoaderVersion;
}

void Engine::startOnModule() {
  deviceAside_ = Aside{cfg_.format, std::move(mem_), registers_};
  cfg_.format = kLoaderModuleFormat;
  mem_.assign(kLoaderModuleFormat, 0xFF);
  registers_ = OptionRegisters(cfg_.format, mem_, false, {});
}

void Engine::leaveModule() {
  if (!deviceAside_) return;
  if (!blank()) cfg_.loaderVersion = kModuleLoaderVersion;
  cfg_.format = deviceAside_->format;
  mem_ = std::move(deviceAside_->memory);
  registers_ = std::move(deviceAside_->registers);
  deviceAside_.reset();
}

} // namespace isp::devsim
