// The other carriers of attachments end to end with the product's
// dec3.cfg: a uuencoded section, BinHex text, a TNEF stream (also as the
// application/ms-tnef part of a message) and a uuencoded mail part holding
// the test virus are named by vetool with their member, and on access they
// are denied and logged with the member while their clean twins open.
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

namespace carrierscan_e2e {
namespace {

const std::string kDir = "/opt/carriers";
const std::string kWork = "/var/tmp/carrierwork";

// The path is appended directly to the source root, so it must begin with a slash.
std::string Tool(const std::string& path) { return "python3 " + std::string(KOR_SOURCE_ROOT) + path; }

void MakeSetT() {
  decomptest::InstallEicarSet();
}

// "command" is built into the shell, hence the run through sh; its status is 0 when the program is
// found.
bool HaveT(const std::string& program) { return testkit::Run({"sh", "-c", "command -v " + program}).status == 0; }

// A message carrying `file` as a part of `type` with the transfer
// encoding `encoding` (python's email package writes it).
std::string MessageScript(const std::string& out, const std::string& file, const std::string& type,
                          const std::string& name, const std::string& encoding) {
  // The quoted 'EOF' keeps the shell from touching the backslashes and the backtick meant for
  // Python. The arguments land inside single-quoted Python strings, so they must hold no quote,
  // and the text ends with the heredoc's terminator, so nothing may be appended to it. For
  // x-uuencode the payload is rebuilt in pieces of 45 bytes, the most b2a_uu accepts, and the old
  // encoding header is deleted first because assigning a header does not replace it. Other values
  // of `encoding` leave the base64 that add_attachment uses for bytes.
  return "python3 - <<'EOF'\n"
         "from email.message import EmailMessage\n"
         "m=EmailMessage(); m['From']='a@example.org'; m['To']='b@example.org'; m['Subject']='carrier'\n"
         "m.set_content('see the attachment')\n"
         "data=open('" + file + "','rb').read()\n"
         "maintype,subtype='" + type + "'.split('/')\n"
         "m.add_attachment(data, maintype=maintype, subtype=subtype, filename='" + name + "')\n"
         "part=list(m.iter_attachments())[0]\n"
         "if '" + encoding + "'=='x-uuencode':\n"
         "  import binascii\n"
         "  lines=[binascii.b2a_uu(data[i:i+45]).decode() for i in range(0,len(data),45)]\n"
         "  part.set_payload('begin 644 " + name + "\\n'+''.join(lines)+'`\\nend\\n')\n"
         "  del part['Content-Transfer-Encoding']; part['Content-Transfer-Encoding']='x-uuencode'\n"
         "open('" + out + "','wb').write(bytes(m))\n"
         "EOF";
}

class CarrierScan : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tools are checked before the product is prepared; a skip in SetUp returns at once and
    // keeps the test body from running.
    for (const char* tool : {"uuencode", "binhex", "tnef"}) {
      if (!HaveT(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install.sh)";
    }
    PrepareProduct(&config_);
    if (HasFatalFailure()) return;
    MakeSetT();
    MakeDirs(kDir, 0755);
    MakeDirs(kWork, 0700);
    WriteFile(kWork + "/eicar.com", kEicar + "\n");
    WriteFile(kWork + "/readme.txt", "nothing to see\n");
    const std::string w = "cd " + kWork + " && ";
    const std::string banner = "(This file must be converted with BinHex 4.0)";
    decomptest::ShellOk(w + "uuencode eicar.com eicar.com > " + kDir + "/e.uue && uuencode readme.txt readme.txt > " + kDir +
           "/clean.uue");
    // tail -n +2 passes output on from the second line, so the first line binhex prints is
    // replaced by the banner.
    decomptest::ShellOk(w + "binhex -d eicar.com | { echo '" + banner + "'; tail -n +2; } > " + kDir + "/e.hqx");
    decomptest::ShellOk(w + "binhex -d readme.txt | { echo '" + banner + "'; tail -n +2; } > " + kDir + "/clean.hqx");
    const std::string mktnef = Tool("/decomposer/engines/tnef/tests/mktnef.py");
    // Only the first of the two attachments is infected, so the member named in the results has to
    // be the right one.
    decomptest::ShellOk(w + mktnef + " " + kDir + "/winmail.dat --attach file=eicar.com,title=eicar.com,long=eicar.com" +
           " --attach file=readme.txt,title=README.TXT,long=readme.txt,obj=1");
    decomptest::ShellOk(w + mktnef + " " + kDir + "/clean.dat --attach file=readme.txt,title=README.TXT,long=readme.txt");
    // The message script opens its attachment relative to the work directory, so the TNEF file
    // made above is copied there first. The result nests twice: the message holds winmail.dat,
    // which holds eicar.com.
    decomptest::ShellOk(w + "cp " + kDir + "/winmail.dat winmail.dat && " +
           MessageScript(kDir + "/t.eml", "winmail.dat", "application/ms-tnef", "winmail.dat", "base64"));
    decomptest::ShellOk(w + MessageScript(kDir + "/u.eml", "eicar.com", "application/octet-stream", "eicar.com", "x-uuencode"));
  }
  Process config_;
  // Both tests walk this list; its last entry, u.eml, is the one the on-access test waits for in
  // the log.
  const std::vector<std::string> infected_ = {"e.uue", "e.hqx", "winmail.dat", "t.eml", "u.eml"};
};

TEST_F(CarrierScan, VetoolNamesContainerAndMember) {
  for (const std::string& name : infected_) {
    RunResult r = testkit::Run({ProgramPath("vetool"), "scan", "-z", "3", kDir + "/" + name});
    // vetool is expected to exit with 1 for an infected file and with 0 for the clean run below.
    EXPECT_EQ(r.status, 1) << name << "\n" << r.out << r.err;
    // Container and member are matched separately, so levels between them, such as winmail.dat
    // inside t.eml, do not matter.
    EXPECT_THAT(r.out, HasSubstr(kDir + "/" + name + ">>")) << name;
    EXPECT_THAT(r.out, HasSubstr("eicar.com: EICAR-Test-File")) << name;
  }
  // One run covers the three clean files, so a detection in any of them would spoil the single
  // status.
  RunResult clean = testkit::Run(
      {ProgramPath("vetool"), "scan", "-z", "3", kDir + "/clean.uue", kDir + "/clean.hqx", kDir + "/clean.dat"});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
}

TEST_F(CarrierScan, OnAccessDeniesInfectedCarriersAndOpensCleanOnes) {
  decomptest::OnAccessScanning scanning;
  scanning.Start(kDir);
  // Start may fail fatally, and that ends only Start itself; without this check the opens below
  // would be judged with no scanner running.
  if (HasFatalFailure()) return;
  decomptest::ExpectDenied(kDir, infected_, scanning);
  decomptest::ExpectOpens(kDir, {"clean.uue", "clean.hqx", "clean.dat"});
  // Waits for the line about u.eml before the member names of all the carriers are looked up in
  // the log.
  ASSERT_TRUE(WaitUntil([&] { return DailyLog().find(kDir + "/u.eml") != std::string::npos; })) << DailyLog();
  decomptest::ExpectMemberLogged(kDir, infected_, "eicar.com");
}

}  // namespace
}  // namespace carrierscan_e2e
