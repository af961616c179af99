// On-demand scans on the installed product: korcfgd, koregd and wardend
// started by their units' start lines with the shipped settings, koregd
// watching a tmpfs of the test's own, scans asked for with trayctl.
//  - A ZIP of 10,000 empty members with the test file as member 10,001
//    (deflated and stored): trayctl's scan walks it whole, finds the member
//    and rebuilds the ZIP without it; on access the same file is still
//    bounded by the on-access budget.
//  - "OnDemandWalkBudgetMembers" 100 over a ZIP of 1,000 members: the file
//    is omitted once with the budget's line, and trayctl says so.
//  - Five gzip layers around the test file with "ZipDepth" 3: nothing
//    found, the file omitted (not scanned whole), the depth named once on
//    demand and on access.
//  - trayctl's three exit statuses in its --help and its manual page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "daemon/core/tests/producttest.h"
#include "packaging/tests/installedtest.h"
#include "testkit/installed.h"
#include "testkit/process.h"

namespace ondemand_installed {
namespace {

using namespace std::chrono_literals;
using namespace installedtest;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::RunResult;
using testkit::WaitUntil;

const std::string kWatched = "/opt/onaccess";
const std::string kScanned = "/opt/scanthis";
const std::string kTaskDefaults = kMainKey + "\\LocalScans\\CustomTaskDefaults";
const std::string kOptionsFile = "/etc/korvalis/bex/dec3.cfg";

// Python's zipfile and gzip write the fixtures; the test file's text comes
// in as an argument.
void Python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = testkit::Run(argv, "", 120s);
  ASSERT_EQ(r.status, 0) << r.err;
}

// `empty` empty members, then the test file when `threat` is not empty.
void ZipOf(const std::string& out, bool deflated, int empty, const std::string& threat) {
  Python("import sys, zipfile\n"
         "m = zipfile.ZIP_DEFLATED if sys.argv[2] == 'deflated' else zipfile.ZIP_STORED\n"
         "with zipfile.ZipFile(sys.argv[1], 'w', m) as z:\n"
         "    for i in range(int(sys.argv[3])): z.writestr('e%05d' % i, b'')\n"
         "    if sys.argv[4]: z.writestr('eicar.com', sys.argv[4])\n",
         {out, deflated ? "deflated" : "stored", std::to_string(empty), threat});
}

// The ZIP's member names, one a line.
std::string ZipMembers(const std::string& path) {
  RunResult r = testkit::Run({"python3", "-c",
                              "import sys, zipfile\n"
                              "z = zipfile.ZipFile(sys.argv[1])\n"
                              "assert z.testzip() is None\n"
                              "print(len(z.namelist())); print('\\n'.join(z.namelist()[-2:]))\n",
                              path});
  return r.status == 0 ? r.out : "unreadable: " + r.err;
}

RunResult Scan(const std::string& path) { return Program({"trayctl", "scan", path, "--wait"}, 300s); }

// The value of "NAME: value" in trayctl's summary, -1 when absent.
long Summary(const std::string& out, const std::string& name) {
  const size_t at = out.find("\n" + name + ": ");
  return at == std::string::npos ? -1 : std::stol(out.substr(at + name.size() + 3));
}

class InstalledOnDemand : public ::testing::Test {
 protected:
  void SetUp() override {
    LayOutProduct(kWatched, "256m", kScanned);
  }
  void TearDown() override { ShutDownProduct(); }

  // korcfgd first, for the settings the test sets, then the rest.
  void StartSettings() {
    installedtest::StartSettings();
    if (HasFatalFailure()) return;
    LeaveThreatsAlone();
  }
  void StartScanning() {
    StartDevice(kWatched);
    if (HasFatalFailure()) return;
    StartWardend();
  }
};

// The last of 10,001 members holds the threat. trayctl's scan walks every
// member: it finds it (status 1) and rebuilds each ZIP without it, the
// other 10,000 kept; no budget stops the walk. On access the deflated file
// ends at the member budget: allowed, named in the day's log and asked
// about again at the next open; the stored one shows the threat in its own
// bytes and is denied.
TEST_F(InstalledOnDemand, TheMemberPastTenThousandIsFoundAndTheZipRebuilt) {
  for (const char* kind : {"deflated", "stored"}) {
    const std::string name = std::string(kind) + ".zip";
    ZipOf(kScanned + "/" + name, std::string(kind) == "deflated", 10000, producttest::kEicar);
    Shell("cp " + kScanned + "/" + name + " " + kWatched + "/");
  }
  StartSettings();
  if (HasFatalFailure()) return;
  StartScanning();
  if (HasFatalFailure()) return;

  const std::string onAccess = kWatched + "/deflated.zip";
  for (int open = 0; open < 2; ++open) EXPECT_EQ(testkit::Run({"cat", onAccess}).status, 0) << open;
  const std::vector<std::string> opens = DeviceLog(onAccess);
  ASSERT_EQ(opens.size(), 2u) << "not cached";
  for (const std::string& line : opens) EXPECT_THAT(line, HasSubstr(" verdict 2 ")) << line;
  EXPECT_THAT(producttest::DailyLogWith("Container scan of " + onAccess),
              HasSubstr("Container scan of " + onAccess + " stopped early: budget of members reached."));
  EXPECT_TRUE(Denied(kWatched + "/stored.zip"));

  const RunResult scan = Scan(kScanned);
  EXPECT_EQ(scan.status, 1) << scan.out << scan.err;
  EXPECT_EQ(Summary(scan.out, "Omitted"), 0) << scan.out;
  EXPECT_GE(Summary(scan.out, "Scanned files"), 20002) << scan.out;
  for (const char* kind : {"deflated", "stored"}) {
    const std::string path = kScanned + "/" + kind + ".zip";
    EXPECT_THAT(scan.out, HasSubstr(path + ">>eicar.com: EICAR")) << scan.out;
    EXPECT_EQ(ZipMembers(path), "10000\ne09998\ne09999\n") << path;
    EXPECT_THAT(producttest::DailyLog(), Not(HasSubstr("Container scan of " + path))) << path;
  }
  EXPECT_THAT(producttest::DailyLog(), Not(HasSubstr("Could not scan")));
}

// One options file, one start: a budget of 100 members for scans alone.
//  - A ZIP of 1,000 members: omitted once, with the budget's line, and no
//    extraction-error line; trayctl ends with 2 and names the reason. On
//    access (its budget of 10,000 members) the same ZIP is walked whole.
//  - Five gzip layers around the test file, "ZipDepth" 3: the fourth
//    layer's member is not scanned, so the file is not scanned whole:
//    nothing found, the file counted omitted (status 2), and its one line
//    says the depth limit was reached. The same line on access, where the
//    file opens.
//  - trayctl's --help and manual page name each status.
// A zip of zips of zeros, 256 MiB from a few kilobytes: the scan's walk
// stops at the bomb bound (64 MiB and 500 times the file's size by
// default), the file is omitted once with the reason, and the scan is
// incomplete (status 2), never clean.
TEST_F(InstalledOnDemand, ABombIsOmittedWithItsReason) {
  testkit::MakeDirs(kScanned + "/bomb", 0755);
  Python("import io, sys, zipfile\n"
         "def pack(members):\n"
         "    b = io.BytesIO()\n"
         "    with zipfile.ZipFile(b, 'w', zipfile.ZIP_DEFLATED) as z:\n"
         "        for name, data in members: z.writestr(name, data)\n"
         "    return b.getvalue()\n"
         "inner = pack([('l%d.bin' % i, bytes(1 << 20)) for i in range(16)])\n"
         "open(sys.argv[1], 'wb').write(pack([('i%d.zip' % i, inner) for i in range(16)]))\n",
         {kScanned + "/bomb/b.zip"});
  StartSettings();
  if (HasFatalFailure()) return;
  SetDword(kTaskDefaults, "ZipDepth", 3);
  StartScanning();
  if (HasFatalFailure()) return;
  const RunResult scan = Scan(kScanned + "/bomb");
  EXPECT_EQ(scan.status, 2) << scan.out << scan.err;
  EXPECT_EQ(Summary(scan.out, "Omitted"), 1) << scan.out;
  const std::string reason =
      "Container scan of " + kScanned + "/bomb/b.zip stopped early: decompression bomb reached.";
  EXPECT_THAT(scan.err, HasSubstr(reason)) << scan.err;
  EXPECT_EQ(producttest::DailyLogLines(reason).size(), 1u) << producttest::DailyLog();
}

// A PDF whose streams make the parser hold more at once than a document's
// read budget allows: the walk is cut short there, a limit and no damage
// of the document's, and the file is omitted with that reason.
// PDFs past 512 KiB to which an incremental update added the test file as
// an EmbeddedFiles attachment: a scan finds it in each (status 1).
TEST_F(InstalledOnDemand, APdfAttachmentAddedByAnUpdateIsFound) {
  testkit::MakeDirs(kScanned + "/pdf", 0755);
  testkit::WriteFile(kScanned + "/eicar.com.txt", producttest::kEicar);
  for (const char* kib : {"600", "2600"})
    Shell(std::string("python3 ") + KOR_SOURCE_ROOT + "/decomposer/engines/pdf/tests/mkpdf.py update " + kScanned +
          "/pdf/updated" + kib + ".pdf " + kib + " " + kScanned + "/eicar.com.txt");
  StartSettings();
  if (HasFatalFailure()) return;
  StartScanning();
  if (HasFatalFailure()) return;
  const RunResult scan = Scan(kScanned + "/pdf");
  EXPECT_EQ(scan.status, 1) << scan.out << scan.err;
  for (const char* kib : {"600", "2600"}) {
    EXPECT_THAT(scan.out, HasSubstr(kScanned + "/pdf/updated" + kib + ".pdf>>eicar.com.txt: EICAR")) << scan.out;
  }
}

TEST_F(InstalledOnDemand, ADocumentPastItsReadBudgetIsOmittedWithItsReason) {
  testkit::MakeDirs(kScanned + "/doc", 0755);
  Shell(std::string("python3 ") + KOR_SOURCE_ROOT + "/decomposer/engines/pdf/tests/mkpdf.py manystreams " + kScanned +
        "/doc/ms.pdf 600");
  StartSettings();
  if (HasFatalFailure()) return;
  StartScanning();
  if (HasFatalFailure()) return;
  const RunResult scan = Scan(kScanned + "/doc");
  EXPECT_EQ(scan.status, 2) << scan.out << scan.err;
  EXPECT_EQ(Summary(scan.out, "Omitted"), 1) << scan.out;
  const std::string reason =
      "Container scan of " + kScanned + "/doc/ms.pdf stopped early: the document's read budget reached.";
  EXPECT_THAT(scan.err, HasSubstr(reason)) << scan.err;
  EXPECT_EQ(producttest::DailyLogLines(reason).size(), 1u) << producttest::DailyLog();
}

// A ZIP member whose bzip2 data is damaged: the file is omitted, and the
// day's log names the ZIP library's cause beside the count.
TEST_F(InstalledOnDemand, AMemberThatCannotBeExtractedIsNamedWithItsCause) {
  testkit::MakeDirs(kScanned + "/damaged", 0755);
  Python("import io, sys, zipfile\n"
         "b = io.BytesIO()\n"
         "with zipfile.ZipFile(b, 'w', zipfile.ZIP_BZIP2) as z:\n"
         "    z.writestr('a.txt', 'hello world ' * 1000)\n"
         "    z.writestr('b.txt', 'second')\n"
         "d = bytearray(b.getvalue())\n"
         "d[50:70] = bytes(20)\n"
         "open(sys.argv[1], 'wb').write(d)\n",
         {kScanned + "/damaged/bz.zip"});
  StartSettings();
  if (HasFatalFailure()) return;
  StartScanning();
  if (HasFatalFailure()) return;
  const RunResult scan = Scan(kScanned + "/damaged");
  EXPECT_EQ(scan.status, 2) << scan.out << scan.err;
  EXPECT_EQ(Summary(scan.out, "Omitted"), 1) << scan.out;
  const std::string line = "Could not scan 1 files inside " + kScanned +
                           "/damaged/bz.zip due to extraction errors encountered by the Decomposer Engines. "
                           "(DecompressBZip2 had a stream error.)";
  EXPECT_EQ(producttest::DailyLogLines(line).size(), 1u) << producttest::DailyLog();
}

TEST_F(InstalledOnDemand, AScanBudgetOmitsOnceAndTheDepthIsNamed) {
  testkit::MakeDirs(kScanned + "/many", 0755);
  testkit::MakeDirs(kScanned + "/deep", 0755);
  ZipOf(kScanned + "/many/many.zip", true, 1000, "");
  Python("import gzip, sys\n"
         "data = sys.argv[2].encode()\n"
         "for i in range(5): data = gzip.compress(data)\n"
         "open(sys.argv[1], 'wb').write(data)\n",
         {kScanned + "/deep/deep.gz", producttest::kEicar});
  Shell("cp " + kScanned + "/many/many.zip " + kScanned + "/deep/deep.gz " + kWatched + "/");
  Shell("echo OnDemandWalkBudgetMembers=100 >> " + kOptionsFile);
  StartSettings();
  if (HasFatalFailure()) return;
  SetDword(kTaskDefaults, "ZipDepth", 3);
  SetDword(kRealTime, "ZipDepth", 3);
  StartScanning();
  if (HasFatalFailure()) return;

  const std::string many = kScanned + "/many/many.zip";
  const RunResult budget = Scan(kScanned + "/many");
  EXPECT_EQ(budget.status, 2) << budget.out << budget.err;
  EXPECT_EQ(Summary(budget.out, "Omitted"), 1) << budget.out;
  EXPECT_EQ(Summary(budget.out, "Infected files"), 0) << budget.out;
  const std::string reason = "Container scan of " + many + " stopped early: budget of members reached.";
  EXPECT_THAT(budget.err, HasSubstr(reason)) << budget.err;
  EXPECT_THAT(budget.err, HasSubstr("the scan is incomplete: 1 file omitted")) << budget.err;
  EXPECT_EQ(producttest::DailyLogLines(reason).size(), 1u) << producttest::DailyLog();
  EXPECT_THAT(producttest::DailyLog(), Not(HasSubstr("Could not scan")));
  EXPECT_EQ(testkit::Run({"cat", kWatched + "/many.zip"}).status, 0);

  const std::string deep = kScanned + "/deep/deep.gz";
  const RunResult depth = Scan(kScanned + "/deep");
  EXPECT_EQ(depth.status, 2) << depth.out << depth.err;
  EXPECT_EQ(Summary(depth.out, "Omitted"), 1) << depth.out;
  EXPECT_EQ(Summary(depth.out, "Infected files"), 0) << depth.out;
  const std::string depthLine = "Container scan of " + deep + " incomplete: depth limit reached.";
  EXPECT_THAT(depth.err, HasSubstr(depthLine));
  EXPECT_THAT(depth.err, HasSubstr("the scan is incomplete: 1 file omitted")) << depth.err;
  EXPECT_EQ(producttest::DailyLogLines("Container scan of " + deep).size(), 1u) << producttest::DailyLog();
  EXPECT_EQ(producttest::DailyLogLines(depthLine).size(), 1u) << producttest::DailyLog();

  EXPECT_EQ(testkit::Run({"cat", kWatched + "/deep.gz"}).status, 0);
  const std::string onAccessLine = "Container scan of " + kWatched + "/deep.gz incomplete: depth limit reached.";
  EXPECT_THAT(producttest::DailyLogWith(onAccessLine), HasSubstr(onAccessLine));
  EXPECT_EQ(producttest::DailyLogLines("Container scan of " + kWatched + "/many.zip").size(), 0u)
      << producttest::DailyLog();

  const std::string help = Program({"trayctl", "--help"}).out;
  const std::string manual = testkit::Run({"sh", "-c", "zcat /usr/share/man/man1/trayctl.1.gz"}).out;
  for (const char* text : {"0  a complete scan that found nothing", "1  threats found",
                           "2  no threat found but the scan is incomplete"})
    EXPECT_THAT(help, HasSubstr(text));
  for (const char* text : {"A complete scan that found nothing.", "Threats were found.",
                           "No threat was found, but the scan is incomplete"})
    EXPECT_THAT(manual, HasSubstr(text));
}

}  // namespace
}  // namespace ondemand_installed
