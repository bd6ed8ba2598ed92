// Fault injection: what the line does to the device's bytes, and the device falling silent or
// hanging up at a chosen command.
#include "tools/devsim/bytes.h"
#include "tools/devsim/engine.h"

namespace isp::devsim {

using namespace bits;

double Engine::chance() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }

// A rate of 0 draws no random number, so a fault that is off leaves the sequence the others see
// unchanged. Loss, flip and repeat are tried in that order on each byte, so a repeated byte
// carries the same flipped bit.
void Engine::transmit(const std::string& line, std::uint32_t when) {
  const Faults& f = cfg_.faults;
  for (char ch : line) {
    auto b = static_cast<std::uint8_t>(ch);
    if (f.lossRate > 0 && chance() < f.lossRate) continue;
    // Flips one bit: 0x41 with bit 3 drawn becomes 0x49.
    if (f.corruptRate > 0 && chance() < f.corruptRate) b = u8(b ^ (1u << (rng_() % 8u)));
    out_.push_back({b, when + f.lateMs, line_, false});
    if (f.dupRate > 0 && chance() < f.dupRate) out_.push_back(out_.back());
  }
  // Loss may have left the queue empty, where back() is undefined.
  if (!out_.empty()) out_.back().endOfMessage = true;
}

std::string_view Engine::phaseOf(const std::string& m) const {
  const std::uint8_t c = byteAt(m, 0);
  const std::size_t n = m.size();
  if (c == 'Y' && n == 1) return "identify";
  // Tested before the verify case, so an L of this form counts as version even after a block was
  // written.
  if ((c == 'W' && n == 1) || (c == 'L' && n == 3 && byteAt(m, 1) == 0x80)) return "version";
  if (c == 'k' || c == 0x8B) return "erase";
  if (c == 0x95) return "blank";
  if ((c == '#' || c == 0x83) && n > 128) return "write";
  if ((c == 'L' || c == 'C') && wroteBlock_) return "verify";
  if (c == 0xF4 && n == 1) return "restart";
  if ((c == '5' || c == '3' || c == '4' || c == '1') || (c >= 0xA0 && c <= 0xA5) ||
      (c >= 0xB0 && c <= 0xB3))
    return "options";
  return {};
}

bool Engine::endsHere(std::string_view phase) {
  Faults& f = cfg_.faults;
  if (f.ending == Faults::Ending::None || phase.empty() || phase != f.endingPhase) return false;
  // The count moves for the chosen phase alone: with endingAt 2 the first such command passes and
  // the second ends it.
  if (++faultsSeen_.phaseCommands[std::string(phase)] != f.endingAt) return false;
  f.silent = true;
  out_.clear();
  if (f.ending == Faults::Ending::HangUp) hungUp_ = true;
  // Disarmed, so it fires once; silent stays set.
  f.ending = Faults::Ending::None;
  return true;
}

bool Engine::ignoresUnprotect() {
  if (faultsSeen_.stubbornUnprotects >= cfg_.faults.stubbornProtection) return false;
  ++faultsSeen_.stubbornUnprotects;
  return true;
}

} // namespace isp::devsim
