// Sets written and signed by mkdefs pass the authenticity check; a byte
// changed after signing, or a set signed by a certificate of another root,
// does not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <filesystem>
#include <fstream>
#include <string>

#include "definitions/defutils.h"
#include "testkit/process.h"

namespace signedset_e2e {
namespace {

std::string Trust(const char* name) { return std::string(KOR_TRUST_DIR) + "/" + name; }

// A check that could not be carried out counts as not trusted, because the call's own result is
// joined with the verdict.
bool Trusted(const std::string& dir) {
  CDefUtils utils("/nonexistent/defutils.conf");
  bool trusted = false;
  return utils.CheckDefsAuthenticity(dir.c_str(), &trusted, 0) && trusted;
}

TEST(SignedSetE2E, MkdefsSetsAreCheckedAsSigned) {
  // Without the signer's private key no set can be signed here, so the test is skipped and does
  // not fail.
  if (!std::filesystem::exists(Trust("signer.key"))) GTEST_SKIP() << "no throw-away signer in " << KOR_TRUST_DIR;
  const std::string dir = "/opt/Korvalis/virusdefs/20240101.001";
  testkit::MakeDirs("/opt/Korvalis/virusdefs");
  testkit::RunResult made = testkit::Run({testkit::ProgramPath("mkdefs"), "--eicar", "--date", "20240101", "--sign",
                                          Trust("signer.pem"), Trust("signer.key"), dir});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(Trusted(dir));

  // A set signed with a root's own certificate that is not built in.
  const std::string other = "/opt/Korvalis/virusdefs/20240101.002";
  // With -x509 the certificate is self-signed and so its own root; -nodes leaves the key without a
  // passphrase, so nothing has to be typed in.
  ASSERT_EQ(testkit::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "/run/o.key",
                          "-out", "/run/o.pem", "-days", "30", "-subj", "/CN=Other"})
                .status,
            0);
  made = testkit::Run({testkit::ProgramPath("mkdefs"), "--eicar", "--date", "20240101", "--revision", "2", "--sign",
                       "/run/o.pem", "/run/o.key", other});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_FALSE(Trusted(other));

  // dutool says the same; -n checks digests only, so the other root's set passes.
  testkit::RunResult check = testkit::Run({testkit::ProgramPath("dutool"), "check", dir});
  // The verdict and the result code are separate lines: a set that is not trusted still ends in
  // DU_S_OK, since the check itself was carried out.
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out, "trusted\nDU_S_OK\n");
  EXPECT_EQ(testkit::Run({testkit::ProgramPath("dutool"), "check", other}).out, "not trusted\nDU_S_OK\n");
  EXPECT_EQ(testkit::Run({testkit::ProgramPath("dutool"), "check", "-n", other}).out, "trusted\nDU_S_OK\n");
  // This directory holds the store but is no set itself, so the check fails and the exit status
  // becomes 1.
  testkit::RunResult missing = testkit::Run({testkit::ProgramPath("dutool"), "check", "/opt/Korvalis"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "not trusted\nDU_E_MISSING_GUARD_FILE\n");

  // One byte of the definitions changed after signing.
  {
    // Opening for both reading and writing keeps the file's content, so a single byte is replaced.
    // Offset 40 lies past the 32-byte header, which leaves the date and revision as they were. The
    // block closes the stream and so flushes the byte before the next check.
    std::fstream defs(dir + "/virscan1.dat", std::ios::in | std::ios::out | std::ios::binary);
    defs.seekp(40);
    defs.put('\x7f');
  }
  EXPECT_FALSE(Trusted(dir));
}

}  // namespace
}  // namespace signedset_e2e

namespace signedset_e2e {
namespace {

// Four sets cover the cases: 20240103.001 is protected as CurDefs, 20240102.001 as LastDefs,
// 20240104.001_1f by its unique name, and 20240101.001 by nothing, so it alone goes.
TEST(DutoolE2E, CleanupKeepsWhatIsProtectedAndFollowsNoLink) {
  const std::string defs = "/opt/Korvalis/virusdefs";
  testkit::WriteFile("/etc/Korvalis.conf", "[Korvalis Shared]\nBaseDir=/opt/Korvalis\n");
  for (const char* set : {"20240101.001", "20240102.001", "20240103.001", "20240104.001_1f"}) {
    testkit::MakeDirs(defs + "/" + set);
    testkit::WriteFile(defs + "/" + set + "/virscan1.dat", "defs");
  }
  testkit::WriteFile(defs + "/definfo.dat", "[DefDates]\nCurDefs=20240103.001\nLastDefs=20240102.001\n");
  testkit::MakeDirs("/opt/outside");
  testkit::WriteFile("/opt/outside/keep.dat", "not the store's");
  // By name alone these links would pass for a temporary directory and for a set. Both have to
  // stay, and so does the file behind them.
  ASSERT_EQ(symlink("/opt/outside", (defs + "/tmplinked").c_str()), 0);
  ASSERT_EQ(symlink("/opt/outside", (defs + "/20240105.001").c_str()), 0);
  testkit::MakeDirs(defs + "/tmpold");
  testkit::MakeDirs(defs + "/tmpnew");
  // The first entry is the access time, the second the modification time. At 4000 seconds tmpold
  // is old enough to go, while tmpnew, just made, may still be in use by an update. Creating
  // anything in tmpold after this would renew its time.
  struct timespec old[2] = {{time(nullptr) - 4000, 0}, {time(nullptr) - 4000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (defs + "/tmpold").c_str(), old, 0), 0);

  testkit::RunResult cleaned = testkit::Run({testkit::ProgramPath("dutool"), "cleanup"});
  EXPECT_EQ(cleaned.status, 0) << cleaned.out << cleaned.err;
  struct Expect {
    const char* name;
    bool stays;
  };
  // exists() follows links, so the two links are checked separately with is_symlink.
  for (const Expect& e : {Expect{"20240101.001", false}, Expect{"20240102.001", true}, Expect{"20240103.001", true},
                          Expect{"20240104.001_1f", true}, Expect{"tmpold", false}, Expect{"tmpnew", true}})
    EXPECT_EQ(std::filesystem::exists(defs + "/" + e.name), e.stays) << e.name;
  EXPECT_TRUE(std::filesystem::exists("/opt/outside/keep.dat"));
  EXPECT_TRUE(std::filesystem::is_symlink(defs + "/tmplinked"));
  EXPECT_TRUE(std::filesystem::is_symlink(defs + "/20240105.001"));
}

}  // namespace
}  // namespace signedset_e2e
