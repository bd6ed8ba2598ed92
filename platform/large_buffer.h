#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace isp {

// Uninitialised memory for megabytes written once, such as the executable and its unscrambled
// packages at start-up. Where the system offers large pages it asks for them: a handful of
// page faults instead of one for every 4 KiB, each of which also zeroes its page.
struct LargeBufferFree {
  void operator()(std::uint8_t* p) const;
};
using LargeBuffer = std::unique_ptr<std::uint8_t[], LargeBufferFree>;

// Throws std::bad_alloc when the memory is not there.
LargeBuffer AllocateLargeBuffer(std::size_t size);

} // namespace isp
