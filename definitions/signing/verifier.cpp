/*
 * Runs the caller's data through the digest filters of a detached PKCS#7 message, then lets
 * VerifySigners judge the signers against the store. OpenSSL calls verifyCallback while it checks
 * a chain, and that function reaches the caller's callback through a per-thread pointer set by
 * verify. A failure after set-up, whether thrown or returned, leaves verify as an integer code
 * once the BIOs are freed.
 */
#include "definitions/signing/verifier.h"

#include <memory>
#include <new>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>

#include "definitions/signing/sigresult.h"

namespace openssl_cpp {

namespace {

constexpr int kCertNotYetValid = 9;
constexpr int kCertHasExpired = 10;

// Per thread: two verifications on two threads never report to each other's
// callback.
thread_local IVerificationCallback* t_callback = nullptr;

std::string NameLine(const X509_NAME* name) {
  char buffer[512];
  if (name == nullptr || X509_NAME_oneline(name, buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

std::string ValidityLine(X509* certificate) {
  BIO* memory = BIO_new(BIO_s_mem());
  if (memory == nullptr) return {};
  BIO_puts(memory, "valid from ");
  ASN1_TIME_print(memory, X509_get0_notBefore(certificate));
  BIO_puts(memory, " to ");
  ASN1_TIME_print(memory, X509_get0_notAfter(certificate));
  char buffer[512];
  int n = BIO_read(memory, buffer, sizeof buffer - 1);
  BIO_free(memory);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n)) + "\n";
}

}  // namespace

IVerificationCallback* SignatureVerifier::CurrentCallback() { return t_callback; }

int SignatureVerifier::verifyCallback(int ok, X509_STORE_CTX* context) {
  X509* certificate = X509_STORE_CTX_get_current_cert(context);
  int error = X509_STORE_CTX_get_error(context);
  int depth = X509_STORE_CTX_get_error_depth(context);
  std::string text = "depth=" + std::to_string(depth) + "\n";
  if (certificate != nullptr) {
    text += "subject : " + NameLine(X509_get_subject_name(certificate)) + "\n";
    text += "issuer  : " + NameLine(X509_get_issuer_name(certificate)) + "\n";
    text += ValidityLine(certificate);
  }
  if (ok == 0) {
    text += "verify error:num=" + std::to_string(error) + ":" + X509_verify_cert_error_string(error) + "\n";
    // Returning 1 tells OpenSSL to go on with the chain. For an expired certificate, ok 0 with
    // error 10 becomes 1, so notify gets bError false along with both error lines; other errors
    // keep ok at 0 and stop the chain.
    if (error == kCertNotYetValid || error == kCertHasExpired) {
      text += "error will be ignored\n";
      ok = 1;
    }
  }
  if (t_callback != nullptr) t_callback->notify(ok == 0, text);
  return ok;
}

int SignatureVerifier::verify(X509Store& store, Pkcs7Holder& message, const unsigned char* data, uint32_t length,
                              IVerificationCallback* callback) {
  PKCS7* p7 = message.Get();
  // Only detached signed data is verified; anything else never reads as verified.
  if (p7 == nullptr || OBJ_obj2nid(p7->type) != NID_pkcs7_signed || PKCS7_get_detached(p7) != 1)
    return kSigNotSignedData;
  if (store.Get() == nullptr || (data == nullptr && length != 0)) return kSigBadArgument;
  // The memory BIO reads the caller's bytes in place, without a copy. BIO_new_mem_buf refuses a
  // null pointer, hence the empty literal for null data of length 0.
  BIO* memory = BIO_new_mem_buf(data != nullptr ? data : reinterpret_cast<const unsigned char*>(""),
                                static_cast<int>(length));
  if (memory == nullptr) return kSigNoMemory;
  t_callback = callback;
  X509_STORE_set_verify_cb(store.Get(), &SignatureVerifier::verifyCallback);
  BIO* chain = nullptr;
  int rc;
  try {
    chain = PKCS7_dataInit(p7, memory);
    if (chain == nullptr) throw VerifyException("Verify: error, PKCS7_dataInit failed", kSigNotSignedData);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[length > 0 ? length : 1]);
    uint32_t have = 0;
    // The bytes read back are dropped: reading is what feeds the digests VerifySigners needs, so
    // the whole length must pass through. BIO_read may return less than asked, hence the loop.
    while (have < length) {
      int n = BIO_read(chain, buffer.get() + have, static_cast<int>(length - have));
      if (n <= 0) break;
      have += static_cast<uint32_t>(n);
    }
    if (have != length) throw VerifyException("Verify: error, BIO_read failed", kSigNotSignedData);
    rc = VerifySigners(store.Get(), message, chain);
  } catch (const VerifyException& e) {
    rc = e.Code();
  } catch (...) {
    rc = kSigNoMemory;
  }
  // PKCS7_dataInit puts memory at the end of the chain it returns, so freeing the chain frees
  // both; without a chain, memory is still ours to free.
  if (chain != nullptr)
    BIO_free_all(chain);
  else
    BIO_free(memory);
  ERR_clear_error();
  return rc;
}

void InitCrypto() {}
void CleanupCrypto() {}

}  // namespace openssl_cpp
