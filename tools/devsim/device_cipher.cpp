#include "tools/devsim/device_cipher.h"

#include "platform/crypto.h"

namespace isp::devsim {
namespace {

using Block = Aes128::Block;

// One direction of the block cipher under a key padded with 0x00 to 16 bytes.
class Aes {
public:
  Aes(std::string_view key, bool encrypt) : aes_(KeyOf(key)), encrypt_(encrypt) {}
  Block run(Block block) const {
    if (encrypt_)
      aes_.encrypt(block);
    else
      aes_.decrypt(block);
    return block;
  }

private:
  static Aes128::Key KeyOf(std::string_view key) {
    Aes128::Key k{};
    for (std::size_t i = 0; i < k.size() && i < key.size(); ++i)
      k[i] = static_cast<std::uint8_t>(key[i]);
    return k;
  }
  Aes128 aes_;
  bool encrypt_;
};

void chain(std::string& data, std::string_view key, bool encrypt) {
  Aes enc(key, true);
  Aes dec(key, false);
  Block chainBlock = enc.run(Block{});
  std::size_t at = 0;
  for (; at + 16 <= data.size(); at += 16) {
    Block in{};
    for (std::size_t i = 0; i < 16; ++i)
      in[i] = static_cast<unsigned char>(data[at + i]);
    Block out{};
    if (encrypt) {
      for (std::size_t i = 0; i < 16; ++i)
        in[i] = static_cast<unsigned char>(in[i] ^ chainBlock[i]);
      out = enc.run(in);
      chainBlock = out;
    } else {
      out = dec.run(in);
      for (std::size_t i = 0; i < 16; ++i)
        out[i] = static_cast<unsigned char>(out[i] ^ chainBlock[i]);
      // The next block needs the ciphertext as received, which data no longer holds after the copy
      // below.
      chainBlock = in;
    }
    for (std::size_t i = 0; i < 16; ++i)
      data[at + i] = static_cast<char>(out[i]);
  }
  // Both directions encrypt the last ciphertext block for the pad, so the same XOR undoes itself.
  // Of 20 bytes, 16 are chained and 4 are treated here; under 16 bytes the starting block serves.
  if (at < data.size()) {
    const Block pad = enc.run(chainBlock);
    for (std::size_t i = 0; at + i < data.size(); ++i)
      data[at + i] = static_cast<char>(static_cast<unsigned char>(data[at + i]) ^ pad[i]);
  }
}

} // namespace

void Encrypt(std::string& data, std::string_view key) { chain(data, key, true); }
void Decrypt(std::string& data, std::string_view key) { chain(data, key, false); }

std::uint32_t Crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char ch : bytes) {
    // Bytes enter at the top and shift left, highest bit first, which is why the polynomial is in
    // its unreflected form.
    crc ^= static_cast<std::uint32_t>(static_cast<unsigned char>(ch)) << 24;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

} // namespace isp::devsim
