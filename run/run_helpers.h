#pragma once
// Small helpers the phase files of the programming run share.
#include <cstdint>
#include <initializer_list>
#include <string>

#include "package/ispstd.h"
#include "platform/clock.h"

namespace isp::runhelp {

inline Text Bytes(std::initializer_list<std::uint8_t> bytes) {
  Text t;
  for (auto b : bytes)
    t.push(b);
  return t;
}

// A 16-bit word as two characters, low byte first.
inline std::string WordLowFirst(std::uint16_t w) {
  return {static_cast<char>(w & 0xFFu), static_cast<char>(w >> 8)};
}

// A wait's bound on the clock. A tick lowers the countdown by at most 100 ms, so a backend
// call that blocks longer would stretch a countdown's wait; this bound holds all the same.
// 0 ms: no bound.
class Deadline {
public:
  Deadline(Clock& clock, std::uint32_t ms) : clock_(clock), start_(clock.nowMs()), ms_(ms) {}
  bool passed() const { return ms_ != 0 && clock_.nowMs() - start_ >= ms_; }

private:
  Clock& clock_;
  std::uint32_t start_;
  std::uint32_t ms_;
};

} // namespace isp::runhelp
