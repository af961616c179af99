// LHA and ACE archives scanned on access: the test virus in an .lzh written
// by jlha ("-lh5-"), in .ace archives of acewrite (stored and LZ77) and in
// an ACE self-extractor (a program image with the archive behind it) is
// denied and logged with its member; clean archives of both open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/core/tests/producttest.h"
#include "daemon/decomp/tests/onaccessscan.h"
#include "testkit/process.h"

using namespace testkit;
using namespace producttest;

namespace lhaacescan_e2e {
namespace {

const std::string kScanDir = "/opt/protected";
const std::string kWork = "/var/tmp/lhaacework";
const std::string kAceWriter = std::string(KOR_SOURCE_ROOT) + "/decomposer/engines/ace/tests/acewrite.py";

class LhaAceScan : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareProduct(&config_);
    if (HasFatalFailure()) return;
    decomptest::InstallEicarSet();
    if (HasFatalFailure()) return;
    MakeDirs(kScanDir, 0755);
    MakeDirs(kWork, 0700);
  }
  Process config_;
};

TEST_F(LhaAceScan, OnAccessDeniesInfectedArchivesAndOpensCleanOnes) {
  WriteFile(kWork + "/eicar.com", kEicar + "\n");
  // LZ77 members of our writer need some length to stay within 1.15 times
  // their size: the test string is followed by text there.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of a clean text\n";
  WriteFile(kWork + "/readme.txt", text);
  WriteFile(kWork + "/eicar-text.com", kEicar + "\n" + text);
  const std::string aw = "python3 " + kAceWriter + " ";
  const std::string members = " readme.txt=" + kWork + "/readme.txt eicar.com=" + kWork + "/eicar.com";
  const std::string lzMembers = " readme.txt=" + kWork + "/readme.txt eicar.com=" + kWork + "/eicar-text.com --lz77";
  decomptest::ShellOk(aw + kScanDir + "/eicar.ace" + members);
  decomptest::ShellOk(aw + kScanDir + "/eicar-lz.ace" + lzMembers);
  decomptest::ShellOk(aw + kScanDir + "/eicar-sfx.exe" + lzMembers + " --pe-stub");
  decomptest::ShellOk(aw + kScanDir + "/clean.ace readme.txt=" + kWork + "/readme.txt --lz77");
  std::vector<std::string> infected = {"eicar.ace", "eicar-lz.ace", "eicar-sfx.exe"};
  std::vector<std::string> clean = {"clean.ace"};
  const bool jlha = access("/usr/bin/jlha", X_OK) == 0;
  if (jlha) {
    decomptest::ShellOk("cd " + kWork + " && jlha a2o5 " + kScanDir + "/eicar.lzh readme.txt eicar.com && jlha a2o5 " +
                 kScanDir + "/clean.lzh readme.txt");
    infected.push_back("eicar.lzh");
    clean.push_back("clean.lzh");
  }

  decomptest::OnAccessScanning scanning;
  scanning.Start(kScanDir);
  if (HasFatalFailure()) return;
  decomptest::ExpectDenied(kScanDir, infected, scanning);
  decomptest::ExpectOpens(kScanDir, clean);
  ASSERT_TRUE(WaitUntil([&] { return DailyLog().find(kScanDir + "/" + infected.back()) != std::string::npos; }))
      << DailyLog();
  decomptest::ExpectMemberLogged(kScanDir, infected, "eicar.com", "EICAR");
  if (!jlha) GTEST_SKIP() << "jlha (jlha-utils) is not installed: the .lzh half was not run";
}

}  // namespace
}  // namespace lhaacescan_e2e
