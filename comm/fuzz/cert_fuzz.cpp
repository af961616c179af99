// Certificate texts from link settings and signatures of answers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "comm/http/certprovider.h"
#include "comm/messages/signif.h"

// One input serves as Base64 text, certificate text, raw certificate and signed message. No result
// is compared; the target looks for crashes and escaping exceptions.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // This must run before the provider is used, since UpdateAdditionalCertificates returns at once
  // while OpenSSLHelper is uninitialized.
  static bool ready = http::OpenSSLHelper::Initialize();
  (void)ready;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<unsigned char> der = cve::SignIf::DecodeBase64(text);
  (void)http::CertProviderImpl::NormalizeCertificate(text);
  http::CertProvider provider;
  provider.UpdateAdditionalCertificates({text});
  cve::SignIf verifier;
  verifier.AddCertificate("decoded", der);
  verifier.AddCertificate("raw", std::vector<unsigned char>(data, data + size));
  const unsigned char signature[256] = {1};
  (void)verifier.VerifySignature(data, static_cast<unsigned>(size), signature, sizeof signature);
  return 0;
}
