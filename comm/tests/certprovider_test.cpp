/*
 * Checks how certificate text is brought into PEM form and what a reload of the system
 * certificates reports. The normalising cases run on plain strings and on a real certificate made
 * with the openssl tool; the reload cases use a provider without a source and one whose source
 * delivers junk.
 */
#include <gtest/gtest.h>

#include "comm/http/certprovider.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

using http::CertProviderImpl;

TEST(NormalizeCertificate, LineBreaksAndMarkers) {
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  // An empty body still leaves an empty line between the markers.
  EXPECT_EQ(CertProviderImpl::NormalizeCertificate(""), begin + "\n\n" + end);
  // Exactly 64 characters fill one line with no blank line after it; the 65th below starts a
  // second line, and 128 give two full ones.
  EXPECT_EQ(CertProviderImpl::NormalizeCertificate(std::string(64, 'A')), begin + "\n" + std::string(64, 'A') + "\n" + end);
  EXPECT_EQ(CertProviderImpl::NormalizeCertificate(std::string(65, 'A')),
            begin + "\n" + std::string(64, 'A') + "\nA\n" + end);
  EXPECT_EQ(CertProviderImpl::NormalizeCertificate(std::string(128, 'A')),
            begin + "\n" + std::string(64, 'A') + "\n" + std::string(64, 'A') + "\n" + end);
}

TEST(NormalizeCertificate, XmlReferencesGiveTheCleanCertificate) {
  testkit::ScratchDir dir;
  auto made = testkit::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=n",
                            "-keyout", dir / "k", "-out", dir / "c.pem"});
  if (made.status != 0) GTEST_SKIP() << "openssl cannot make a certificate";
  // The trailing newline goes because the normalised text ends with the END marker.
  std::string clean = testkit::ReadFile(dir / "c.pem");
  while (!clean.empty() && clean.back() == '\n') clean.pop_back();
  std::string xml;
  // Each line end is written as the XML references for CR and LF, which the normalising must turn
  // back into one newline.
  for (char c : clean) xml += c == '\n' ? std::string("&#13;&#10;") : std::string(1, c);
  EXPECT_EQ(CertProviderImpl::NormalizeCertificate(xml), clean);
  // Text already in the normal form must pass through unchanged.
  EXPECT_EQ(CertProviderImpl::NormalizeCertificate(clean), clean);
}

TEST(CertProvider, ReloadWithoutSourceAndBeforeInitialize) {
  http::CertProvider provider;
  EXPECT_FALSE(provider.IsOSCertProviderAvailable());
  http::OpenSSLHelper::Initialize();
  EXPECT_FALSE(provider.ReloadOSCertificates());

  struct Empty : http::OSCertProvider {
    bool GetCertificates(std::vector<std::vector<unsigned char>>& out) override {
      out.push_back({1, 2, 3});  // not a certificate: logged and skipped
      return true;
    }
  };
  http::CertProvider withSource(boost::shared_ptr<http::OSCertProvider>(new Empty));
  // The result follows the source's own answer: true although its only entry was unusable.
  EXPECT_TRUE(withSource.ReloadOSCertificates());
}

}  // namespace
