/*
 * Wraps an OpenSSL EVP digest context set up for SHA-256; the State struct keeps the OpenSSL type
 * out of the header. Update feeds bytes, and HexDigest finalises and hex-encodes the 32-byte
 * digest into 64 characters.
 */
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>

#include "platform/random.h"
#include "platform/sha256.h"

namespace corvelle::platform {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr ||
      EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();  // only fails when memory is exhausted
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::Update(std::string_view bytes) {
  EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::HexDigest() {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, digest, &len);
  return HexLower(std::span<const std::uint8_t>(digest, len));
}

// The one-shot form uses a fresh hasher for each call.
std::string Sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

}  // namespace corvelle::platform
