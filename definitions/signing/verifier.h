// Verification of a detached PKCS#7 signature over a block of data against a
// store of trust anchors. Validity periods are not enforced: an expired or
// not yet valid certificate in the chain is reported and accepted; every
// other chain error fails the signature.
#pragma once

#include <stdint.h>

#include <stdexcept>
#include <string>

#include <openssl/x509.h>

#include "definitions/signing/pkcs7holder.h"
#include "definitions/signing/x509.h"

namespace openssl_cpp {

// Receives the texts of chain and signature problems.
class IVerificationCallback {
 public:
  virtual ~IVerificationCallback() = default;
  virtual void notify(bool bError, const std::string& text) = 0;
};

class VerifyException : public std::runtime_error {
 public:
  VerifyException(const std::string& text, int code) : std::runtime_error(text), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};

class SignatureVerifier {
 public:
  // 0 when a signer of the detached signed-data message chains to the store
  // and its signature over the data verifies; 9 for any other kind of
  // message or when the data cannot pass through it; else the signer codes.
  static int verify(X509Store& store, Pkcs7Holder& message, const unsigned char* data, uint32_t length,
                    IVerificationCallback* callback);
  // The chain callback installed in the store.
  static int verifyCallback(int ok, X509_STORE_CTX* context);
  // The callback of the verification running on this thread, if any.
  static IVerificationCallback* CurrentCallback();
};

// Library start-up and clean-up: OpenSSL 3 initialises and cleans up by
// itself, and an explicit clean-up would break every later use in the process.
void InitCrypto();
void CleanupCrypto();

}  // namespace openssl_cpp
