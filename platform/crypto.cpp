#include "platform/crypto.h"

namespace isp {

Sha256Digest Sha256Of(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

Sha256Digest Sha256Of(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

bool EqualInConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // volatile: the compiler must not turn the whole loop into an early-exit comparison.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

} // namespace isp
