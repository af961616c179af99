// Signs answer bodies as the management server does: RSA PKCS#1 v1.5 over
// the SHA-1 digest, sent as lower-case hex in "Ovr-Signatue". A second,
// throw-away key made at start-up signs the "otherkey" answers.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace mgmtsrv {

class Signer {
 public:
  // An empty path leaves only the throw-away key. Throws std::runtime_error.
  explicit Signer(const std::string& keyPath);
  // Hex signature with the server's key (good), or the throw-away key.
  std::string Sign(const std::string& body, bool otherKey) const;
  bool HasKey() const { return static_cast<bool>(key_); }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> other_{nullptr, EVP_PKEY_free};
};

}  // namespace mgmtsrv
