// Stored credentials: key derivation, base64 group rules, AES-128-CBC
// checked against `openssl enc` and `base64`, the failures that must not
// pass for an empty password, the string block cipher, and the root-only
// constants file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testkit/process.h"
#include "testkit/scratchdir.h"
#include "tfman/settings/credcipher.h"
#include "tfman/settings/credential.h"

namespace {

using tfman::CredentialKeyConstants;

std::string HexOfT(const unsigned char* data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
  }
  return text;
}

std::vector<unsigned char> DecodedT(const std::string& text) {
  std::vector<unsigned char> bytes;
  tfman::base64Decode(text.c_str(), &bytes);
  if (!bytes.empty()) bytes.pop_back();  // the NUL after the bytes
  return bytes;
}

const unsigned char kFixedIvT[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                     0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

TEST(TfCredential, KeyMaterialUsesTheFirstEightBytesOnly) {
  const CredentialKeyConstants c = CredentialKeyConstants::Defaults();
  unsigned char a[16], b[16], d[16], e[16];
  tfman::buildCredentialKeyMaterial(c, "proxy", 5, a);
  tfman::buildCredentialKeyMaterial(c, "proxy\0\0\0", 8, b);
  EXPECT_EQ(HexOfT(a, 16), HexOfT(b, 16));
  tfman::buildCredentialKeyMaterial(c, "abcdefghXYZ", 11, d);
  tfman::buildCredentialKeyMaterial(c, "abcdefgh", 8, e);
  EXPECT_EQ(HexOfT(d, 16), HexOfT(e, 16));
  EXPECT_NE(HexOfT(a, 16), HexOfT(d, 16));
  // A byte above 0x7F is taken as a negative number: it fills the high
  // byte of the input, so it differs from the same byte without its top bit.
  tfman::buildCredentialKeyMaterial(c, "\xe9", 1, d);
  tfman::buildCredentialKeyMaterial(c, "\x69", 1, e);
  EXPECT_NE(HexOfT(d, 16), HexOfT(e, 16));
}

// The stored form is base64 (as `base64` writes it) of what `openssl enc
// -aes-128-cbc` writes, followed by the IV; both directions agree.
TEST(TfCredential, MatchesOpensslAndBase64) {
  const CredentialKeyConstants c = CredentialKeyConstants::Defaults();
  unsigned char key[16];
  tfman::buildCredentialAesKey(c, "Primary", key);
  const std::string plain = "s3cret password";
  const std::string stored = tfman::encryptCredential(c, "Primary", plain, kFixedIvT);
  ASSERT_FALSE(stored.empty());

  testkit::RunResult enc = testkit::Run(
      {"openssl", "enc", "-aes-128-cbc", "-K", HexOfT(key, 16), "-iv", HexOfT(kFixedIvT, 16)}, plain);
  ASSERT_EQ(enc.status, 0) << enc.err;
  std::string block = enc.out + std::string(reinterpret_cast<const char*>(kFixedIvT), 16);
  testkit::RunResult b64 = testkit::Run({"base64", "-w0"}, block);
  ASSERT_EQ(b64.status, 0);
  EXPECT_EQ(stored, b64.out);

  std::string out;
  EXPECT_EQ(tfman::decryptCredential(c, "Primary", stored, &out), 0);
  EXPECT_EQ(out, plain);

  // openssl's cipher text with a NUL inside the plain text: only the bytes
  // before the NUL come back.
  enc = testkit::Run({"openssl", "enc", "-aes-128-cbc", "-K", HexOfT(key, 16), "-iv", HexOfT(kFixedIvT, 16)},
                     std::string("user\0tail", 9));
  ASSERT_EQ(enc.status, 0);
  b64 = testkit::Run({"base64", "-w0"}, enc.out + std::string(reinterpret_cast<const char*>(kFixedIvT), 16));
  EXPECT_EQ(tfman::decryptCredential(c, "Primary", b64.out, &out), 0);
  EXPECT_EQ(out, "user");

  // And the other way: openssl decrypts what we stored.
  std::vector<unsigned char> bytes = DecodedT(stored);
  ASSERT_EQ(bytes.size(), 16u + 16u);  // 15 bytes: one block, then the IV
  testkit::RunResult dec =
      testkit::Run({"openssl", "enc", "-d", "-aes-128-cbc", "-K", HexOfT(key, 16), "-iv", HexOfT(kFixedIvT, 16)},
                   std::string(bytes.begin(), bytes.end() - 16));
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(dec.out, plain);
}

TEST(TfCredential, FailuresAreErrorsNeverEmptyPasswords) {
  const CredentialKeyConstants c = CredentialKeyConstants::Defaults();
  std::string out = "previous";
  // An empty plain text: one block of padding, success with an empty text.
  const std::string empty = tfman::encryptCredential(c, "proxy.example", "", kFixedIvT);
  EXPECT_EQ(DecodedT(empty).size(), 32u);
  EXPECT_EQ(tfman::decryptCredential(c, "proxy.example", empty, &out), 0);
  EXPECT_EQ(out, "");

  // Made under another key text: the padding does not check out, which is
  // a failure (not an empty password).
  const std::string other = tfman::encryptCredential(c, "Secondary", "topsecret", kFixedIvT);
  out = "previous";
  EXPECT_EQ(tfman::decryptCredential(c, "Primary", other, &out), tfman::kCredCipherFailed);
  EXPECT_EQ(out, "");

  // Values too short to hold cipher text before the IV, or not base64.
  const unsigned char sixteen[16] = {};
  for (const std::string& bad : {std::string(""), std::string("QUJD"), tfman::base64Encode(sixteen, 16),
                                 std::string("not base64 at all!"), std::string("====")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(tfman::decryptCredential(c, "Primary", bad, &out), tfman::kCredStoredTooShort);
    EXPECT_EQ(out, "");
  }
  // Cipher text that is not a whole number of blocks.
  std::vector<unsigned char> odd(20 + 16, 0x41);
  EXPECT_EQ(tfman::decryptCredential(c, "Primary", tfman::base64Encode(odd.data(), odd.size()), &out),
            tfman::kCredCipherFailed);
}

TEST(TfCredential, Base64GroupRules) {
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"QUJD", "ABC"},
      {"QUJDRA", "ABC"},  // no padding, 6 characters: whole groups only
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"QQ==junk", "A"},  // nothing after the padding is read
      {"QUJ", ""},
      {"Q===", ""},
      {"QU!D", ""},  // a character outside the alphabet fails the decode
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<unsigned char> bytes;
    const size_t length = tfman::base64Decode(c.text, &bytes);
    EXPECT_EQ(length, c.bytes.size());
    if (length) {
      EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + length), c.bytes);
      EXPECT_EQ(bytes[length], 0);
    }
  }
  unsigned char buffer[8] = {};
  size_t size = 2;
  EXPECT_EQ(tfman::base64DecodeToBuffer("QUJD", buffer, &size), 22);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(tfman::base64DecodeToBuffer("QUJD", nullptr, &size), 0);
  EXPECT_EQ(tfman::base64DecodeToBuffer("QUJD", buffer, &size), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "ABC");
}

TEST(TfCredential, CipherObjectCodes) {
  unsigned char key[16] = {1}, iv[16] = {2};
  tfman::AesCbcCipher shortKey(key, 15, iv, 16);
  EXPECT_EQ(shortKey.init(false), 22);
  tfman::AesCbcCipher shortIv(key, 16, iv, 8);
  EXPECT_EQ(shortIv.init(true), 22);
  tfman::AesCbcCipher none;
  size_t size = 0;
  EXPECT_EQ(none.decrypt(key, 16, nullptr, &size), 22);

  tfman::AesCbcCipher cipher(key, 16, iv, 16);
  unsigned char out[64];
  size = 0;
  EXPECT_EQ(cipher.encrypt(key, 16, nullptr, &size), 22);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(cipher.encrypt(key, 16, out, &size), 0);
  unsigned char back[64];
  size_t backSize = sizeof back;
  EXPECT_EQ(cipher.decrypt(out, 32, back, &backSize), 0);
  EXPECT_EQ(backSize, 16u);
  EXPECT_EQ(HexOfT(back, 16), HexOfT(key, 16));
  backSize = sizeof back;
  out[31] ^= 1;
  EXPECT_EQ(cipher.decrypt(out, 32, back, &backSize), -1);
}

TEST(TfCredential, StringBlockCipherIsAesEcbWithItsPad) {
  tfman::RijndaelStringCipher cipher(128, 0x20);
  const unsigned char key[5] = {0x4b, 0x6f, 0x72, 0x01, 0x02};
  ASSERT_EQ(cipher.setKey(key, sizeof key), 0);
  const std::string plain = "0123456789abcdef";
  std::vector<unsigned char> encrypted, decrypted;
  ASSERT_EQ(cipher.encrypt(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), &encrypted), 0);
  ASSERT_EQ(encrypted.size(), 32u);
  // The same as openssl's ECB without padding over the text and a block of
  // pad bytes, under the key filled with zero bytes to 16.
  testkit::RunResult ecb = testkit::Run(
      {"openssl", "enc", "-aes-128-ecb", "-nopad", "-K", "4b6f7201020000000000000000000000"},
      plain + std::string(16, ' '));
  ASSERT_EQ(ecb.status, 0) << ecb.err;
  EXPECT_EQ(std::string(encrypted.begin(), encrypted.end()), ecb.out);
  ASSERT_EQ(cipher.decrypt(encrypted.data(), encrypted.size(), &decrypted), 0);
  EXPECT_EQ(std::string(decrypted.begin(), decrypted.end()), plain);

  EXPECT_EQ(cipher.encrypt(nullptr, 0, &encrypted), 0);
  EXPECT_TRUE(encrypted.empty());
  EXPECT_EQ(cipher.decrypt(decrypted.data(), 15, &decrypted), -1);  // not whole blocks
  tfman::RijndaelStringCipher bad(100, 0);
  EXPECT_EQ(bad.setKey(key, sizeof key), -1);
  tfman::RijndaelStringCipher wide(256, 0);
  ASSERT_EQ(wide.setKey(key, sizeof key), 0);
  ASSERT_EQ(wide.encrypt(reinterpret_cast<const unsigned char*>("ab"), 2, &encrypted), 0);
  EXPECT_EQ(encrypted.size(), 16u);
  ASSERT_EQ(wide.decrypt(encrypted.data(), encrypted.size(), &decrypted), 0);
  EXPECT_EQ(std::string(decrypted.begin(), decrypted.end()), "ab");
}

TEST(TfCredential, ConstantsFromARootOnlyFile) {
  testkit::ScratchDir dir;
  const std::string path = dir / "credential.keys";
  const CredentialKeyConstants defaults = CredentialKeyConstants::Defaults();
  std::string error;
  CredentialKeyConstants c = CredentialKeyConstants::Load(path, &error);  // absent: defaults
  EXPECT_EQ(error, "");
  EXPECT_EQ(c.start, defaults.start);

  testkit::WriteFile(path, "# chosen by the site\nStart=1234\nMask=ffff\nPermutation=76543210\n"
                           "Pattern=0001,0002,0003,0004,0005,0006,0007,0008\nTable=000102030405060708090a0b0c0d\n",
                     0600);
  c = CredentialKeyConstants::Load(path, &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(c.start, 0x1234);
  EXPECT_EQ(c.mask, 0xffff);
  EXPECT_EQ(c.permutation[0], 7);
  EXPECT_EQ(c.pattern[7], 8);
  EXPECT_EQ(c.table[13], 0x0d);
  // Other constants, another key: a value stored under the defaults fails.
  std::string out;
  EXPECT_NE(tfman::decryptCredential(c, "Primary", tfman::encryptCredential(defaults, "Primary", "pw", kFixedIvT),
                                     &out),
            0);

  for (const char* bad : {"Start=12345\n", "Permutation=01234566\n", "Pattern=1,2\n", "Secret=1\n", "junk\n"}) {
    SCOPED_TRACE(bad);
    testkit::WriteFile(path, bad, 0600);
    error.clear();
    c = CredentialKeyConstants::Load(path, &error);
    EXPECT_NE(error, "");
    EXPECT_EQ(c.start, defaults.start);
  }
  testkit::WriteFile(path, "Start=1234\n", 0644);
  chmod(path.c_str(), 0644);
  error.clear();
  c = CredentialKeyConstants::Load(path, &error);
  EXPECT_NE(error.find("refused"), std::string::npos);
  EXPECT_EQ(c.start, defaults.start);
}

}  // namespace
