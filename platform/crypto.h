#pragma once
// AES-128 and SHA-256 from the system's cryptography (libcrypto on Linux, BCrypt on Windows).
// Both throw std::runtime_error when the system cannot provide them, which a working system
// never does.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace isp {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 over bytes given in pieces.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes) {
    update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  // The digest of everything given since construction or the last finish(); the next update()
  // starts a new message.
  Sha256Digest finish();

private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest Sha256Of(std::span<const std::uint8_t> bytes);
Sha256Digest Sha256Of(std::string_view bytes);

// The bare AES-128 block cipher (FIPS-197) under one key: one 16-byte block at a time, no mode.
class Aes128 {
public:
  using Key = std::array<std::uint8_t, 16>;
  using Block = std::array<std::uint8_t, 16>;

  explicit Aes128(const Key& key);
  ~Aes128();
  Aes128(const Aes128&) = delete;
  Aes128& operator=(const Aes128&) = delete;

  void encrypt(Block& block) const;
  void decrypt(Block& block) const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

// Equal contents, compared in a time that does not depend on where they differ.
bool EqualInConstantTime(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

} // namespace isp
