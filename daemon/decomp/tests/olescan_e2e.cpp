// Compound files and OLE1 packages on the on-access road: with the
// product's dec3.cfg, wardend looks into every stream (a plain one, a
// size-prefixed zlib one, an OLE1 package held in a stream, a compressed
// PowerPoint object, a stream of an embedded workbook's "MBD" storage) and
// into bare OLE1 packages; infected files are denied and logged with their
// member, clean ones open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/core/tests/producttest.h"
#include "daemon/decomp/tests/onaccessscan.h"
#include "testkit/process.h"

using namespace testkit;
using namespace producttest;

namespace olescan_e2e {
namespace {

const std::string kDir = "/opt/protected";

std::string MkOle() { return std::string(KOR_SOURCE_ROOT) + "/decomposer/engines/ole2/tests/mkole.py"; }

void MakeOleFile(const std::string& kind, const std::string& name) {
  RunResult r = testkit::Run({"/usr/bin/python3", MkOle(), kind, kDir + "/" + name}, "", std::chrono::seconds(60));
  ASSERT_EQ(r.status, 0) << kind << "\n" << r.err;
  testkit::Run({"rm", "-f", kDir + "/" + name + ".manifest"});
}

class OleScan : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareProduct(&config_);
    if (HasFatalFailure()) return;
    decomptest::InstallEicarSet();
    if (HasFatalFailure()) return;
    MakeDirs(kDir, 0755);
  }
  Process config_;
};

TEST_F(OleScan, OnAccessDeniesInfectedCompoundFilesAndOpensCleanOnes) {
  struct Case {
    const char* kind;
    const char* file;
    const char* member;
  } infected[] = {
      {"eicar", "plain.doc", "Plain"},
      {"zlibeicar", "zipped.doc", "Zipped"},
      {"native", "native.doc", "dropped.com"},  // named by the package's temporary path
      {"ppteicar", "slides.ppt", "Payload"},
      {"mbd-eicar", "book.xls", "WordDocument"},
      {"ole1", "package.bin", "dropped.com"},
  };
  for (const Case& c : infected) {
    MakeOleFile(c.kind, c.file);
    if (HasFatalFailure()) return;
  }
  MakeOleFile("mbd", "clean.xls");
  MakeOleFile("ppt3", "clean.ppt");
  if (HasFatalFailure()) return;

  decomptest::OnAccessScanning scanning;
  scanning.Start(kDir);
  if (HasFatalFailure()) return;
  for (const Case& c : infected) decomptest::ExpectDenied(kDir, {c.file}, scanning);
  decomptest::ExpectOpens(kDir, {"clean.xls", "clean.ppt"});
  for (const Case& c : infected) {
    ASSERT_TRUE(WaitUntil([&] { return DailyLog().find(kDir + "/" + c.file) != std::string::npos; })) << DailyLog();
    decomptest::ExpectMemberLogged(kDir, {c.file}, c.member);
  }
}

}  // namespace
}  // namespace olescan_e2e
