/*
 * Builds the signature check a channel calls for its answers, either one that returns true for
 * everything or one backed by a SignIf loaded with the given certificates, and lists the
 * certificate texts.
 */
#include "comm/engine/signaturevalidator.h"

#include <boost/make_shared.hpp>

#include "comm/messages/signif.h"

namespace cve {

CommChannel::SignatureVerifier CreateSignatureValidator(bool verify,
                                                        const std::vector<kolinkInfo::Certificate>& certificates) {
  if (!verify) return [](const unsigned char*, unsigned int, const unsigned char*, unsigned int) { return true; };
  auto verifier = boost::make_shared<SignIf>();
  for (const auto& certificate : certificates) verifier->AddCertificate(certificate.Name.value, certificate.text);
  // The shared pointer is captured by value, so the SignIf lives as long as some copy of the
  // returned function does.
  return [verifier](const unsigned char* data, unsigned int length, const unsigned char* signature,
                    unsigned int signatureLength) {
    return verifier->VerifySignature(data, length, signature, signatureLength);
  };
}

std::vector<std::string> CertificateTexts(const kolinkInfo::KolinkInfo& settings) {
  std::vector<std::string> texts;
  for (const auto& certificate : settings.commConf.serverCertList.certificates) texts.push_back(certificate.text);
  return texts;
}

}  // namespace cve
