// Parses fuzzed bytes as a PKCS#7 message (DER, then PEM) and, when that
// works, verifies it as a detached signature over fixed data against a store
// holding the built-in anchors.
#include <cstddef>
#include <cstdint>

#include "definitions/signing/pkcs7holder.h"
#include "definitions/signing/trustanchors.h"
#include "definitions/signing/verifier.h"

using namespace openssl_cpp;

namespace {

X509Store& Anchors() {
  static X509Store* store = [] {
    auto* s = new X509Store;
    X509Certificate ca2, ca3;
    if (ca2.LoadFromMemory(KorRootCA2, KorRootCA2Length) == 0) s->AddCertificate(ca2);
    if (ca3.LoadFromMemory(KorRootCA3, KorRootCA3Length) == 0) s->AddCertificate(ca3);
    return s;
  }();
  return *store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  Pkcs7Holder holder;
  if (holder.LoadFromMemory(bytes, size) != 0) return 0;
  static const unsigned char kData[] = "[Files]\nvirscan1.dat=1\n";
  SignatureVerifier::verify(Anchors(), holder, kData, sizeof kData - 1, nullptr);
  return 0;
}
