// Checks the server's signature of an answer body ("Ovr-Signatue": RSA
// PKCS#1 v1.5 over the SHA-1 digest) against the certificates of the link
// settings, in the order they were added; the first that verifies decides.
#pragma once

#include <string>
#include <vector>

namespace cve {

struct CertificateInfo {
  std::string name;
  std::vector<unsigned char> certificate;  // DER
};

class SignIf {
 public:
  SignIf() = default;
  // The text is a PEM certificate block or plain Base64 of the DER bytes.
  void AddCertificate(const std::string& name, const std::string& text);
  void AddCertificate(const std::string& name, const std::vector<unsigned char>& der);
  static std::vector<unsigned char> DecodeBase64(const std::string& text);
  bool VerifySignature(const unsigned char* data, unsigned int dataLength, const unsigned char* signature,
                       unsigned int signatureLength) const;

 private:
  std::vector<CertificateInfo> certificates_;
};

}  // namespace cve
