/*
 * Feeds bytes to an OpenSSL digest context that each hasher owns, and spells finished digests as
 * hex. The constructor starts the digest, Update may then run with pieces of any length, and Final
 * ends it; the one-shot helper runs that sequence over one buffer.
 */
#include "standins/engine/src/sha256.h"

#include <openssl/evp.h>

#include <new>

namespace umbr {

void Sha256::Free::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

void Sha256::Update(const void* data, size_t size) {
  // An empty piece is skipped, so a null pointer with size 0 never reaches OpenSSL.
  if (size) EVP_DigestUpdate(ctx_.get(), data, size);
}

Digest Sha256::Final() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), d.data(), &len);
  return d;
}

Digest Sha256Of(const void* data, size_t size) {
  Sha256 h;
  h.Update(data, size);
  return h.Final();
}

std::string DigestHex(const Digest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : digest) {
    // High half first: 0xA7 becomes "a7", and 32 bytes give 64 lowercase characters.
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

}  // namespace umbr
