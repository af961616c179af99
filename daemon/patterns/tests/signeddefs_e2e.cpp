// wardend on signed definition sets, as an administrator sees it: a set
// dropped into the store's incoming directory becomes active on
// NewPatternFile only when it is authentic, a tampered set is refused while
// the old one keeps protecting, a set that fails its check sends the store
// back to the last good set, and the definitions events reach the daily log.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "daemon/core/tests/producttest.h"
#include "testkit/defsets.h"
#include "testkit/process.h"

using namespace testkit;
using ::testing::HasSubstr;

namespace signeddefs_e2e {
namespace {

using namespace producttest;
namespace fs = std::filesystem;

const std::string kDir = "/opt/protected";
const std::string kIncoming = kDefs + "/incoming";
// Beside the store, on its file system.
const std::string kStaging = kDefs + "/../staging";
const std::string kMarker = "KORVALIS-SIGNED-SETS-MARKER-0001";
const std::string kCallbackLog = "/run/defcallback.log";
// Detected only by the refused sets.
const std::string kOnlyC = "KORVALIS-SIGNED-SETS-ONLY-C-0001";

std::string SignedDeviceState() { return Run({ProgramPath("koregctl"), "state"}).out; }
RunResult Cat(const std::string& name) { return Run({"cat", kDir + "/" + name}); }
RunResult Dutool(std::vector<std::string> args) {
  args.insert(args.begin(), {ProgramPath("dutool"), "-c", "/etc/korvalis/defutils.conf"});
  return Run(args);
}

std::string CurDefs() {
  std::ifstream in(kDefs + "/definfo.dat");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("CurDefs=", 0) == 0) return line.substr(8);
  return "";
}

std::string RegText(const char* name) {
  HKEY main = 0;
  char text[256] = "";
  if (RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV", &main) == 0) {
    GetRegStringUtf8(main, name, text, sizeof text, "");
    RegCloseKey(main);
  }
  return text;
}

class SignedSets : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DefsSignerDir().empty()) GTEST_SKIP() << "this build embeds given anchors: no throw-away signer";
    PrepareProduct(&config_);
    if (HasFatalFailure()) return;
    // A: the EICAR set wardend starts on.
    MakeSet(kDefs + "/20240130.001", "20240130", 1);
    WriteFile(kDefs + "/definfo.dat", "[DefDates]\nCurDefs=20240130.001\n", 0660);
    MakeDirs(kDir, 0755);
    WriteFile(kDir + "/marker.txt", kMarker + "\n");
    WriteFile(kDir + "/eicar.com", kEicar);
    WriteFile("/run/marker.list", "200 Signed.Sets.Marker 1 - " + Hex(kMarker) + "\n");
  }

  static void MakeSet(const std::string& dir, const std::string& date, int revision,
                      const std::vector<std::string>& options = {}) {
    RunResult made = MakeSignedDefs(dir, date, revision, options);
    ASSERT_EQ(made.status, 0) << made.err;
  }

  // Writes a set aside, then moves it into incoming as one step under the
  // incoming lock: wardend's timer looks into incoming on its own and must
  // never judge a set still being written or not yet changed by the test.
  static void DropIntoIncoming(const std::string& staged) {
    MakeDirs(kIncoming, 0755);
    const std::string lock = kIncoming + "/inlock.dat";
    ASSERT_TRUE(WaitUntil([&] {
      int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      close(fd);
      return true;
    }));
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(staged))
      fs::rename(entry.path(), kIncoming + "/" + entry.path().filename().string(), error);
    fs::remove_all(staged);
    unlink(lock.c_str());
    ASSERT_FALSE(error) << error.message();
  }

  // A signed set for incoming, written aside first.
  static void DropSet(const std::string& date, const std::vector<std::string>& options = {}) {
    MakeSet(kStaging, date, 1, options);
    DropIntoIncoming(kStaging);
  }

  void Start() {
    device_ = Process({ProgramPath("koregd"), "-F", "--", "--watch", kDir});
    ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("Korvalis-koregctl"); })) << device_.Output();
    wardend_ = Process({ProgramPath("wardend"), "-F", "/debug=logging", "english"}, {"KOR_TIME_SCALE=20"});
    ASSERT_TRUE(WaitUntil(
        [] {
          std::string s = SignedDeviceState();
          return s.find("mode: 1\n") != std::string::npos && s.find("waiting readers: 10\n") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << SignedDeviceState() << wardend_.Output();
    ASSERT_TRUE(WaitUntil([] { return RegText("CurrentPatternName") == "20240130.001"; }, std::chrono::seconds(30)));
    // The set's name is recorded just before the engine counts as loaded;
    // an open in between is let through unscanned.
    ASSERT_TRUE(WaitUntil([] { return Cat("eicar.com").status != 0; }, std::chrono::seconds(30)));
    // Opened and cached clean under A.
    ASSERT_EQ(Cat("marker.txt").status, 0);
  }

  // Sets NewPatternFile and waits until wardend has taken it and the
  // incoming directory is empty again.
  void NewPatternFile() { ASSERT_TRUE(producttest::AnnounceNewPatternFile()); }

  void WaitForPattern(const std::string& name) {
    EXPECT_TRUE(WaitUntil([&] { return RegText("CurrentPatternName") == name; }, std::chrono::seconds(30)))
        << RegText("CurrentPatternName") << "\n" << wardend_.Output();
  }

  Process config_, device_, wardend_;
};

TEST_F(SignedSets, OnlyAuthenticSetsBecomeActiveAndTheStoreRevertsToTheLastGoodOne) {
  Start();
  if (HasFatalFailure()) return;
  const std::string triggerPath = kDefs + "/newdefs-trigger/trigger.dat";

  // B: A plus a signature for marker.txt, dropped into incoming.
  DropSet("20240131", {"--list", "/run/marker.list"});
  NewPatternFile();
  WaitForPattern("20240131.001");
  EXPECT_EQ(CurDefs(), "20240131.001");
  EXPECT_TRUE(fs::exists(triggerPath));
  RunResult denied = Cat("marker.txt");
  EXPECT_EQ(denied.status, 1);
  EXPECT_THAT(denied.err, HasSubstr("Operation not permitted"));
  EXPECT_TRUE(WaitUntil([] { return !fs::exists(kDefs + "/20240130.001"); })) << "A is removed once unused";
  EXPECT_THAT(DailyLog(), HasSubstr("New virus definition file loaded"));

  // C, which alone detects onlyc.txt, refused three ways: a byte of its
  // definitions flipped after signing, signed under another root, its
  // callback module changed after signing. B stays and keeps protecting.
  WriteFile(kDir + "/onlyc.txt", kOnlyC + "\n");
  WriteFile("/run/c.list", "200 Signed.Sets.Marker 1 - " + Hex(kMarker) + "\n201 Only.C 1 - " + Hex(kOnlyC) + "\n");
  RunResult other = testkit::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "/run/other.key",
                         "-out", "/run/other.pem", "-days", "30", "-subj", "/CN=Other Root"});
  ASSERT_EQ(other.status, 0) << other.err;
  const std::string module = KOR_BIN_DIR "/../lib/defs_testcallback.so";
  struct Refused {
    const char* what;
    std::vector<std::string> options;
    std::string changed;  // a file of the set changed after signing
  };
  for (const Refused& c :
       {Refused{"flipped byte", {}, "virscan1.dat"},
        Refused{"another root", {"--sign", "/run/other.pem", "/run/other.key"}, ""},
        Refused{"module changed", {"--callback", module, "TestUpdate"}, "defs_testcallback.so"}}) {
    std::vector<std::string> options = {"--list", "/run/c.list"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    RunResult made = testkit::Run([&] {
      std::vector<std::string> argv = {ProgramPath("mkdefs"), "--eicar", "--date", "20240201"};
      argv.insert(argv.end(), options.begin(), options.end());
      argv.push_back(kStaging);
      return argv;
    }());
    ASSERT_EQ(made.status, 0) << made.err;
    if (!c.changed.empty()) {
      std::fstream f(kStaging + "/" + c.changed, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(40);
      f.put('\x7f');
    }
    DropIntoIncoming(kStaging);
    NewPatternFile();
    EXPECT_TRUE(WaitUntil([] { return !fs::exists(kIncoming + "/virscan1.dat"); })) << c.what;
    EXPECT_FALSE(fs::exists(kDefs + "/20240201.001")) << c.what;
    EXPECT_EQ(CurDefs(), "20240131.001") << c.what;
    EXPECT_EQ(RegText("CurrentPatternName"), "20240131.001") << c.what;
    EXPECT_EQ(Cat("marker.txt").status, 1) << c.what;
    EXPECT_EQ(Cat("onlyc.txt").status, 0) << c.what;
    EXPECT_FALSE(fs::exists(kCallbackLog)) << c.what;
  }

  // An intact signed set with a callback: its module runs once, in wardend,
  // with the set directory and "virusdefs".
  DropSet("20240202",
          {"--list", "/run/marker.list", "--callback", KOR_BIN_DIR "/../lib/defs_testcallback.so", "TestUpdate"});
  NewPatternFile();
  WaitForPattern("20240202.001");
  std::string calls = ReadFile(kCallbackLog);
  EXPECT_EQ(calls, std::to_string(wardend_.pid()) + "|" + kDefs + "/20240202.001|1|virusdefs|0\n");

  // D: unsigned, made current by an unchecked update; wardend finds it not
  // authentic, the store returns to the last good set, D goes. (Its timer
  // may get there before NewPatternFile does.)
  RunResult made = testkit::Run({ProgramPath("mkdefs"), "--eicar", "--unsigned", "--date", "20240203", kStaging});
  ASSERT_EQ(made.status, 0) << made.err;
  RunResult installed = Dutool({"install", kStaging});
  fs::remove_all(kStaging);
  ASSERT_EQ(installed.out, "DU_S_NEW_DEFS_INSTALLED\n") << installed.err;
  NewPatternFile();
  EXPECT_TRUE(WaitUntil([] { return CurDefs() == "20240202.001" && !fs::exists(kDefs + "/20240203.001"); }))
      << CurDefs();
  EXPECT_EQ(RegText("CurrentPatternName"), "20240202.001");
  EXPECT_EQ(Cat("marker.txt").status, 1);
  EXPECT_NE(Cat("eicar.com").status, 0);
}

TEST_F(SignedSets, RevertingTheStoreLoadsTheEarlierSet) {
  Start();
  if (HasFatalFailure()) return;
  ASSERT_EQ(Dutool({"register", "APP2"}).status, 0);
  DropSet("20240131", {"--list", "/run/marker.list"});
  NewPatternFile();
  WaitForPattern("20240131.001");
  EXPECT_EQ(Cat("marker.txt").status, 1);
  EXPECT_TRUE(fs::exists(kDefs + "/20240130.001")) << "APP2 still uses A";

  RunResult reverted = Dutool({"revert", "-a"});
  EXPECT_EQ(reverted.out, "DU_S_OK\n") << reverted.err;
  NewPatternFile();
  WaitForPattern("20240130.001");
  EXPECT_THAT(DailyLog(), HasSubstr("Previous virus definition file loaded"));
  EXPECT_TRUE(WaitUntil([] { return Cat("marker.txt").status == 0; }));
}

}  // namespace
}  // namespace signeddefs_e2e
