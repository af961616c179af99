// Sets written and signed by mkdefs pass the authenticity check; a byte
// changed after signing, or a set signed by a certificate of another root,
// does not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "definitions/defutils.h"
#include "testkit/process.h"

namespace {

std::string Trust(const char* name) { return std::string(KOR_TRUST_DIR) + "/" + name; }

bool Trusted(const std::string& dir) {
  CDefUtils utils("/nonexistent/defutils.conf");
  bool trusted = false;
  return utils.CheckDefsAuthenticity(dir.c_str(), &trusted, 0) && trusted;
}

TEST(SignedSetE2E, MkdefsSetsAreCheckedAsSigned) {
  if (!std::filesystem::exists(Trust("signer.key"))) GTEST_SKIP() << "no throw-away signer in " << KOR_TRUST_DIR;
  const std::string dir = "/opt/korvalis/virusdefs/20240101.001";
  testkit::MakeDirs("/opt/korvalis/virusdefs");
  testkit::RunResult made = testkit::Run({testkit::ProgramPath("mkdefs"), "--eicar", "--date", "20240101", "--sign",
                                          Trust("signer.pem"), Trust("signer.key"), dir});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(Trusted(dir));

  // A set signed with a root's own certificate that is not built in.
  const std::string other = "/opt/korvalis/virusdefs/20240101.002";
  ASSERT_EQ(testkit::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "/tmp/o.key",
                          "-out", "/tmp/o.pem", "-days", "30", "-subj", "/CN=Other"})
                .status,
            0);
  made = testkit::Run({testkit::ProgramPath("mkdefs"), "--eicar", "--date", "20240101", "--revision", "2", "--sign",
                       "/tmp/o.pem", "/tmp/o.key", other});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_FALSE(Trusted(other));

  // One byte of the definitions changed after signing.
  {
    std::fstream defs(dir + "/virscan1.dat", std::ios::in | std::ios::out | std::ios::binary);
    defs.seekp(40);
    defs.put('\x7f');
  }
  EXPECT_FALSE(Trusted(dir));
}

}  // namespace
