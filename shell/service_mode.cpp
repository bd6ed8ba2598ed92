#include "shell/service_mode.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace isp {

Sha256Digest sha256(std::string_view bytes) { return Sha256Of(bytes); }

bool serviceCodeMatches(std::string_view marker, const std::optional<Sha256Digest>& codeDigest) {
  constexpr std::size_t kSize = kServiceCodeLength + 2;
  if (!codeDigest || marker.size() != kSize) return false;
  if (marker[kServiceCodeLength] != '\r' || marker[kServiceCodeLength + 1] != '\n') return false;
  const Sha256Digest got = sha256(marker.substr(0, kServiceCodeLength));
  return EqualInConstantTime(got, *codeDigest);
}

bool serviceModeOn(const std::string& markerPath, const std::optional<Sha256Digest>& codeDigest) {
  constexpr std::size_t kSize = kServiceCodeLength + 2;
  if (!codeDigest || markerPath.empty()) return false;
  std::error_code ec;
  // Only a regular file: a FIFO or device named here must not block or be read from.
  if (!std::filesystem::is_regular_file(markerPath, ec) || ec) return false;
  std::ifstream in(markerPath, std::ios::binary);
  if (!in) return false;
  char buf[kSize + 1];
  in.read(buf, sizeof buf);
  return serviceCodeMatches(std::string_view(buf, static_cast<std::size_t>(in.gcount())),
                            codeDigest);
}

} // namespace isp
