// The definitions callback as the update engine drives it: tfxsim plays the
// engine (libtfx stand-in) around the real libpivexcallback, libmendkit,
// libKorDltCl and libfoundry, installed in the product library directory.
// A micro-definitions session with a package mdwrite made from signed set A
// to signed set B leaves the store and wardend on B, which denies marker.txt;
// a broken package, a full session, and the notifications' edge cases give
// the engine the documented results and outputs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "daemon/core/tests/producttest.h"
#include "testkit/defsets.h"
#include "testkit/installed.h"
#include "testkit/process.h"

using namespace testkit;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace producttest;
namespace fs = std::filesystem;

const std::string kDir = "/opt/protected";
// This text goes both into the watched marker.txt and, as hex, into the list set B is built with.
// Set A is built without it, so access to the file tells which set is in force.
const std::string kMarker = "KORVALIS-PIVEX-SESSION-MARKER-01";
const std::string kCur = "{11111111-2222-3333-4444-555555555555}";
const std::string kHub = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
const std::string kSession = "/run/session.txt";

// Asks the running device through its control tool on each call, so it can be polled inside
// WaitUntil.
std::string DeviceStateNow() { return testkit::Run({ProgramPath("koregctl"), "state"}).out; }

// Everything the callback library logged (one file per process).
std::string PivexLog() {
  // Directory iteration has no fixed order and earlier sessions of the same test are included, so
  // callers may only search for text or count it, not rely on the order of lines from different
  // processes.
  std::string all;
  for (const auto& e : fs::directory_iterator("/run"))
    if (e.path().filename().string().rfind("pivex", 0) == 0 && e.path().extension() == ".log")
      all += ReadFile(e.path());
  return all;
}

// The search resumes one character after each hit, so overlapping occurrences count too. An empty
// search text would match at each position.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class PivexSession : public ::testing::Test {
 protected:
  // Leaves the store on set A, with set B built but not installed, which is the starting point of
  // the tests. The skips come first, so nothing is prepared when the signer or a delta tool cannot
  // be had.
  void SetUp() override {
    if (DefsSignerDir().empty()) GTEST_SKIP() << "this build embeds given anchors: no throw-away signer";
    for (const char* tool : {"xdelta3", "bsdiff"})
      if (testkit::Run({"sh", "-c", std::string("command -v ") + tool}).status != 0) GTEST_SKIP() << tool << " is missing";
    PrepareProduct(&config_);
    // A failed ASSERT inside a helper returns only from that helper, so the fixture has to stop
    // here itself.
    if (HasFatalFailure()) return;
    WriteFile("/etc/Korvalis.conf", "[Korvalis Shared]\nBaseDir=/opt/Korvalis\n");
    // The file name starts with "pivex" and ends in ".log" because PivexLog() selects by exactly
    // that, and debug level is set so that the messages the tests count are written.
    WriteFile("/etc/korvalis/pivex.logging.conf",
              "logger.enabled=true\nlogger.level=debug\nlogger.sink=file\nlogger.sink.file.filePath=/run/pivex.log\n");
    // The callback, the libraries it loads and the update engine: the
    // product as its packages install it.
    std::string installError;
    ASSERT_TRUE(InstallProduct(&installError)) << installError;
    dateA_ = DateMonthsAgo(1, 1);
    dateB_ = DateMonthsAgo(1, 2);
    WriteFile("/run/marker.list", "200 Pivex.Session.Marker 1 - " + Hex(kMarker) + "\n");
    RunResult made = MakeSignedDefs("/run/A", dateA_, 1);
    ASSERT_EQ(made.status, 0) << made.err;
    made = MakeSignedDefs("/run/B", dateB_, 1, {"--list", "/run/marker.list"});
    ASSERT_EQ(made.status, 0) << made.err;
    // The exact output is compared, so a run that finds nothing new to install fails the setup
    // instead of leaving the store without A.
    RunResult installed = testkit::Run({ProgramPath("dutool"), "install", "-a", "/run/A"});
    ASSERT_EQ(installed.out, "DU_S_NEW_DEFS_INSTALLED\n") << installed.err;
  }

  std::string MicroVersion() const { return "MicroDefsB." + MonthAbbrev(dateA_); }
  // The extra text is appended as it stands and must bring its own leading comma, as in
  // ",ConfigFilePath=...".
  std::string Metadata(const std::string& extra = "") const {
    return "ContentType=virusdefs,CurMoniker=" + kCur + ",HubMoniker=" + kHub + ",DefsPlatform=6" + extra;
  }

  // Runs tfxsim on the session lines.
  static RunResult Sim(const std::string& lines) {
    // Each call overwrites the session file and starts a new tfxsim process. Members of the
    // callback object therefore do not survive from one call to the next; only what was stored
    // outside the process does.
    WriteFile(kSession, lines);
    return testkit::Run({ProgramPath("tfxsim"), kSession}, "", std::chrono::seconds(120));
  }

  // Uses ASSERT, so a caller must look at HasFatalFailure() afterwards. The device daemon has to
  // be listening on its control socket before wardend is started, and the final read shows that
  // marker.txt is allowed under set A; without it the later denial would prove nothing.
  void StartWardendOnA() {
    MakeDirs(kDir, 0755);
    WriteFile(kDir + "/marker.txt", kMarker + "\n");
    device_ = Process({ProgramPath("koregd"), "-F", "--", "--watch", kDir});
    ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("Korvalis-koregctl"); })) << device_.Output();
    wardend_ = Process({ProgramPath("wardend"), "-F", "/debug=logging", "english"}, {"KOR_TIME_SCALE=20"});
    ASSERT_TRUE(WaitUntil(
        [] { return producttest::WardendServes(DeviceStateNow()); },
        std::chrono::seconds(60)))
        << DeviceStateNow() << wardend_.Output();
    ASSERT_TRUE(WaitUntil([&] { return PatternName() == dateA_ + ".001"; }, std::chrono::seconds(30)));
    ASSERT_EQ(testkit::Run({"cat", kDir + "/marker.txt"}).status, 0);
  }

  // The qualified name is needed: an unqualified call would find this member first and recurse.
  void AnnounceNewPatternFile() { EXPECT_TRUE(producttest::AnnounceNewPatternFile()); }

  std::string dateA_, dateB_;
  // Members are destroyed in reverse order, so wardend_ goes before device_, and config_ goes
  // last.
  Process config_, device_, wardend_;
};

// Follows one update from end to end: build the package, run the session, compare the store, then
// check that the running daemon takes up B and enforces it.
TEST_F(PivexSession, MicroDefinitionsLeaveWardendOnTheNextSet) {
  StartWardendOnA();
  if (HasFatalFailure()) return;
  // Set A is the old side and set B the new one; the package lands in /run/pkg, which the
  // session's hub line names.
  RunResult written = testkit::Run({ProgramPath("mdwrite"), "--engine", "mixed", "--hub", "/run/A", "/run/B", "/run/pkg"});
  ASSERT_EQ(written.status, 0) << written.err;
  const std::string seqA = DefsSequence(dateA_), seqB = DefsSequence(dateB_);
  // Both monikers are announced at A's number, while the package carries B's number under the hub
  // moniker alone. No events line is given, so tfxsim runs its default sequence.
  RunResult r = Sim("component=" + kHub + "\nversion=" + MicroVersion() + "\nmetadata=" + Metadata() +
                    "\ninput=" + kCur + " " + seqA + "\ninput=" + kHub + " " + seqA + "\npackage=" + kHub + " " +
                    seqB + "\nfile=20240102030405.zip\nhub=/run/pkg\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // ComponentSync reports A for both monikers and the hub's version.
  EXPECT_THAT(r.out, HasSubstr("ComponentSync 0x00010000\noutput " + kCur + " CurDefs " + seqA + "\noutput " + kHub +
                               " HubDefs " + seqA + "\noutput " + kHub + " CurDefs " + seqA + "\ncomponent " + kHub +
                               " " + MicroVersion() + "\n"));
  EXPECT_THAT(r.out, HasSubstr("PrePackage 0x00010000\nVIRUSDEFSHUBDELTADIR=" + kDefs + "/"));
  EXPECT_THAT(r.out, HasSubstr("\nVIRUSDEFSCURDELTADIR=" + kDefs + "/"));
  // Both PostPackage events report B; the package is applied once.
  const std::string posted = "PostPackage 0x00011003\noutput " + kCur + " CurDefs " + seqB + "\noutput " + kHub +
                             " HubDefs " + seqB + "\noutput " + kHub + " CurDefs " + seqB + "\ncomponent " + kHub +
                             " " + MicroVersion() + "\n";
  // The same block is expected twice because the second PostPackage must repeat the first one's
  // result and outputs. The log counts below then show that the second answer came from the cache
  // and not from applying again.
  EXPECT_EQ(Count(r.out, posted), 2u) << r.out;
  const std::string log = PivexLog();
  EXPECT_EQ(Count(log, "Cache the result for the next PostPackage"), 1u);
  EXPECT_EQ(Count(log, "Use the cached result from the first PostPackage"), 1u);
  EXPECT_THAT(r.out, HasSubstr("objects 0\nunlocks 1\nlibversion 2.10.1.3\ndulibversion 4.21.1.5\n"));
  EXPECT_EQ(StoreCurDefs(kDefs), dateB_ + ".001");
  // The set rebuilt from deltas must equal the signed set B in each file, as diff ends with 0 only
  // when it finds no difference.
  EXPECT_EQ(testkit::Run({"diff", "-r", kDefs + "/" + dateB_ + ".001", "/run/B"}).status, 0);

  AnnounceNewPatternFile();
  // Installing into the store and loading by the daemon are separate steps, so the test announces
  // the new pattern and then polls until the daemon names B.
  EXPECT_TRUE(WaitUntil([&] { return PatternName() == dateB_ + ".001"; }, std::chrono::seconds(30)))
      << PatternName() << "\n" << wardend_.Output();
  // The same read succeeded in StartWardendOnA(), so the refusal comes from the change of set. The
  // error text is the one for EPERM.
  RunResult denied = testkit::Run({"cat", kDir + "/marker.txt"});
  EXPECT_EQ(denied.status, 1);
  EXPECT_THAT(denied.err, HasSubstr("Operation not permitted"));
}

TEST_F(PivexSession, ABrokenPackageAsksForFullDefinitions) {
  RunResult written = testkit::Run({ProgramPath("mdwrite"), "--engine", "xdelta", "--hub", "/run/A", "/run/B", "/run/pkg"});
  ASSERT_EQ(written.status, 0) << written.err;
  std::string bytes = ReadFile("/run/pkg/virscan1.xd");
  // Flips one bit near the end of the delta and keeps the file's length, so the damage has to be
  // found from the content.
  bytes[bytes.size() - 3] ^= 0x01;
  WriteFile("/run/pkg/virscan1.xd", bytes);
  // Ends before any events line, so each run below can append its own list of events.
  const std::string session = "component=" + kHub + "\nversion=" + MicroVersion() + "\nmetadata=" + Metadata() +
                              "\npackage=" + kHub + " " + DefsSequence(dateB_) + "\nhub=/run/pkg\n";
  // A second PrePackage only answers; a third PostPackage applies again.
  RunResult r = Sim(session + "events=sync pre pre copy post post post\n");
  EXPECT_THAT(PivexLog(), HasSubstr("PrePackage(), m_bDownloaded is true, return S_OK"));
  EXPECT_EQ(Count(r.out, "PrePackage 0x00010000\n"), 2u) << r.out;
  EXPECT_EQ(Count(r.out, "PostPackage 0x80012000\n"), 3u) << r.out;
  // The first post fails and caches its result, the second uses up that cache, and the third
  // applies and caches again: two stores and one use for three events.
  EXPECT_EQ(Count(PivexLog(), "Cache the result for the next PostPackage"), 2u);
  EXPECT_EQ(Count(PivexLog(), "Use the cached result from the first PostPackage"), 1u);
  // A number of 1 is SEQUENCE_ERROR_VALUE. It stands in for all three entries, together with the
  // version "MicroDefsB.Error", in place of a real sequence number.
  EXPECT_THAT(r.out, HasSubstr("PostPackage 0x80012000\noutput " + kCur + " CurDefs 1\noutput " + kHub +
                               " HubDefs 1\noutput " + kHub + " CurDefs 1\ncomponent " + kHub +
                               " MicroDefsB.Error\n"))
      << r.out << r.err;
  EXPECT_THAT(PivexLog(), HasSubstr("Failed to apply patch."));
  // A failed patch must leave the store on A, and no directory for B may remain.
  EXPECT_EQ(StoreCurDefs(kDefs), dateA_ + ".001");
  EXPECT_FALSE(fs::exists(kDefs + "/" + dateB_ + ".001"));
  // The next session is told the last update failed.
  r = Sim(session + "events=sync\n");
  EXPECT_THAT(r.out, HasSubstr("ComponentSync 0x00010000\noutput " + kCur + " CurDefs 1\n")) << r.out << r.err;
}

TEST_F(PivexSession, FullDefinitionsAndNotificationEdges) {
  const std::string dateC = DateMonthsAgo(1, 3);
  RunResult made = MakeSignedDefs("/run/C", dateC, 1);
  ASSERT_EQ(made.status, 0) << made.err;
  // With no CurMoniker or HubMoniker in the metadata the component is handled as full definitions,
  // and its entries are named FullDefs.
  const std::string full = "component=" + kCur + "\nversion=FullDefs.1\nmetadata=ContentType=virusdefs,DefsPlatform=6\n";
  RunResult r = Sim(full + "package=" + kCur + " " + DefsSequence(dateC) + "\nfull=/run/C\n");
  EXPECT_THAT(r.out, HasSubstr("PostPackage 0x00011003\n")) << r.out << r.err;
  EXPECT_EQ(StoreCurDefs(kDefs), dateC + ".001");
  r = Sim(full + "events=sync\n");
  EXPECT_THAT(r.out, HasSubstr("ComponentSync 0x00010000\noutput " + kCur + " FullDefs " + DefsSequence(dateC) +
                               "\n"))
      << r.out;

  // C with a flipped byte: bad definitions, full definitions asked for.
  fs::remove_all("/run/C");
  made = MakeSignedDefs("/run/C", DateMonthsAgo(1, 4), 1);
  ASSERT_EQ(made.status, 0) << made.err;
  {
    // The byte is overwritten after signing, so the signature file is intact but the data file no
    // longer fits its digest.
    std::fstream f("/run/C/virscan1.dat", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(40);
    f.put('\x7f');
  }
  r = Sim(full + "full=/run/C\n");
  // The code differs from the 0x80012000 of a patch that cannot be applied: here the set was
  // delivered whole but its content was refused.
  EXPECT_THAT(r.out, HasSubstr("PostPackage 0x80012002\noutput " + kCur + " FullDefs 1\n")) << r.out << r.err;
  EXPECT_EQ(StoreCurDefs(kDefs), dateC + ".001");

  // PostPackage without PrePackage.
  r = Sim(full + "events=post\n");
  // Only the first output line is compared; what follows it is left open.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "PostPackage 0x00011002\n") << r.out << r.err;
  // No metadata object: refused before any handler, no output.
  r = Sim(full + "nometadata=1\nevents=sync\n");
  // Cutting at "objects" keeps all that comes before the closing counters, so equality also proves
  // that no output line was written.
  EXPECT_EQ(r.out.substr(0, r.out.find("objects")), "ComponentSync 0x80010203\n") << r.out << r.err;
  // A CurDefs component of micro-definitions: one entry, no component.
  r = Sim("component=" + kCur + "\nversion=" + MicroVersion() + "\nmetadata=" + Metadata() + "\nevents=sync\n");
  EXPECT_EQ(r.out.substr(0, r.out.find("objects")),
            "ComponentSync 0x00010000\noutput " + kCur + " CurDefs " + DefsSequence(dateC) + "\n")
      << r.out << r.err;
  // A hub moniker that differs only in case does not make a HubDefs
  // component; an unknown event number is answered with success.
  std::string lowerHub = kHub;
  // The cast to unsigned char is required because tolower is undefined for negative char values.
  for (char& c : lowerHub) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  r = Sim("component=" + kHub + "\nversion=" + MicroVersion() + "\nmetadata=ContentType=virusdefs,HubMoniker=" +
          lowerHub + "\nevents=sync 7\n");
  EXPECT_EQ(r.out.substr(0, r.out.find("objects")),
            "ComponentSync 0x00010000\noutput " + kHub + " CurDefs " + DefsSequence(dateC) + "\nEvent 0x00010000\n")
      << r.out << r.err;
  // A configuration file outside the trusted places is not used.
  r = Sim("component=" + kCur + "\nversion=" + MicroVersion() + "\nmetadata=" +
          Metadata(",ConfigFilePath=../../tmp/x.conf") + "\nevents=sync\n");
  // A refused configuration path does not fail the notification; the session still reports success
  // and the refusal appears only in the log.
  EXPECT_THAT(r.out, HasSubstr("ComponentSync 0x00010000\n"));
  EXPECT_THAT(PivexLog(), HasSubstr("Configuration file ../../tmp/x.conf is not used"));
  EXPECT_THAT(r.out, HasSubstr("objects 0\nunlocks 1\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("component ")));
}

}  // namespace
