#include <windows.h>

#include <new>

#include "platform/large_buffer.h"

namespace isp {

// Committed pages come zeroed from the system and are only touched when written; large pages
// would need a privilege that users do not hold.
void LargeBufferFree::operator()(std::uint8_t* p) const {
  if (p != nullptr) VirtualFree(p, 0, MEM_RELEASE);
}

LargeBuffer AllocateLargeBuffer(std::size_t size) {
  void* p = VirtualAlloc(nullptr, size == 0 ? 1 : size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (p == nullptr) throw std::bad_alloc();
  return LargeBuffer(static_cast<std::uint8_t*>(p));
}

} // namespace isp
