#pragma once
// The exchange with the language server: one scrambled 224-byte request over a fresh TCP
// connection, one 32-byte answer that echoes the run identifier and carries the grant text.
// The same layout, scrambling and check value serve the tool and the server (tools/langserver).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "package/settings.h"

namespace isp {

class Clock;
class EventLoop;
class Random;
class StatusPanel;
class TcpSystem;

using RunIdentifier = std::array<std::uint8_t, 12>;

inline constexpr std::size_t kServerRequestSize = 224;
inline constexpr std::size_t kServerAnswerSize = 32;
inline constexpr std::string_view kAskPhrase = "Is now inVORAL ?KESTA-TQBN-HXV SN";
inline constexpr std::string_view kPermissionPhrase = "Please let me go";
inline constexpr std::string_view kAddressFileName = "ISS.txt";

struct ServerTarget {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const ServerTarget&, const ServerTarget&) = default;
};

// The secrets both sides share; from the settings.
struct ServerSecrets {
  ServerKeyTable keyTable{};
  std::uint32_t checkStart = 0;
  std::string grantText; // 12 bytes
  static ServerSecrets From(const Settings& s) {
    return {s.serverKeyTable, s.serverCheckStart, s.grantText};
  }
};

// Check value of a text without its last four bytes, least significant byte first.
std::array<std::uint8_t, 4> ServerCheckValue(std::string_view text, std::uint32_t start);
void ScrambleServerText(std::string& text, const ServerKeyTable& table);
void UnscrambleServerText(std::string& text, const ServerKeyTable& table);

// The scrambled request: run identifier, the two fields padded with spaces to offsets 124 and
// 220, the check value.
std::string BuildServerRequest(const RunIdentifier& id, std::string_view firstField,
                               std::string_view secondField, const ServerSecrets& secrets);
// The plain request fields of a scrambled request whose check value holds (server side).
struct ServerRequest {
  RunIdentifier id{};
  std::string firstField; // with its padding
  std::string secondField;
};
std::optional<ServerRequest> ParseServerRequest(std::string request, const ServerSecrets& secrets);
// The scrambled 32-byte answer granting the request with this run identifier.
std::string BuildServerAnswer(const RunIdentifier& id, const ServerSecrets& secrets,
                              std::array<std::uint8_t, 4> free = {});
// The answer is exactly 32 bytes, echoes the identifier, carries the grant text and its check
// value holds.
bool ValidServerAnswer(std::string answer, const RunIdentifier& id, const ServerSecrets& secrets);

// The first line of an address file as host:port, port 1..65535; nothing when malformed.
std::optional<ServerTarget> ParseAddressLine(std::string_view content);
// The target named by the address file at path, or the default target from the settings.
ServerTarget AddressFromFile(const std::string& path, const Settings& settings);
ServerTarget DefaultTarget(const Settings& settings);

// Everything one exchange needs; the references outlive it.
struct ServerContext {
  TcpSystem& tcp;
  Clock& clock;
  EventLoop& events;
  std::function<bool()> stopped; // the run's stop flag
  StatusPanel& panel;
  Random& random;
  const Settings& settings;
  RunIdentifier& runId;
};

// One request: up to five attempts, each on a fresh connection that is given attemptMs to
// answer. progressLine, when not empty, is added to the panel once the request has taken
// 900 ms. Between attempts betweenAttempts runs (the run renews its link key there). Returns
// the granted answer's validity; false at once on the stop flag.
struct ServerRequestPlan {
  ServerTarget target;
  std::string request;
  std::uint32_t attemptMs = 3000;
  std::string progressLine;
};
bool RunServerRequest(ServerContext& ctx, const ServerRequestPlan& plan,
                      const std::function<void()>& afterAttempt = {});

// The permission request before service operations (default target).
bool AskLanguageServer(ServerContext& ctx);

} // namespace isp
