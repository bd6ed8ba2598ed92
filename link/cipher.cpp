#include "link/cipher.h"

#include <algorithm>

namespace isp {

BlockCipher::BlockCipher() { PrepareKey({}); }

BlockCipher::~BlockCipher() = default;

void BlockCipher::PrepareKey(std::string_view key) {
  Aes128::Key k{};
  std::copy_n(key.begin(), std::min<std::size_t>(key.size(), k.size()), k.begin());
  aes_ = std::make_unique<Aes128>(k);
}

void BlockCipher::EncryptBlock(Block& block) { aes_->encrypt(block); }

void BlockCipher::DecryptBlock(Block& block) { aes_->decrypt(block); }

namespace {

Block Load(const std::string& data, std::size_t at) {
  Block b{};
  for (std::size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<std::uint8_t>(data[at + i]);
  return b;
}

void Store(std::string& data, std::size_t at, const Block& b) {
  for (std::size_t i = 0; i < b.size(); ++i)
    data[at + i] = static_cast<char>(b[i]);
}

// Expects fewer than 16 bytes from at to the end, as b has no more to give.
void XorTail(std::string& data, std::size_t at, const Block& b) {
  for (std::size_t i = 0; at + i < data.size(); ++i)
    data[at + i] = static_cast<char>(static_cast<std::uint8_t>(data[at + i]) ^ b[i]);
}

} // namespace

namespace {

// Both directions chain from the encrypted zero block; the short tail is a stream cipher over
// the encryption of the last ciphertext block, so it is encrypted on both sides.
void ChainBuffer(std::string& data, std::string_view key, bool decrypt) {
  BlockCipher c;
  c.PrepareKey(key);
  Block chain{};
  c.EncryptBlock(chain);
  std::size_t at = 0;
  // A buffer of 40 bytes is chained as two blocks, and the last 8 bytes are left for the tail
  // step. The length never changes, and empty data passes through untouched.
  for (; at + 16 <= data.size(); at += 16) {
    Block b = Load(data, at);
    // Kept because decryption overwrites b, while the next block must be chained with the
    // ciphertext.
    const Block cipherText = b;
    if (decrypt) {
      c.DecryptBlock(b);
      for (std::size_t i = 0; i < 16; ++i)
        b[i] ^= chain[i];
      chain = cipherText;
    } else {
      for (std::size_t i = 0; i < 16; ++i)
        b[i] ^= chain[i];
      c.EncryptBlock(b);
      chain = b;
    }
    Store(data, at, b);
  }
  if (at < data.size()) {
    c.EncryptBlock(chain);
    XorTail(data, at, chain);
  }
}

} // namespace

void EncryptBuffer(std::string& data, std::string_view key) { ChainBuffer(data, key, false); }
void DecryptBuffer(std::string& data, std::string_view key) { ChainBuffer(data, key, true); }

// Takes the byte in at the top and shifts left, highest bit first. Starting value and final form
// are up to the caller; both users here start at 0xFFFFFFFF and invert nothing at the end.
void Crc32Step(std::uint32_t& crc, std::uint8_t b) {
  crc ^= static_cast<std::uint32_t>(b) << 24u;
  for (int i = 0; i < 8; ++i)
    crc = (crc & 0x80000000u) != 0 ? (crc << 1u) ^ 0x04C11DB7u : crc << 1u;
}

std::string BuildEncryptedFrame(std::string_view message, std::string_view random,
                                std::uint8_t highFlag, std::size_t leadFF, std::string_view key) {
  const std::size_t n = message.size();
  // The flag goes into the high length byte: 3 message bytes with flag 0x80 give the header 0x80
  // 0x03. The CRC below covers the header in this flagged form.
  const auto hi = static_cast<std::uint8_t>(((n >> 8u) + highFlag) & 0xFFu);
  const auto lo = static_cast<std::uint8_t>(n & 0xFFu);
  std::string body;
  std::size_t r = 0;
  // Zero bytes take over once the supplied random bytes are used up.
  auto nextRandom = [&] { return r < random.size() ? random[r++] : '\0'; };
  for (int i = 0; i < 4; ++i)
    body += nextRandom();
  body += message;
  // At least 12 bytes plus the CRC make one full cipher block. A 3-byte message gets 4 random
  // bytes in front and 5 behind.
  while (body.size() < 12)
    body += nextRandom();
  std::uint32_t crc = 0xFFFFFFFFu;
  Crc32Step(crc, hi);
  Crc32Step(crc, lo);
  for (const char c : body)
    Crc32Step(crc, static_cast<std::uint8_t>(c));
  for (int shift = 24; shift >= 0; shift -= 8)
    body += static_cast<char>((crc >> static_cast<unsigned>(shift)) & 0xFFu);
  EncryptBuffer(body, key);
  std::string frame(leadFF, '\xFF');
  frame += static_cast<char>(hi);
  frame += static_cast<char>(lo);
  return frame + body;
}

EncryptedExchange::EncryptedExchange(Link& link, Random& random, std::string messageKey)
    : link_(link), random_(random), key_(std::move(messageKey)) {}

void EncryptedExchange::SendEncrypted(const Text& message) {
  const std::string_view m = message.view().substr(0, kMaxMessage);
  std::string random;
  // Matches what the frame builder consumes: 4 leading bytes plus filler up to 8 message bytes, so
  // 3 message bytes need 9.
  const std::size_t count = 4 + (m.size() < 8 ? 8 - m.size() : 0);
  for (std::size_t i = 0; i < count; ++i)
    random += static_cast<char>(random_.next(256));
  link_.SendRaw(Text(BuildEncryptedFrame(m, random, 0x80, 4, key_)), 0);
}

Text EncryptedExchange::ReceiveEncrypted() {
  link_.setCountdown(1400);
  unsigned state = 0;
  std::size_t length = 0;
  std::string body;
  while (!link_.stopFlag() && link_.countdown() >= 200) {
    link_.Tick();
    std::uint8_t b = 0;
    if (!link_.ReceiveByte(b)) continue;
    if (state < 4) {
      body.clear();
      state = b == 0xFF ? state + 1 : 0;
      if (state == 3) state = 4; // three 0xFF in a row mark a start
    } else if (state == 4) {
      // Further 0xFF bytes still belong to the lead, so a high length byte can never be 0xFF.
      if (b == 0xFF) continue;
      length = static_cast<std::size_t>(b) << 8u;
      state = 5;
    } else if (state == 5) {
      length |= b;
      // An oversized length sends the parser back to looking for a start.
      state = length > kMaxAnswer ? 0 : 6;
    } else {
      body += static_cast<char>(b);
      ++state;
      // From here state is 6 plus the body bytes received. Length 3 stops at 22, after the minimum
      // of 16 bytes; length 20 stops at 34, after 4 + 20 + 4 = 28.
      if (state < std::max<std::size_t>(length + 14, 22)) continue;
      // Reset before the check, so after a CRC mismatch the search goes on within the same
      // countdown.
      state = 0;
      DecryptBuffer(body, key_);
      std::uint32_t crc = 0xFFFFFFFFu;
      Crc32Step(crc, static_cast<std::uint8_t>(length >> 8u));
      Crc32Step(crc, static_cast<std::uint8_t>(length));
      for (std::size_t i = 0; i + 4 < body.size(); ++i)
        Crc32Step(crc, static_cast<std::uint8_t>(body[i]));
      std::uint32_t got = 0;
      for (std::size_t i = body.size() - 4; i < body.size(); ++i)
        got = (got << 8u) | static_cast<std::uint8_t>(body[i]);
      // Drops the 4 random bytes in front, and any filler and the CRC behind.
      if (got == crc) return Text(std::string_view(body).substr(4, length));
    }
  }
  // Timeout and stop both end with an empty text, the same value a valid frame of length 0 gives.
  return Text();
}

} // namespace isp
