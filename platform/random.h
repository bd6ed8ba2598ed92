#pragma once
#include <cstdint>

namespace isp {

// Pseudo-random numbers for run identifiers, scrambler states and message padding.
class Random {
public:
  virtual ~Random() = default;
  // A value in 0..bound-1; bound 0 gives the full 32-bit range.
  virtual std::uint32_t next(std::uint32_t bound) = 0;
};

} // namespace isp
