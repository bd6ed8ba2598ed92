#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "platform/large_buffer.h"

namespace isp {

void LargeBufferFree::operator()(std::uint8_t* p) const { std::free(p); }

LargeBuffer AllocateLargeBuffer(std::size_t size) {
  constexpr std::size_t kLargePage = std::size_t{2} << 20;
  if (size < kLargePage) {
    void* p = std::malloc(std::max<std::size_t>(size, 1));
    if (p == nullptr) throw std::bad_alloc();
    return LargeBuffer(static_cast<std::uint8_t*>(p));
  }
  const std::size_t rounded = (size + kLargePage - 1) / kLargePage * kLargePage;
  void* p = std::aligned_alloc(kLargePage, rounded);
  if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  // A hint: without large pages the memory works the same. Not for the last, partly used
  // 2 MiB, which the first write to it would have the kernel zero whole.
  madvise(p, size / kLargePage * kLargePage, MADV_HUGEPAGE);
#endif
  return LargeBuffer(static_cast<std::uint8_t*>(p));
}

} // namespace isp
