/*
 * Holds one PKCS#7 message and checks its signers. Loading from a file reads it whole and hands
 * the bytes to the memory loader, which parses them and replaces the held message only on success.
 * VerifySigners then takes the held message, looks up signer certificates inside it, and tests
 * chain and signature against the caller's store. Both parsing and verification use OpenSSL's
 * per-thread error queue, which they empty so that old errors do not colour later reports.
 */
#include "definitions/signing/pkcs7holder.h"

#include <climits>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "definitions/signing/filereader.h"
#include "definitions/signing/sigresult.h"
#include "definitions/signing/verifier.h"

namespace openssl_cpp {

Pkcs7Holder::~Pkcs7Holder() { PKCS7_free(message_); }

// Copies are deep, since both holders free their message on destruction.
Pkcs7Holder::Pkcs7Holder(const Pkcs7Holder& other)
    : message_(other.message_ != nullptr ? PKCS7_dup(other.message_) : nullptr) {}

// The duplicate is made before the old message is freed; self-assignment returns early and keeps
// the message.
Pkcs7Holder& Pkcs7Holder::operator=(const Pkcs7Holder& other) {
  if (this == &other) return *this;
  PKCS7* copy = other.message_ != nullptr ? PKCS7_dup(other.message_) : nullptr;
  PKCS7_free(message_);
  message_ = copy;
  return *this;
}

int Pkcs7Holder::ParsePkcs7(const unsigned char* data, size_t length, PKCS7** message) {
  if (data == nullptr || length == 0 || message == nullptr) return kSigBadArgument;
  // BIO_write takes an int length, so the casts below are valid only up to INT_MAX.
  if (length > static_cast<size_t>(INT_MAX)) return kSigNotPkcs7;
  // d2i_PKCS7 moves the pointer it is given; a separate one keeps data at the start for the PEM
  // attempt.
  const unsigned char* at = data;
  *message = d2i_PKCS7(nullptr, &at, static_cast<long>(length));
  if (*message != nullptr) return kSigOk;
  BIO* memory = BIO_new(BIO_s_mem());
  if (memory == nullptr) return kSigNoMemory;
  int rc = kSigNotPkcs7;
  if (BIO_write(memory, data, static_cast<int>(length)) != static_cast<int>(length)) {
    rc = kSigOtherFailure;
  } else {
    *message = PEM_read_bio_PKCS7(memory, nullptr, nullptr, nullptr);
    if (*message != nullptr) rc = kSigOk;
  }
  BIO_free(memory);
  // The failed DER attempt leaves errors queued even when PEM succeeds. VerifySigners reports the
  // oldest queued error, so a leftover would be mistaken for the signature's.
  ERR_clear_error();
  return rc;
}

int Pkcs7Holder::LoadFromMemory(const unsigned char* data, size_t length) {
  PKCS7* parsed = nullptr;
  int rc = ParsePkcs7(data, length, &parsed);
  if (rc != kSigOk) return rc;
  PKCS7_free(message_);
  message_ = parsed;
  return kSigOk;
}

int Pkcs7Holder::LoadFromFile(const char* path) {
  if (path == nullptr || *path == '\0') return kSigBadArgument;
  FileReader file;
  int rc = file.Open(path);
  if (rc != kSigOk) return rc;
  std::unique_ptr<unsigned char[]> buffer;
  size_t length = 0;
  rc = file.ReadAll(&buffer, &length);
  if (rc != kSigOk) return rc;
  return LoadFromMemory(buffer.get(), length);
}

// The data must already have been read through the digest BIOs in the chain, because
// PKCS7_signatureVerify takes the finished digest from there.
int VerifySigners(X509_STORE* store, const Pkcs7Holder& holder, BIO* data) {
  PKCS7* message = holder.Get();
  if (message == nullptr) return kSigNotSignedData;
  int type = OBJ_obj2nid(message->type);
  if (type != NID_pkcs7_signed && type != NID_pkcs7_signedAndEnveloped) return kSigNotSignedData;
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(message);
  if (signers == nullptr) return kSigNotSignedData;
  // The two accepted types keep their certificates in different union members, so the type must
  // pick the member.
  STACK_OF(X509)* certificates =
      type == NID_pkcs7_signed ? message->d.sign->cert : message->d.signed_and_enveloped->cert;
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  if (context == nullptr) return kSigNotReady;
  // This stays the result when there are no signers or when every signature fails, since a failed
  // signature does not change rc.
  int rc = kSigNoSignerVerified;
  for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(signers); ++i) {
    PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, i);
    // A signer names its certificate by issuer and serial number; only certificates carried in the
    // message are searched.
    X509* certificate = X509_find_by_issuer_and_serial(certificates, signer->issuer_and_serial->issuer,
                                                       signer->issuer_and_serial->serial);
    if (certificate == nullptr) {
      rc = kSigSignerCertMissing;
      break;
    }
    // One context serves all signers: it is initialised for each and cleaned up after its chain
    // check. The message's certificates are offered as untrusted intermediates.
    if (X509_STORE_CTX_init(context, store, certificate, certificates) != 1) {
      rc = kSigStoreInitFailed;
      break;
    }
    int chain = X509_verify_cert(context);
    X509_STORE_CTX_cleanup(context);
    // A failed chain ends the walk, so a good signer further on does not rescue the message.
    if (chain < 1) {
      rc = kSigChainFailed;
      break;
    }
    // Only a failed signature moves on to the next signer. With a bad first signature and a good
    // second, the callback gets one error and the result is still 0.
    if (PKCS7_signatureVerify(data, message, signer, certificate) >= 1) {
      rc = kSigOk;
      break;
    }
    if (IVerificationCallback* callback = SignatureVerifier::CurrentCallback()) {
      // Peeking leaves the error queued; a code without a known text is reported as an empty
      // string.
      const char* reason = ERR_reason_error_string(ERR_peek_error());
      callback->notify(true, reason != nullptr ? reason : "");
    }
  }
  ERR_clear_error();
  X509_STORE_CTX_free(context);
  return rc;
}

}  // namespace openssl_cpp
