#include "tools/devsim/encrypted_entry.h"

#include <algorithm>

#include "tools/devsim/bytes.h"
#include "tools/devsim/device_cipher.h"

namespace isp::devsim {

using namespace bits;

std::optional<std::string> EncryptedMessages::take(std::uint8_t b, const std::string& key) {
  if (state_ < 4) {
    body_.clear();
    state_ = b == 0xFF ? state_ + 1 : 0;
    if (state_ == 3) state_ = 4;
    return std::nullopt;
  }
  if (state_ == 4) {
    if (b == 0xFF) return std::nullopt;
    if ((b & 0x80) == 0) { // the tool marks its messages' length
      state_ = 0;
      return std::nullopt;
    }
    length_ = static_cast<std::size_t>(b) << 8;
    state_ = 5;
    return std::nullopt;
  }
  if (state_ == 5) {
    length_ |= b;
    const std::size_t n = length_ & 0x7FFFu;
    state_ = n > 241 ? 0 : 6;
    return std::nullopt;
  }
  body_.push_back(static_cast<char>(b));
  const std::size_t n = length_ & 0x7FFFu;
  if (body_.size() < std::max<std::size_t>(n, 8) + 8) return std::nullopt;
  state_ = 0;
  std::string body = body_;
  Decrypt(body, key);
  std::string checked;
  checked += static_cast<char>(u8(static_cast<std::uint32_t>(length_ >> 8)));
  checked += static_cast<char>(u8(static_cast<std::uint32_t>(length_)));
  checked += body.substr(0, body.size() - 4);
  const std::uint32_t crc = Crc32(checked);
  for (int i = 0; i < 4; ++i)
    if (byteAt(body, body.size() - 4 + static_cast<std::size_t>(i)) != u8(crc >> (24 - 8 * i)))
      return std::nullopt;
  return body.substr(4, n);
}

std::string EncryptedMessages::wrap(const std::string& payload, const std::string& key,
                                    std::mt19937& rng) {
  std::string body;
  for (int i = 0; i < 4; ++i)
    body += static_cast<char>(rng() & 0xFFu);
  body += payload;
  while (body.size() < 12)
    body += static_cast<char>(rng() & 0xFFu);
  std::string checked;
  checked += '\0';
  checked += static_cast<char>(u8(static_cast<std::uint32_t>(payload.size())));
  checked += body;
  const std::uint32_t crc = Crc32(checked);
  for (int i = 0; i < 4; ++i)
    body += static_cast<char>(u8(crc >> (24 - 8 * i)));
  Encrypt(body, key);
  return std::string("\xFF\xFF\xFF", 3) + checked.substr(0, 2) + body;
}

} // namespace isp::devsim
