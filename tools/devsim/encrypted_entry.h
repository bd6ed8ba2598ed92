#pragma once
// The encrypted messages of the application's entry exchange (146 to 148, 152, 153): three
// 0xFF, a length marked with its high bit, and the body encrypted with the message key: four
// random bytes, the message (padded to eight), and a CRC-32 of length and body.
#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace isp::devsim {

class EncryptedMessages {
public:
  // One byte from the tool; a whole message once its check holds.
  std::optional<std::string> take(std::uint8_t b, const std::string& key);
  // The device's answer carrying payload, as it goes on the line.
  static std::string wrap(const std::string& payload, const std::string& key, std::mt19937& rng);

private:
  int state_ = 0;
  std::size_t length_ = 0;
  std::string body_;
};

} // namespace isp::devsim
