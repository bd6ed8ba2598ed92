#pragma once
// Every setting of the tool with its built-in default. The settings file (shell/) may replace
// any of them; the logic reads them from here, never from the environment or a file.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "package/device_values.h"
#include "platform/crypto.h"

namespace isp {

using MessageKey = std::array<std::uint8_t, 16>;
using ServerKeyTable = std::array<std::uint8_t, 7>;

inline constexpr std::string_view kDefaultServiceMarker = "isp-service.txt";
inline constexpr std::string_view kDefaultPortAliasDir = "/etc/isp/ports";

namespace detail {
constexpr MessageKey keyBytes(std::string_view s) {
  MessageKey k{};
  for (std::size_t i = 0; i < k.size() && i < s.size(); ++i)
    k[i] = static_cast<std::uint8_t>(s[i]);
  return k;
}
} // namespace detail

struct Settings {
  // The file whose content switches service mode on. A relative path is taken from the folder
  // of the executable (default) or of the settings file that names it.
  std::string serviceMarkerPath{kDefaultServiceMarker};
  // SHA-256 of the 7-character service code; none means service mode never switches on. The
  // code itself is stored nowhere.
  std::optional<Sha256Digest> serviceCodeDigest;
  // Language server used when no address file names another.
  std::string serverHost{values::kDefaultServerHost};
  std::uint16_t serverPort = values::kDefaultServerPort;
  ServerKeyTable serverKeyTable = values::kDefaultServerKeyTable;
  std::uint32_t serverCheckStart = values::kDefaultServerCheckStart;
  std::string grantText{values::kDefaultGrantText}; // 12 bytes
  // Key of the encrypted exchange with the devices.
  MessageKey messageKey = detail::keyBytes(values::kDefaultMessageKey);
  // Folder of COMn symlinks naming serial ports.
  std::string portAliasDir{kDefaultPortAliasDir};
  // In the automatic modes, a device that sends nothing for this long ends the run (ms).
  std::uint32_t silenceLimitMs = 60000;
};

} // namespace isp
