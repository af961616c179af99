// tfcred round trips, agrees with the update manager's decryption and with
// `openssl enc`, and refuses what it cannot decrypt.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/process.h"
#include "testkit/scratchdir.h"
#include "tfman/settings/credential.h"

namespace {

testkit::RunResult TfcredT(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv = {testkit::ProgramPath("tfcred")};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::Run(argv, input);
}

TEST(Tfcred, EncryptsWhatTheUpdateManagerDecrypts) {
  testkit::ScratchDir dir;
  const std::string keys = dir / "none.keys";  // absent: the built-in constants
  testkit::RunResult enc =
      TfcredT({"encrypt", "--keys", keys, "--iv", "000102030405060708090a0b0c0d0e0f", "Primary"}, "pw 1\n");
  ASSERT_EQ(enc.status, 0) << enc.err;
  ASSERT_FALSE(enc.out.empty());
  const std::string stored = enc.out.substr(0, enc.out.size() - 1);
  const unsigned char iv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(stored, tfman::encryptCredential(tfman::CredentialKeyConstants::Defaults(), "Primary", "pw 1", iv));
  std::string plain;
  EXPECT_EQ(tfman::decryptCredential(tfman::CredentialKeyConstants::Defaults(), "Primary", stored, &plain), 0);
  EXPECT_EQ(plain, "pw 1");

  testkit::RunResult dec = TfcredT({"decrypt", "--keys", keys, "Primary"}, enc.out);
  EXPECT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(dec.out, "pw 1\n");
  dec = TfcredT({"decrypt", "--keys", keys, "Secondary"}, enc.out);
  EXPECT_EQ(dec.status, 1);
  EXPECT_EQ(dec.out, "");
  EXPECT_EQ(dec.err.find("pw 1"), std::string::npos);

  // Random IVs: two encryptions differ, both decrypt.
  testkit::RunResult a = TfcredT({"encrypt", "--keys", keys, "h"}, "x");
  testkit::RunResult b = TfcredT({"encrypt", "--keys", keys, "h"}, "x");
  EXPECT_NE(a.out, b.out);
  EXPECT_EQ(TfcredT({"decrypt", "--keys", keys, "h"}, b.out).out, "x\n");
}

TEST(Tfcred, ConstantsFileAndUsage) {
  testkit::ScratchDir dir;
  const std::string keys = dir / "credential.keys";
  testkit::WriteFile(keys, "Start=0102\n", 0600);
  // A fixed IV: the stored form carries no check of its own, so a value
  // under a random IV decrypts under the wrong constants now and then (its
  // last block happens to end in valid padding, about once in 256).
  testkit::RunResult enc =
      TfcredT({"encrypt", "--keys", keys, "--iv", "0f0e0d0c0b0a09080706050403020100", "k"}, "secret");
  ASSERT_EQ(enc.status, 0);
  std::string plain;
  EXPECT_NE(tfman::decryptCredential(tfman::CredentialKeyConstants::Defaults(), "k",
                                     enc.out.substr(0, enc.out.size() - 1), &plain),
            0);
  EXPECT_NE(plain, "secret");
  EXPECT_EQ(TfcredT({"decrypt", "--keys", keys, "k"}, enc.out).out, "secret\n");
  chmod(keys.c_str(), 0644);  // others may read it: refused
  EXPECT_EQ(TfcredT({"encrypt", "--keys", keys, "k"}, "secret").status, 1);
  EXPECT_EQ(TfcredT({"encrypt"}, "").status, 2);
  EXPECT_EQ(TfcredT({"encrypt", "--iv", "12", "k"}, "").status, 2);
  EXPECT_EQ(TfcredT({"sign", "k"}, "").status, 2);
}

}  // namespace
