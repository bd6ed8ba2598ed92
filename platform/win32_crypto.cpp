// BCrypt (Windows CNG): AES in ECB mode is the bare block cipher.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypto.h"

namespace isp {

namespace {

// NTSTATUS is signed and failures are negative, so zero and positive codes pass.
void Require(NTSTATUS status, const char* what) {
  if (status < 0) throw std::runtime_error(std::string(what) + " is not available from BCrypt");
}

// One provider of each algorithm for the whole process; BCrypt's providers are thread-safe.
BCRYPT_ALG_HANDLE Provider(const wchar_t* algorithm, bool ecb) {
  BCRYPT_ALG_HANDLE h = nullptr;
  Require(BCryptOpenAlgorithmProvider(&h, algorithm, nullptr, 0), ecb ? "AES-128" : "SHA-256");
  if (ecb) {
    const wchar_t* mode = BCRYPT_CHAIN_MODE_ECB;
    // The length is in bytes and includes the terminating null: a mode name of 15 characters gives
    // 16 * 2 = 32.
    Require(BCryptSetProperty(h, BCRYPT_CHAINING_MODE,
                              reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(mode)),
                              static_cast<ULONG>((wcslen(mode) + 1) * sizeof(wchar_t)), 0),
            "AES-128");
  }
  return h;
}

BCRYPT_ALG_HANDLE AesProvider() {
  // Opened at first use and kept until the process ends. If opening throws, the static stays
  // uninitialised and the next call tries again.
  static const BCRYPT_ALG_HANDLE h = Provider(BCRYPT_AES_ALGORITHM, true);
  return h;
}

BCRYPT_ALG_HANDLE ShaProvider() {
  static const BCRYPT_ALG_HANDLE h = Provider(BCRYPT_SHA256_ALGORITHM, false);
  return h;
}

} // namespace

// Owns the hash handle. end() clears it, so the destructor may follow an end() whose start() threw
// without destroying the hash twice.
struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() { end(); }
  void start() {
    Require(BCryptCreateHash(ShaProvider(), &hash, nullptr, 0, nullptr, 0, 0), "SHA-256");
  }
  void end() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    hash = nullptr;
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->start(); }

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // BCryptHashData takes a ULONG length: large inputs go in pieces.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  // An input of 2.5 GiB goes in as 1, 1 and 0.5 GiB; an empty one makes no call and leaves the
  // hash as it was.
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    Require(BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes.data() + at),
                           static_cast<ULONG>(n), 0),
            "SHA-256");
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  Require(BCryptFinishHash(state_->hash, d.data(), static_cast<ULONG>(d.size()), 0), "SHA-256");
  // A finished hash takes no more data: the next message gets a new one.
  state_->end();
  // Makes the object ready for another message after finish(). The old handle has to be destroyed
  // first, since start() overwrites it.
  state_->start();
  return d;
}

struct Aes128::State {
  BCRYPT_KEY_HANDLE key = nullptr;
  ~State() {
    if (key != nullptr) BCryptDestroyKey(key);
  }
};

Aes128::Aes128(const Key& key) : state_(std::make_unique<State>()) {
  // With no key object buffer given, BCrypt allocates the memory itself, and BCryptDestroyKey in
  // ~State() releases it.
  Require(BCryptGenerateSymmetricKey(AesProvider(), &state_->key, nullptr, 0,
                                     const_cast<PUCHAR>(key.data()), static_cast<ULONG>(key.size()),
                                     0),
          "AES-128");
}

Aes128::~Aes128() = default;

// Works on exactly one block, without padding or IV, so calls do not depend on each other. The
// result goes to out first: when the call fails, Require() throws and block keeps its old content.
void Aes128::encrypt(Block& block) const {
  Block out{};
  ULONG n = 0;
  Require(BCryptEncrypt(state_->key, block.data(), static_cast<ULONG>(block.size()), nullptr,
                        nullptr, 0, out.data(), static_cast<ULONG>(out.size()), &n, 0),
          "AES-128");
  block = out;
}

// The inverse of encrypt() with the same key handle; block is likewise replaced only on success.
void Aes128::decrypt(Block& block) const {
  Block out{};
  ULONG n = 0;
  Require(BCryptDecrypt(state_->key, block.data(), static_cast<ULONG>(block.size()), nullptr,
                        nullptr, 0, out.data(), static_cast<ULONG>(out.size()), &n, 0),
          "AES-128");
  block = out;
}

} // namespace isp
