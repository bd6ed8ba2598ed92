// libcrypto's EVP interface.
#include <openssl/evp.h>

#include <stdexcept>

#include "platform/crypto.h"

namespace isp {

namespace {

void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + " is not available from libcrypto");
}

} // namespace

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  void start() {
    Require(ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1, "SHA-256");
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->start(); }
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  Require(EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) == 1, "SHA-256");
}

Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  unsigned int n = 0;
  Require(EVP_DigestFinal_ex(state_->ctx.get(), d.data(), &n) == 1 && n == d.size(), "SHA-256");
  state_->start();
  return d;
}

struct Aes128::State {
  using Ctx = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)>;
  Ctx enc{EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
  Ctx dec{EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
  static void run(EVP_CIPHER_CTX* ctx, Block& block) {
    Block out{};
    int n = 0;
    Require(EVP_CipherUpdate(ctx, out.data(), &n, block.data(), static_cast<int>(block.size())) ==
                    1 &&
                n == static_cast<int>(block.size()),
            "AES-128");
    block = out;
  }
};

Aes128::Aes128(const Key& key) : state_(std::make_unique<State>()) {
  // Single blocks: ECB without padding is the bare block cipher.
  for (auto* ctx : {state_->enc.get(), state_->dec.get()}) {
    Require(ctx != nullptr && EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(),
                                                nullptr, ctx == state_->enc.get() ? 1 : 0) == 1,
            "AES-128");
    EVP_CIPHER_CTX_set_padding(ctx, 0);
  }
}

Aes128::~Aes128() = default;

void Aes128::encrypt(Block& block) const { State::run(state_->enc.get(), block); }
void Aes128::decrypt(Block& block) const { State::run(state_->dec.get(), block); }

} // namespace isp
