/*
 * Turns certificate text into DER bytes and checks signatures with the RSA keys found in them.
 * AddCertificate stores an entry without parsing it, so unusable text is not reported there;
 * VerifySignature parses the entries on each call and passes over those it cannot use. The list
 * has no lock, so certificates should be added before threads share the object.
 */
#include "comm/messages/signif.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <openssl/rsa.h>

#include <algorithm>
#include <memory>

namespace cve {

namespace {
const char kBegin[] = "-----BEGIN CERTIFICATE-----";
const char kEnd[] = "-----END CERTIFICATE-----";
const char kTail[] = " CERTIFICATE-----";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Padding counts as zero bits to complete its group; DecodeBase64 then cuts off the bytes it
  // stood for.
  if (c == '=') return 0;
  return -1;
}
}  // namespace

void SignIf::AddCertificate(const std::string& name, const std::string& text) {
  certificates_.push_back({name, DecodeBase64(text)});
}

void SignIf::AddCertificate(const std::string& name, const std::vector<unsigned char>& der) {
  certificates_.push_back({name, der});
}

std::vector<unsigned char> SignIf::DecodeBase64(const std::string& text) {
  size_t begin = 0, end = text.size();
  if (text.find(kTail) != std::string::npos) {
    size_t at = text.find(kBegin);
    // Subtracting 1 leaves out the terminating null that sizeof counts. Only the first certificate
    // block of a text is read.
    begin = at == std::string::npos ? 0 : at + sizeof kBegin - 1;
    at = text.find(kEnd, begin);
    end = at == std::string::npos ? text.size() : at;
  }
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  unsigned group[4];
  int filled = 0;
  size_t pads = 0;
  for (size_t i = begin; i < end; ++i) {
    int value = Sextet(text[i]);
    // Line breaks and other characters outside the alphabet are skipped without taking a place in
    // the group.
    if (value < 0) continue;
    if (text[i] == '=' && filled >= 2) ++pads;
    group[filled++] = static_cast<unsigned>(value);
    if (filled < 4) continue;
    filled = 0;
    unsigned bits = group[0] << 18 | group[1] << 12 | group[2] << 6 | group[3];
    out.push_back(static_cast<unsigned char>(bits >> 16));
    out.push_back(static_cast<unsigned char>(bits >> 8));
    out.push_back(static_cast<unsigned char>(bits));
    // Removes the filler bytes: "TWE=" gives 4D 61 00 with one pad, leaving 4D 61; "TQ==" has two
    // pads and leaves 4D.
    out.resize(out.size() - std::min(pads, out.size()));
  }
  return out;
}

bool SignIf::VerifySignature(const unsigned char* data, unsigned int dataLength, const unsigned char* signature,
                             unsigned int signatureLength) const {
  if (!data || !dataLength || !signature || !signatureLength) return false;
  for (const CertificateInfo& info : certificates_) {
    // d2i_X509 moves the pointer it is given, so it gets a local one.
    const unsigned char* in = info.certificate.data();
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        d2i_X509(nullptr, &in, static_cast<long>(info.certificate.size())), X509_free);
    if (!certificate) continue;
    // The key is borrowed from the certificate and must not be freed. The digest context is
    // declared later and so is destroyed before the certificate.
    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) continue;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context) continue;
    EVP_PKEY_CTX* keyContext = nullptr;  // owned by the digest context
    if (EVP_DigestVerifyInit(context.get(), &keyContext, EVP_sha1(), nullptr, key) != 1) continue;
    if (EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1) continue;
    // Only 1 means a match; a mismatch gives 0 and an error may be negative, so a plain truth test
    // would be wrong.
    if (EVP_DigestVerify(context.get(), signature, signatureLength, data, dataLength) == 1) return true;
  }
  return false;
}

}  // namespace cve
