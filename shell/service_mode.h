#pragma once
// Service mode: on while the marker file holds the service code, checked afresh at every use so
// that removing the file switches it off at once.
#include <optional>
#include <string>
#include <string_view>

#include "package/settings.h"

namespace isp {

inline constexpr std::size_t kServiceCodeLength = 7;

Sha256Digest sha256(std::string_view bytes);

// True when the marker file is a readable regular file of exactly 9 bytes: a code of 7 whose
// SHA-256 equals the digest, then CR LF. No digest, no service mode.
bool serviceModeOn(const std::string& markerPath, const std::optional<Sha256Digest>& codeDigest);
// The same rule on the marker's bytes.
bool serviceCodeMatches(std::string_view marker, const std::optional<Sha256Digest>& codeDigest);
inline bool serviceModeOn(const Settings& s) {
  return serviceModeOn(s.serviceMarkerPath, s.serviceCodeDigest);
}

} // namespace isp
