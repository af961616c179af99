// RAR archives scanned on access: stored RAR 1.5-4.x and 5.0 archives
// written by rarwrite around the test virus (also behind a 60 KB
// self-extractor stub) are denied and logged with their member; a clean
// corpus RAR opens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/core/tests/producttest.h"
#include "daemon/decomp/tests/onaccessscan.h"
#include "testkit/process.h"

using namespace testkit;
using namespace producttest;
using ::testing::HasSubstr;

namespace rarscan_e2e {
namespace {

// The test builds its archives in the watched directory before scanning starts, reads them one
// after another, then checks the day's log. The loose test virus stays in a work directory outside
// the watched tree, so the denials can only come from the archives.
const std::string kRarDir = "/opt/protected";
const std::string kRarWork = "/var/tmp/rarwork";

std::string CorpusRarT(const std::string& name) {
  // An unset or empty KOR_CORPUS falls back to the corpus beside the source root.
  const char* env = getenv("KOR_CORPUS");
  std::string base = env && *env ? env : std::string(KOR_SOURCE_ROOT) + "/../shared/corpus";
  return base + "/rar/" + name;
}

class RarScan : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareProduct(&config_);
    // A fatal assertion in a helper returns only from that helper, so each step must check before
    // going on.
    if (HasFatalFailure()) return;
    decomptest::InstallEicarSet();
    if (HasFatalFailure()) return;
    MakeDirs(kRarDir, 0755);
    MakeDirs(kRarWork, 0700);
  }
  Process config_;
};

TEST_F(RarScan, OnAccessDeniesInfectedRarsAndOpensCleanOnes) {
  WriteFile(kRarWork + "/eicar.com", kEicar + "\n");
  WriteFile(kRarWork + "/readme.txt", "nothing to see\n");
  const std::string rw = ProgramPath("rarwrite");
  // Each entry is name=source path. The clean member comes first, so a scan that stopped after one
  // member would miss the virus.
  const std::string members = " readme.txt=" + kRarWork + "/readme.txt eicar.com=" + kRarWork + "/eicar.com";
  decomptest::ShellOk(rw + " --format 15 " + kRarDir + "/eicar15.rar" + members);
  decomptest::ShellOk(rw + " --format 50 " + kRarDir + "/eicar50.rar" + members);
  decomptest::ShellOk(rw + " --format 50 --sfx 61440 " + kRarDir + "/eicar50.exe" + members);
  decomptest::ShellOk(rw + " --format 15 --sfx 61440 " + kRarDir + "/eicar15.exe" + members);
  const std::vector<std::string> infected = {"eicar15.rar", "eicar50.rar", "eicar50.exe", "eicar15.exe"};
  std::string clean = CorpusRarT("rar-test-files/testfile.rar5.rar");
  struct stat st {};
  // Without the corpus file only the clean-open check is skipped; the infected archives are still
  // tested.
  const bool haveCorpus = stat(clean.c_str(), &st) == 0;
  if (haveCorpus) decomptest::ShellOk("cp '" + clean + "' " + kRarDir + "/clean.rar");

  decomptest::OnAccessScanning scanning;
  scanning.Start(kRarDir);
  if (HasFatalFailure()) return;
  decomptest::ExpectDenied(kRarDir, infected, scanning);
  if (haveCorpus) decomptest::ExpectOpens(kRarDir, {"clean.rar"});
  // The files are read in list order, so waiting for the last one's line lets the check below,
  // which does not wait, cover all four.
  ASSERT_TRUE(WaitUntil([&] { return DailyLog().find(kRarDir + "/" + infected.back()) != std::string::npos; }))
      << DailyLog();
  decomptest::ExpectMemberLogged(kRarDir, infected, "eicar.com", "EICAR");
}

}  // namespace
}  // namespace rarscan_e2e
