/*
 * Checks signature verification against the openssl command-line tool, which makes the keys and
 * certificates and signs the bodies. The fixture keeps its files in a scratch directory, where
 * signing and checking overwrite the same body and signature files, so the steps must run one
 * after another. One test goes through chosen good and damaged inputs, another compares verdicts
 * with openssl on generated ones. Base64 decoding is tested separately and needs no tool.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "comm/messages/signif.h"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

// A key pair and certificate made with the openssl tool at test time.
class SignIfTest : public ::testing::Test {
 protected:
  // Makes two independent self-signed pairs, so a signature by one key can be tried against the
  // certificate of the other.
  void SetUp() override {
    for (const char* name : {"good", "other"}) {
      auto made = testkit::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2",
                                "-subj", std::string("/CN=signer-") + name, "-keyout", dir_ / (std::string(name) + ".key"),
                                "-out", dir_ / (std::string(name) + ".pem")});
      // GTEST_SKIP returns from SetUp and the test body is then not run, so a machine without a
      // working openssl reports a skip, not a failure.
      if (made.status != 0) GTEST_SKIP() << "openssl cannot make a certificate: " << made.err;
    }
  }

  // Signs a SHA-1 digest of the body with the named private key and returns the raw signature
  // bytes.
  std::vector<unsigned char> Sign(const std::string& body, const std::string& key) {
    testkit::WriteFile(dir_ / "body", body);
    auto signed_ = testkit::Run({"openssl", "dgst", "-sha1", "-sign", dir_ / (key + ".key"), "-out", dir_ / "sig",
                                 dir_ / "body"});
    EXPECT_EQ(signed_.status, 0) << signed_.err;
    std::string sig = testkit::ReadFile(dir_ / "sig");
    return {sig.begin(), sig.end()};
  }

  // Writes both inputs again because the caller may have altered them since signing. The public
  // key is taken from good.pem, so this answers only for the "good" key; exit status 0 means
  // verified.
  bool OpensslVerifies(const std::string& body, const std::vector<unsigned char>& sig) {
    testkit::WriteFile(dir_ / "body", body);
    testkit::WriteFile(dir_ / "sig", std::string(sig.begin(), sig.end()));
    testkit::Run({"openssl", "x509", "-in", dir_ / "good.pem", "-pubkey", "-noout", "-out", dir_ / "good.pub"});
    return testkit::Run({"openssl", "dgst", "-sha1", "-verify", dir_ / "good.pub", "-signature", dir_ / "sig",
                         dir_ / "body"})
               .status == 0;
  }

  testkit::ScratchDir dir_;
};

bool Verify(const cve::SignIf& verifier, const std::string& body, const std::vector<unsigned char>& sig) {
  return verifier.VerifySignature(reinterpret_cast<const unsigned char*>(body.data()),
                                  static_cast<unsigned>(body.size()), sig.data(), static_cast<unsigned>(sig.size()));
}

TEST_F(SignIfTest, VerdictsOnGoodBadAndOtherSignatures) {
  cve::SignIf verifier;
  const std::string body = "<index>signed body</index>";
  auto good = Sign(body, "good");
  EXPECT_FALSE(Verify(verifier, body, good)) << "no certificates verify nothing";

  // The order matters: to reach the matching certificate, the verifier has to get past one that
  // cannot be parsed and one that belongs to another key.
  verifier.AddCertificate("junk", std::vector<unsigned char>{1, 2, 3});
  verifier.AddCertificate("other", testkit::ReadFile(dir_ / "other.pem"));
  verifier.AddCertificate("good", testkit::ReadFile(dir_ / "good.pem"));
  EXPECT_TRUE(Verify(verifier, body, good)) << "a bad certificate before a good one does not prevent success";

  auto flipped = good;
  // A 2048-bit RSA signature has 256 bytes, so index 10 exists; changing a single bit must be
  // enough for refusal.
  flipped[10] ^= 1;
  EXPECT_FALSE(Verify(verifier, body, flipped));
  std::string changed = body;
  changed[0] ^= 1;
  EXPECT_FALSE(Verify(verifier, changed, good));
  EXPECT_FALSE(Verify(verifier, body, {}));
  EXPECT_FALSE(Verify(verifier, "", good));

  cve::SignIf onlyOther;
  onlyOther.AddCertificate("other", testkit::ReadFile(dir_ / "other.pem"));
  EXPECT_FALSE(Verify(onlyOther, body, good));
  EXPECT_TRUE(Verify(onlyOther, body, Sign(body, "other")));
}

TEST_F(SignIfTest, SameVerdictsAsOpensslOnRandomBodies) {
  cve::SignIf verifier;
  verifier.AddCertificate("good", testkit::ReadFile(dir_ / "good.pem"));
  // The fixed seed repeats the same bodies on each run, although the keys are new.
  std::mt19937 random(1234);
  for (int i = 0; i < 50; ++i) {
    // Lengths run from 1 to 3000; a body is never empty, so the modulo by its size below is valid.
    std::string body(1 + random() % 3000, '\0');
    for (char& c : body) c = static_cast<char>(random());
    auto sig = Sign(body, "good");
    // The cases rotate: i = 0 stays intact, i = 1 gets a damaged signature, i = 2 a damaged body.
    // The XOR value lies between 1 and 255, never 0, so the byte really changes.
    if (i % 3 == 1) sig[random() % sig.size()] ^= static_cast<unsigned char>(1 + random() % 255);
    if (i % 3 == 2) body[random() % body.size()] ^= 0x40;
    EXPECT_EQ(Verify(verifier, body, sig), OpensslVerifies(body, sig)) << i;
  }
}

// Markers and both kinds of line break must not affect the result: 36 characters decode to the
// same 27 bytes in each form.
TEST(DecodeBase64, PemAndPlainFormsAgree) {
  const std::string oneLine = "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu";
  const std::vector<unsigned char> expected = {'M', 'a', 'n', 'y', ' ', 'h', 'a', 'n', 'd', 's', ' ', 'm', 'a', 'k',
                                               'e', ' ', 'l', 'i', 'g', 'h', 't', ' ', 'w', 'o', 'r', 'k', '.'};
  EXPECT_EQ(cve::SignIf::DecodeBase64(oneLine), expected);
  EXPECT_EQ(cve::SignIf::DecodeBase64("-----BEGIN CERTIFICATE-----\nTWFueSBoYW5kcyBt\r\nYWtlIGxpZ2h0IHdv\ncmsu\n"
                                      "-----END CERTIFICATE-----\n"),
            expected);
  EXPECT_EQ(cve::SignIf::DecodeBase64("-----BEGIN CERTIFICATE-----\n" + oneLine), expected) << "no end marker";
  EXPECT_EQ(cve::SignIf::DecodeBase64("YQ=="), (std::vector<unsigned char>{'a'}));
  EXPECT_EQ(cve::SignIf::DecodeBase64("YWI="), (std::vector<unsigned char>{'a', 'b'}));
  // Padding is required: "YWI=" gives two bytes, but the same letters without "=" give none.
  EXPECT_TRUE(cve::SignIf::DecodeBase64("YWI").empty()) << "an incomplete group is dropped";
}

}  // namespace
