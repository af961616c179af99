/*
 * Holds the RSA keys and makes the body signatures. The constructor loads the PEM key if a path is
 * given and generates a fresh 2048-bit key in any case, or throws, so Sign has a key to work with
 * whatever it is asked for.
 */
#include "standins/mgmtsrv/signer.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace mgmtsrv {

Signer::Signer(const std::string& keyPath) {
  if (!keyPath.empty()) {
    FILE* file = fopen(keyPath.c_str(), "re");
    if (!file) throw std::runtime_error("cannot open signing key " + keyPath);
    key_.reset(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    fclose(file);
    if (!key_) throw std::runtime_error("cannot read signing key " + keyPath);
  }
  other_.reset(EVP_RSA_gen(2048));
  if (!other_) throw std::runtime_error("cannot make the throw-away key");
}

std::string Signer::Sign(const std::string& body, bool otherKey) const {
  // Without a loaded key the throw-away one signs even when otherKey is false; HasKey tells the
  // two situations apart.
  EVP_PKEY* key = otherKey || !key_ ? other_.get() : key_.get();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* keyContext = nullptr;
  size_t size = 0;
  // The last call here passes no buffer and only learns the size, 256 bytes for a 2048-bit key.
  // keyContext belongs to the digest context and must not be freed separately.
  if (!context || EVP_DigestSignInit(context.get(), &keyContext, EVP_sha1(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(body.data()), body.size()) != 1)
    throw std::runtime_error("signing failed");
  std::vector<unsigned char> signature(size);
  if (EVP_DigestSign(context.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(body.data()),
                     body.size()) != 1)
    throw std::runtime_error("signing failed");
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex.push_back(kDigits[signature[i] >> 4]);
    hex.push_back(kDigits[signature[i] & 15]);
  }
  return hex;
}

}  // namespace mgmtsrv
