// Document and fork engines on access: the test virus in an AppleSingle
// data fork, a MacBinary II resource fork, an MMS part, and in PDFs as a
// FlateDecode attachment, a FileAttachment annotation and a FlateDecode
// open-action script is denied and logged with its member; clean files of
// the same kinds open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/core/tests/producttest.h"
#include "daemon/decomp/tests/onaccessscan.h"
#include "testkit/process.h"

using namespace testkit;
using namespace producttest;

namespace docscan_e2e {
namespace {

const std::string kDir = "/opt/protected";
const std::string kWork = "/var/tmp/docwork";

// Resolves a generator script below decomposer/engines in the source tree, so the tests need that
// tree present at run time: "mms/tests/mkmms.py" becomes
// KOR_SOURCE_ROOT/decomposer/engines/mms/tests/mkmms.py.
std::string Tool(const std::string& relative) { return std::string(KOR_SOURCE_ROOT) + "/decomposer/engines/" + relative; }

class DocScan : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareProduct(&config_);
    // A fatal assertion inside a helper returns from that helper only, so it has to be checked for
    // here before going on.
    if (HasFatalFailure()) return;
    decomptest::InstallEicarSet();
    if (HasFatalFailure()) return;
    MakeDirs(kDir, 0755);
    MakeDirs(kWork, 0700);
    // The generators run from kWork and take these two files by their bare names.
    WriteFile(kWork + "/eicar.com", kEicar + "\n");
    WriteFile(kWork + "/readme.txt", "nothing to see\n");
  }
  // Denied with each container's log lines naming `member`; the clean
  // ones open.
  void Expect(const std::vector<std::string>& infected, const std::string& member,
              const std::vector<std::string>& clean) {
    // Started only now, once the caller has written its files, and kept in scope until the checks
    // below are done. `infected` must not be empty, because back() is called on it.
    decomptest::OnAccessScanning scanning;
    scanning.Start(kDir);
    if (HasFatalFailure()) return;
    decomptest::ExpectDenied(kDir, infected, scanning);
    decomptest::ExpectOpens(kDir, clean);
    // An open can be refused before its log line is written, so wait for the last infected file's
    // path before looking for members.
    ASSERT_TRUE(WaitUntil([&] { return DailyLog().find(kDir + "/" + infected.back()) != std::string::npos; }))
        << DailyLog();
    decomptest::ExpectMemberLogged(kDir, infected, member);
  }
  Process config_;
};

TEST_F(DocScan, OnAccessDeniesInfectedForks) {
  const std::string w = "cd " + kWork + " && python3 " + Tool("mac/tests/mkfork.py");
  // The last two arguments are the forks, data then resource: here the data fork is infected, in
  // e.bin below the resource fork.
  decomptest::ShellOk(w + " as " + kDir + "/e.as eicar.com eicar.com readme.txt");
  decomptest::ShellOk(w + " mb 2 " + kDir + "/e.bin eicar.com readme.txt eicar.com");
  decomptest::ShellOk(w + " as " + kDir + "/clean.as readme.txt readme.txt readme.txt");
  decomptest::ShellOk(w + " mb 2 " + kDir + "/clean.bin readme.txt readme.txt readme.txt");
  Expect({"e.as", "e.bin"}, "eicar.com", {"clean.as", "clean.bin"});
}

TEST_F(DocScan, OnAccessDeniesInfectedMmsParts) {
  const std::string w = "cd " + kWork + " && python3 " + Tool("mms/tests/mkmms.py");
  // The clean part comes first, so finding the virus takes reading past it.
  decomptest::ShellOk(w + " mixed " + kDir + "/e.mms a.txt=readme.txt eicar.com=eicar.com");
  decomptest::ShellOk(w + " mixed " + kDir + "/clean.mms a.txt=readme.txt");
  Expect({"e.mms"}, "eicar.com", {"clean.mms"});
}

TEST_F(DocScan, OnAccessDeniesInfectedPdfs) {
  // The skip leaves the whole test, including the two PDFs that mkpdf.py writes without qpdf.
  if (testkit::Run({"sh", "-c", "command -v qpdf"}).status != 0) GTEST_SKIP() << "qpdf is needed";
  const std::string w = "cd " + kWork + " && ";
  const std::string mk = "python3 " + Tool("pdf/tests/mkpdf.py");
  // Leaves base.pdf in kWork, which the clean.pdf command below reads again, so this one has to
  // run first.
  decomptest::ShellOk(w + mk + " base base.pdf && qpdf base.pdf --add-attachment eicar.com -- " + kDir + "/attached.pdf");
  decomptest::ShellOk(w + mk + " annot " + kDir + "/annot.pdf eicar.com eicar.com");
  decomptest::ShellOk(w + mk + " openjs " + kDir + "/script.pdf eicar.com");
  decomptest::ShellOk(w + "qpdf base.pdf --add-attachment readme.txt -- " + kDir + "/clean.pdf");
  // Expect() takes a single member name for all its files; the script is logged under another name
  // than the attachments, so its steps are spelled out here.
  decomptest::OnAccessScanning scanning;
  scanning.Start(kDir);
  if (HasFatalFailure()) return;
  decomptest::ExpectDenied(kDir, {"attached.pdf", "annot.pdf", "script.pdf"}, scanning);
  decomptest::ExpectOpens(kDir, {"clean.pdf"});
  ASSERT_TRUE(WaitUntil([&] { return DailyLog().find(kDir + "/script.pdf") != std::string::npos; })) << DailyLog();
  decomptest::ExpectMemberLogged(kDir, {"attached.pdf", "annot.pdf"}, "eicar.com");
  decomptest::ExpectMemberLogged(kDir, {"script.pdf"}, "javaScriptFile.js");
}

}  // namespace
}  // namespace docscan_e2e
