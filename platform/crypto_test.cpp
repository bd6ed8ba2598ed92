// The system's AES-128 and SHA-256 against the published vectors, on every system we build for.
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace isp {
namespace {

std::string Hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (const auto b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

TEST(Crypto, Aes128MatchesFips197AndDecryptsBack) {
  // FIPS-197 appendix C.1.
  Aes128::Key key{};
  Aes128::Block block{};
  for (std::uint8_t i = 0; i < 16; ++i) {
    key[i] = i;
    block[i] = static_cast<std::uint8_t>(i * 0x11);
  }
  const Aes128 aes(key);
  const Aes128::Block plain = block;
  aes.encrypt(block);
  EXPECT_EQ(Hex(block), "69c4e0d86a7b0430d8cdb78070b4c55a");
  aes.decrypt(block);
  EXPECT_EQ(block, plain);
}

TEST(Crypto, Sha256InPiecesEqualsTheWholeAndStartsAfreshAfterFinish) {
  EXPECT_EQ(Hex(Sha256Of(std::string_view{})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(Sha256Of("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A million 'a' (FIPS 180-2), given in pieces that cross every block boundary.
  const std::string million(1000000, 'a');
  Sha256 h;
  for (std::size_t at = 0, piece = 1; at < million.size(); at += piece, piece = piece % 193 + 7)
    h.update(std::string_view(million).substr(at, piece));
  EXPECT_EQ(Hex(h.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  h.update("abc");
  EXPECT_EQ(h.finish(), Sha256Of("abc"));
}

TEST(Crypto, EqualInConstantTime) {
  const std::uint8_t a[] = {1, 2, 3}, b[] = {1, 2, 3}, c[] = {1, 2, 4};
  EXPECT_TRUE(EqualInConstantTime(a, b));
  EXPECT_FALSE(EqualInConstantTime(a, c));
  EXPECT_FALSE(EqualInConstantTime(a, std::span<const std::uint8_t>(b, 2)));
}

} // namespace
} // namespace isp
