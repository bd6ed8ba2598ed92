#pragma once
// AES-128 (FIPS-197, from the system), the length-keeping buffer mode, CRC-32/MPEG-2 and the
// encrypted message exchange some device families take their entry handshake in.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "link/link.h"
#include "package/ispstd.h"
#include "package/settings.h"
#include "platform/crypto.h"
#include "platform/random.h"

namespace isp {

using Block = Aes128::Block;

class BlockCipher {
public:
  BlockCipher();
  ~BlockCipher();
  BlockCipher(const BlockCipher&) = delete;
  BlockCipher& operator=(const BlockCipher&) = delete;

  // The first 16 bytes of key, padded with 0x00 to 16.
  void PrepareKey(std::string_view key);
  void EncryptBlock(Block& block);
  void DecryptBlock(Block& block);

private:
  std::unique_ptr<Aes128> aes_;
};

// Chaining from the encrypted zero block; a short tail is XORed with the encryption of the
// last ciphertext block. The length never changes.
void EncryptBuffer(std::string& data, std::string_view key);
void DecryptBuffer(std::string& data, std::string_view key);

// CRC-32/MPEG-2 of one byte (start 0xFFFFFFFF, no final XOR).
void Crc32Step(std::uint32_t& crc, std::uint8_t b);

// An encrypted frame: at least three 0xFF, two length bytes (high | highFlag, low), then the
// encrypted body of four lead bytes, the message, fill to 12 bytes and the CRC-32. random
// supplies the lead and fill bytes (4 + fill of them, missing ones are 0). The tool sends four
// 0xFF and highFlag 0x80; devices answer with 0x00.
std::string BuildEncryptedFrame(std::string_view message, std::string_view random,
                                std::uint8_t highFlag, std::size_t leadFF, std::string_view key);

class EncryptedExchange {
public:
  static constexpr std::size_t kMaxMessage = 241;
  static constexpr std::size_t kMaxAnswer = 247;

  EncryptedExchange(Link& link, Random& random, std::string messageKey);
  // The key as the settings hold it.
  EncryptedExchange(Link& link, Random& random, const MessageKey& messageKey)
      : EncryptedExchange(link, random, std::string(messageKey.begin(), messageKey.end())) {}

  // Sends a message of at most 241 bytes (longer ones are cut).
  void SendEncrypted(const Text& message);
  // Collects one answer within about 1200 ms; empty when none came that decrypts and checks.
  Text ReceiveEncrypted();

private:
  Link& link_;
  Random& random_;
  std::string key_;
};

} // namespace isp
