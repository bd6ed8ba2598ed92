#pragma once
#include <cstdint>

namespace isp {

// Millisecond time source. The tick count wraps at 2^32 like the system tick count it stands
// for; callers subtract with wrapping arithmetic.
class Clock {
public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary origin, wrapping.
  virtual std::uint32_t nowMs() = 0;
  // Plain sleep, used only for the few short pauses that must not process events.
  virtual void sleepMs(std::uint32_t ms) = 0;
};

} // namespace isp
