// Mail scanning end to end: with the product's dec3.cfg, vetool and the
// on-access road through wardend look inside MIME messages (base64 and
// quoted-printable attachments, a zip attached, an opaque signed DER
// message) and mailboxes; infected mail is denied and logged with its
// member, clean mail opens, an encrypted S/MIME part is reported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/core/tests/producttest.h"
#include "daemon/decomp/tests/onaccessscan.h"
#include "testkit/process.h"

using namespace testkit;
using namespace producttest;
using ::testing::HasSubstr;

namespace mailscan_e2e {
namespace {

const std::string kDir = "/opt/protected";
const std::string kWork = "/var/tmp/mailwork";

std::string MkMail() { return std::string(KOR_SOURCE_ROOT) + "/decomposer/engines/text/tests/mkmail.py"; }

bool Have(const std::string& program) { return testkit::Run({"sh", "-c", "command -v " + program}).status == 0; }

// The infected mail of the "done" list, written into dir; false when a tool
// is missing.
bool MakeMail(const std::string& dir, std::vector<std::string>* infected) {
  if (!Have("mpack") || !Have("openssl") || !Have("zip")) return false;
  MakeDirs(kWork, 0700);
  WriteFile(kWork + "/eicar.com", kEicar);
  std::string w = "cd " + kWork + " && ";
  std::string mk = "python3 " + MkMail() + " ";
  // mpack will not write over a message an earlier test left.
  decomptest::ShellOk(w + "rm -f " + dir + "/m.eml && mpack -s t -o " + dir + "/m.eml eicar.com");
  decomptest::ShellOk(w + mk + "attach " + dir + "/q.eml eicar.com eicar.com qp");
  decomptest::ShellOk(w + mk + "mbox " + dir + "/box.mbox eicar.com 3 2");
  decomptest::ShellOk(w + "zip -q -0 e.zip eicar.com && " + mk + "attach " + dir + "/z.eml e.zip e.zip base64");
  decomptest::ShellOk(w + mk + "attach inner.eml eicar.com eicar.com base64");
  decomptest::ShellOk(w + "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=t -keyout k.pem -out c.pem -days 2 2>/dev/null");
  decomptest::ShellOk(w + "openssl cms -sign -nodetach -in inner.eml -signer c.pem -inkey k.pem -outform DER -out " + dir +
        "/s.eml");
  decomptest::ShellOk(w + "printf 'hello\\n' > hello.txt && " + mk + "attach " + dir + "/clean.eml hello.txt hello.txt base64");
  *infected = {"m.eml", "q.eml", "box.mbox", "z.eml", "s.eml"};
  return true;
}

void MakeSet() {
  decomptest::InstallEicarSet();
}

class MailScan : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareProduct(&config_);
    if (HasFatalFailure()) return;
    MakeSet();
    MakeDirs(kDir, 0755);
  }
  Process config_;
};

TEST_F(MailScan, VetoolNamesMessageAndAttachment) {
  std::vector<std::string> infected;
  if (!MakeMail(kDir, &infected)) GTEST_SKIP() << "mpack, openssl or zip missing";
  for (const std::string& name : infected) {
    RunResult r = testkit::Run({ProgramPath("vetool"), "scan", "-z", "3", kDir + "/" + name});
    EXPECT_EQ(r.status, 1) << name << "\n" << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(kDir + "/" + name + ">>")) << name;
    EXPECT_THAT(r.out, HasSubstr("eicar.com: EICAR-Test-File")) << name;
  }
  RunResult clean = testkit::Run({ProgramPath("vetool"), "scan", "-z", "3", kDir + "/clean.eml"});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;

  // An enveloped S/MIME message: its part is counted unscanned, encrypted.
  decomptest::ShellOk("cd " + kWork + " && openssl cms -encrypt -in inner.eml -out enveloped.eml c.pem && python3 " + MkMail() +
        " settype enveloped.eml " + kDir + "/x.eml application/x-pkcs7-mime");
  RunResult enc = testkit::Run({ProgramPath("vetool"), "scan", "-z", "3", kDir + "/x.eml"});
  EXPECT_EQ(enc.status, 3) << enc.out << enc.err;
  EXPECT_THAT(enc.out, HasSubstr("0x8004022A"));
}

TEST_F(MailScan, OnAccessDeniesInfectedMailAndOpensCleanMail) {
  std::vector<std::string> infected;
  if (!MakeMail(kDir, &infected)) GTEST_SKIP() << "mpack, openssl or zip missing";
  decomptest::OnAccessScanning scanning;
  scanning.Start(kDir);
  if (HasFatalFailure()) return;
  decomptest::ExpectDenied(kDir, infected, scanning);
  decomptest::ExpectOpens(kDir, {"clean.eml"});
  ASSERT_TRUE(WaitUntil([&] { return DailyLog().find(kDir + "/s.eml") != std::string::npos; })) << DailyLog();
  decomptest::ExpectMemberLogged(kDir, infected, "eicar.com");
}

// Messages nested 1,000 deep (multipart, inline message parts, and
// quoted-printable message parts that each become a child) are read on
// wardend's scanning threads up to the depth ceiling and open; infected
// mail is still denied afterwards.
TEST_F(MailScan, DeeplyNestedMailOpensOnAccess) {
  std::vector<std::string> infected;
  if (!MakeMail(kDir, &infected)) GTEST_SKIP() << "mpack, openssl or zip missing";
  const std::vector<std::string> deep = {"nested.eml", "nested822.eml", "nested822qp.eml"};
  for (const std::string& name : deep) {
    decomptest::ShellOk("python3 " + MkMail() + " hostile " + kDir + "/" + name + " " + name.substr(0, name.size() - 4) + " 1000");
  }
  decomptest::OnAccessScanning scanning;
  scanning.Start(kDir);
  if (HasFatalFailure()) return;
  decomptest::ExpectOpens(kDir, deep);
  decomptest::ExpectDenied(kDir, {"m.eml"}, scanning);
}

}  // namespace
}  // namespace mailscan_e2e
