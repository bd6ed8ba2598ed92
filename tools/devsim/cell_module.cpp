#include "tools/devsim/cell_module.h"

#include "package/formats.h"
#include "tools/devsim/engine.h"

namespace isp::devsim {

std::optional<std::string> ModuleFirmwareVersion(const std::vector<std::uint8_t>& m) {
  const ImageFormat* f = FormatByImageLength(CellModule::kFormat);
  if (m.size() != CellModule::kFormat || f == nullptr) return std::nullopt;
  const std::uint8_t* b = m.data() + f->blockAt;
  auto sum = [&](std::size_t first, std::size_t last) {
    std::uint8_t s = 0;
    for (std::size_t i = first; i <= last; ++i)
      s = static_cast<std::uint8_t>(s + b[i]);
    return s;
  };
  const auto digit = [](std::uint8_t c) { return c >= '0' && c <= '9'; };
  // Kind 6 keeps its version as digits alone from byte 4 on.
  if (b[0] == 6) {
    if (b[50] != sum(0, 17) || !digit(b[4]) || !digit(b[5]) || !digit(b[6])) return std::nullopt;
    return std::string{static_cast<char>(b[4]), static_cast<char>(b[5]), static_cast<char>(b[6])};
  }
  // Kinds 2 to 5: "d.dd" at 1 (kind 2), 2 (3 and 4) or 4 (5), each with its check byte.
  std::size_t at = 0;
  if (b[0] == 2 && b[16] == sum(1, 15)) at = 1;
  if (b[0] == 3 && b[50] == sum(1, 17)) at = 2;
  if (b[0] == 4 && b[51] == static_cast<std::uint8_t>(sum(1, 17) + b[50])) at = 2;
  if (b[0] == 5 && b[52] == sum(0, 19)) at = 4;
  if (at == 0) return std::nullopt;
  if (!digit(b[at]) || b[at + 1] != '.' || !digit(b[at + 2]) || !digit(b[at + 3]))
    return std::nullopt;
  return std::string{static_cast<char>(b[at]), static_cast<char>(b[at + 2]),
                     static_cast<char>(b[at + 3])};
}

CellModule::CellModule(std::vector<std::uint8_t> firmware) : memory(std::move(firmware)) {
  memory.resize(kFormat, 0xFF);
  loader_ = ModuleFirmwareVersion(memory);
}

void CellModule::writeEnds(bool restartedByTool) {
  loader_ = restartedByTool ? ModuleFirmwareVersion(memory) : std::nullopt;
}

std::string Engine::loaderVersion() const {
  if (cfg_.type == CellModule::kType && cell_.loader()) return *cell_.loader();
  return cfg_.loaderVersion;
}

bool Engine::writesItsLoader() const {
  return cfg_.type == CellModule::kType && loaderVersion() < CellModule::kReplacedBefore;
}

void Engine::startOnModule() {
  deviceAside_ = Aside{cfg_.format, std::move(mem_), registers_};
  cfg_.format = CellModule::kFormat;
  mem_ = std::move(cell_.memory);
  registers_ = OptionRegisters(cfg_.format, mem_, false, {});
}

void Engine::leaveModule(bool restartedByTool) {
  if (!deviceAside_) return;
  cell_.memory = std::move(mem_);
  cell_.writeEnds(restartedByTool);
  cfg_.format = deviceAside_->format;
  mem_ = std::move(deviceAside_->memory);
  registers_ = std::move(deviceAside_->registers);
  deviceAside_.reset();
}

} // namespace isp::devsim
