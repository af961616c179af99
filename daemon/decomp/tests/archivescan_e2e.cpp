// Archive engines on access: the test virus inside bzip2, tar, tar.bz2,
// cabinet, SZDD, ARJ and 7z (LZMA2, PPMd, BCJ2) files is denied and logged
// with its member; clean ones open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "daemon/core/tests/producttest.h"
#include "daemon/decomp/tests/onaccessscan.h"
#include "testkit/process.h"

using namespace testkit;
using namespace producttest;
using ::testing::HasSubstr;

namespace archivescan_e2e {
namespace {

const std::string kDir = "/opt/protected";
const std::string kWork = "/var/tmp/archwork";

void MakeSetA() {
  decomptest::InstallEicarSet();
}

class ArchiveScan : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareProduct(&config_);
    // A fatal assertion inside a helper only returns from that helper, so SetUp has to stop by
    // itself here.
    if (HasFatalFailure()) return;
    MakeSetA();
    MakeDirs(kDir, 0755);
  }
  Process config_;
};

TEST_F(ArchiveScan, OnAccessDeniesInfectedArchivesAndOpensCleanOnes) {
  MakeDirs(kWork, 0700);
  std::string tail;
  // Adds 200 lines of 30 bytes, 6000 repetitive bytes, so that the compressors have more to work
  // on than the short test string.
  for (int i = 0; i < 200; ++i) tail += "padding line of the test file\n";
  WriteFile(kWork + "/eicar.com", kEicar + "\n" + tail);
  WriteFile(kWork + "/readme.txt", "nothing to see\n");
  // Each command starts in the work directory, so the archivers are given bare names such as
  // eicar.com and not absolute paths.
  const std::string w = "cd " + kWork + " && ";
  decomptest::ShellOk(w + "bzip2 -c eicar.com > " + kDir + "/eicar.com.bz2 && bzip2 -c readme.txt > " + kDir + "/clean.bz2");
  decomptest::ShellOk(w + "tar -cf " + kDir + "/e.tar readme.txt eicar.com && tar -cf " + kDir + "/clean.tar readme.txt");
  // Two layers here: the bzip2 stream holds a tar, and the infected member is inside that.
  decomptest::ShellOk(w + "tar -cf - eicar.com | bzip2 > " + kDir + "/e.tar.bz2");
  decomptest::ShellOk(w + "gcab -c -z " + kDir + "/e.cab readme.txt eicar.com && gcab -c -z " + kDir + "/clean.cab readme.txt");
  // mscompress puts its output beside the input as eicar.exe_, which is then moved under the
  // conventional SZDD name eicar.ex_.
  decomptest::ShellOk(w + "cp eicar.com eicar.exe && mscompress eicar.exe && mv eicar.exe_ " + kDir + "/eicar.ex_");
  decomptest::ShellOk(w + "arj a -m1 -y " + kDir + "/e.arj readme.txt eicar.com >/dev/null && arj a -y " + kDir +
         "/clean.arj readme.txt >/dev/null");
  // The BCJ2 filter splits its input into four streams. The -mb switches bind output 0 of coder 0
  // to coder 1, output 1 to coder 2 and output 2 to coder 3, each an LZMA coder; the fourth stream
  // is stored as it is.
  decomptest::ShellOk(w + "7zz a -bd -m0=LZMA2 " + kDir + "/e.7z readme.txt eicar.com >/dev/null && 7zz a -bd -m0=PPMd " + kDir +
         "/e_ppmd.7z eicar.com >/dev/null && 7zz a -bd -m0=BCJ2 -m1=LZMA -m2=LZMA -m3=LZMA -mb0s0:1 -mb0s1:2 "
         "-mb0s2:3 " + kDir + "/e_bcj2.7z eicar.com >/dev/null && 7zz a -bd " + kDir + "/clean.7z readme.txt >/dev/null");
  const std::vector<std::string> infected{"eicar.com.bz2", "e.tar", "e.tar.bz2", "e.cab",      "eicar.ex_",
                                          "e.arj",         "e.7z",  "e_ppmd.7z", "e_bcj2.7z"};

  // Scanning starts once every archive is written, so the tools that create the infected files do
  // not run under it.
  decomptest::OnAccessScanning scanning;
  scanning.Start(kDir);
  if (HasFatalFailure()) return;
  decomptest::ExpectDenied(kDir, infected, scanning);
  decomptest::ExpectOpens(kDir, {"clean.bz2", "clean.tar", "clean.cab", "clean.arj", "clean.7z"});
  // The log is polled and not read once, so a line that arrives after the open was denied is still
  // found.
  ASSERT_TRUE(WaitUntil([&] { return DailyLog().find(kDir + "/eicar.ex_") != std::string::npos; })) << DailyLog();
  for (const std::string& name : infected) {
    bool named = false;
    for (const std::string& line : DailyLogLines(kDir + "/" + name)) {
      // The container's path followed by its member's name.
      const std::string container = kDir + "/" + name;
      const size_t at = line.find(container);
      // A line counts when the container's path is followed by some character other than a comma;
      // a path that ends the line or stands directly before a comma names no member.
      if (at != std::string::npos && at + container.size() < line.size() && line[at + container.size()] != ',')
        named = true;
    }
    EXPECT_TRUE(named) << name << "\n" << DailyLog();
  }
}

}  // namespace
}  // namespace archivescan_e2e
