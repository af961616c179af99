// A PKCS#7 message read from DER or PEM, and the check of its signers
// against a certificate store.
#pragma once

#include <stddef.h>

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace openssl_cpp {

class Pkcs7Holder {
 public:
  Pkcs7Holder() = default;
  ~Pkcs7Holder();
  Pkcs7Holder(const Pkcs7Holder& other);
  Pkcs7Holder& operator=(const Pkcs7Holder& other);

  // DER first, then PEM; the caller owns the message on success.
  static int ParsePkcs7(const unsigned char* data, size_t length, PKCS7** message);
  // On success replaces the held message; on failure keeps it.
  int LoadFromMemory(const unsigned char* data, size_t length);
  int LoadFromFile(const char* path);

  PKCS7* Get() const { return message_; }

 private:
  PKCS7* message_ = nullptr;
};

// Walks the message's signers in order: the first whose certificate chains to
// the store and whose signature over the data (read through `data` already)
// verifies gives 0. A missing certificate (11), a store context that cannot
// start (12) or a chain that fails (13) ends the walk; 10 when none verified.
int VerifySigners(X509_STORE* store, const Pkcs7Holder& message, BIO* data);

}  // namespace openssl_cpp
