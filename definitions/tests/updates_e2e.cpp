// Update flows run by dutool: full sets installed through the pre- and
// post-steps, and micro-definition deltas applied through the patch library:
// the real libmendkit on packages that mdwrite makes from set A to set B, and
// test modules for the faults of the binding itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "definitions/defutils.h"
#include "testkit/defsets.h"
#include "testkit/process.h"

namespace updates_e2e {
namespace {

namespace fs = std::filesystem;

const std::string kDefs = "/opt/Korvalis/virusdefs";
const std::string kUtilsConf = "/etc/korv-defutils.conf";
const std::string kLog = "/var/log/korvalis/defutils.log";
const std::string kModuleLog = "/run/mendkit.log";

std::string Module(const std::string& kind) { return std::string(KOR_TEST_MENDKIT_DIR) + "/testmendkit_" + kind + ".so"; }

// The patch library and the libraries it loads, installed in the product
// library directory as the product has them.
const std::string kMendkit = "/opt/Korvalis/lib/libmendkit.so";
void InstallMendkit() {
  testkit::MakeDirs("/opt/Korvalis/lib", 0755);
  for (const char* lib : {"libfoundry.so", "libKorDltCl.so", "libmendkit.so"}) {
    const std::string to = std::string("/opt/Korvalis/lib/") + lib;
    fs::copy_file(std::string(KOR_TEST_MENDKIT_DIR) + "/" + lib, to, fs::copy_options::overwrite_existing);
    chmod(to.c_str(), 0755);
  }
}

// The date YYYYMM01 of the month `monthsAgo` months before now.
std::string MonthsAgo(int monthsAgo) {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  int months = (local.tm_year + 1900) * 12 + local.tm_mon - monthsAgo;
  char text[16];
  snprintf(text, sizeof text, "%04d%02d01", months / 12, months % 12 + 1);
  return text;
}

std::string MonthName(const std::string& date) {
  static const char* kNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return kNames[std::stoi(date.substr(4, 2)) - 1];
}

class Updates : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testkit::DefsSignerDir().empty()) GTEST_SKIP() << "this build embeds given anchors: no throw-away signer";
    if (testkit::Run({"getent", "group", "avdefs"}).status != 0) {
      ASSERT_EQ(testkit::Run({"groupadd", "-r", "avdefs"}).status, 0);
    }
    testkit::WriteFile("/etc/Korvalis.conf", "[Korvalis Shared]\nBaseDir=/opt/Korvalis\n");
    testkit::WriteFile(kUtilsConf, "[defutillog]\ndefutillog_name=defutils.log\ndefutillog_dir=/var/log/korvalis\n",
                       0600);
    testkit::MakeDirs("/var/log/korvalis", 0755);
    testkit::WriteFile(kLog, "");
  }

  static void Make(const std::string& dir, const std::string& date, int revision) {
    testkit::RunResult made = testkit::MakeSignedDefs(dir, date, revision);
    ASSERT_EQ(made.status, 0) << made.err;
  }
  static testkit::RunResult Dutool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testkit::ProgramPath("dutool")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::Run(argv, "", std::chrono::seconds(60), {"TEST_MENDKIT_LOG=" + kModuleLog});
  }
  static std::string CurDefs() {
    std::ifstream in(kDefs + "/definfo.dat");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("CurDefs=", 0) == 0) return line.substr(8);
    return "";
  }
  static std::string LastBinUpdate() {
    std::ifstream in(kUtilsConf);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("LastBinUpdate=", 0) == 0) return line.substr(14);
    return "";
  }
  // The store's entries, sorted ("tmp*" directories show up here).
  static std::string StoreEntries() {
    std::vector<std::string> names;
    if (fs::exists(kDefs))
      for (const auto& e : fs::directory_iterator(kDefs)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& n : names) text += n + " ";
    return text;
  }
  static bool TempDirsLeft() {
    if (!fs::exists(kDefs)) return false;
    for (const auto& e : fs::directory_iterator(kDefs))
      if (e.path().filename().string().rfind("tmp", 0) == 0) return true;
    return false;
  }
  static void FlipByte(const std::string& path, long offset) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(offset);
    char c = 0;
    f.get(c);
    f.seekp(offset);
    f.put(static_cast<char>(c ^ 0x01));
  }
  // A delta directory: the files of a newer signed set and, unless told
  // otherwise, a script.
  static void MakeDeltas(const std::string& dir, const std::string& date, const char* script) {
    Make(dir, date, 1);
    if (script != nullptr) testkit::WriteFile(dir + "/" + script, "");
  }
  // A patch package from set A (/run/A) to a newer signed set B (/run/B),
  // written by mdwrite: hub.scr and cur.scr, or cur.scr alone.
  static void MakePackage(const std::string& dir, const std::string& date, bool hub,
                          const std::string& engine = "korpatch") {
    if (!fs::exists("/run/B")) Make("/run/B", date, 1);
    std::vector<std::string> argv = {testkit::ProgramPath("mdwrite"), "--engine", engine};
    if (hub) argv.push_back("--hub");
    argv.insert(argv.end(), {"/run/A", "/run/B", dir});
    testkit::RunResult r = testkit::Run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // True when `dir` holds exactly the files of `expected`, byte for byte.
  static bool SameFiles(const std::string& dir, const std::string& expected) {
    return testkit::Run({"diff", "-r", dir, expected}).status == 0;
  }
};

TEST_F(Updates, InstallFillsTheStoreAndRefusesWhatItShould) {
  const std::string dateA = MonthsAgo(1);
  Make("/run/A", dateA, 1);
  testkit::RunResult r = Dutool({"install", "/run/A"});
  EXPECT_EQ(r.out, "DU_S_NEW_DEFS_INSTALLED\n") << r.err;
  const std::string setA = dateA + ".001";
  EXPECT_EQ(CurDefs(), setA);
  EXPECT_TRUE(fs::exists(kDefs + "/" + setA + "/virscan1.dat"));
  EXPECT_TRUE(fs::exists(kDefs + "/binhub/virscan1.dat"));
  EXPECT_TRUE(fs::exists(kDefs + "/binhub/catalog.dat"));
  EXPECT_TRUE(fs::exists(kDefs + "/newdefs-trigger/trigger.dat"));
  EXPECT_EQ(LastBinUpdate(), "1");
  EXPECT_FALSE(TempDirsLeft());
  // Recording the hub state leaves the configuration file's owner and mode.
  struct stat st;
  ASSERT_EQ(stat(kUtilsConf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_gid, 0u);

  // What installs nothing: a failure naming the reason, but for the set in
  // use itself (scripts install it again and again); the store as it was
  // and no temporary directory left.
  Make("/run/old", MonthsAgo(3), 1);
  testkit::MakeDirs("/run/empty", 0755);
  testkit::MakeDirs("/run/junk", 0755);
  testkit::WriteFile("/run/junk/readme.txt", "no definitions here\n");
  const std::string oldText = MonthsAgo(3) + ".001 (" + MonthsAgo(3).substr(0, 4) + "-" + MonthsAgo(3).substr(4, 2) +
                              "-01 revision 1)";
  const std::string aText = setA + " (" + dateA.substr(0, 4) + "-" + dateA.substr(4, 2) + "-01 revision 1)";
  struct NotInstalled {
    const char* src;
    int status;
    std::string out;
    std::string err;
  };
  const std::string noSet = ": holds no definitions set: neither catalog.dat nor virscan1.dat gives its date\n";
  for (const NotInstalled& c :
       {NotInstalled{"/run/A", 0, "DU_S_OK\n", ""},
        NotInstalled{"/run/old", 1, "DU_E_ALREADY_USING_NEWESTDEFS\n",
                     "dutool: /run/old: the set " + oldText + " is older than the newest set " + aText +
                         "; not installed\n"},
        NotInstalled{"/run/empty", 1, "DU_E_VIRSCAN1_OPEN\n", "dutool: /run/empty" + noSet},
        NotInstalled{"/run/junk", 1, "DU_E_VIRSCAN1_OPEN\n", "dutool: /run/junk" + noSet}}) {
    const std::string before = StoreEntries();
    r = Dutool({"install", c.src});
    EXPECT_EQ(r.status, c.status) << c.src;
    EXPECT_EQ(r.out, c.out) << c.src;
    EXPECT_EQ(r.err, c.err) << c.src;
    EXPECT_EQ(CurDefs(), setA) << c.src;
    EXPECT_EQ(StoreEntries(), before) << c.src;
  }

  // The update service's type while another process holds "tflock.dat".
  {
    CDefUtils holder;
    ASSERT_TRUE(holder.LockTidefetch());
    Make("/run/B", dateA.substr(0, 6) + "02", 1);
    r = Dutool({"install", "-t", "1", "/run/B"});
    EXPECT_EQ(r.out, "DU_E_TF_LOCK_FAILED\n") << r.err;
    EXPECT_FALSE(TempDirsLeft());
    holder.UnLockTidefetch();
  }

  // A tampered set with -a: refused, the store as it was.
  FlipByte("/run/B/virscan1.dat", 40);
  const std::string before = StoreEntries();
  r = Dutool({"install", "-a", "/run/B"});
  EXPECT_EQ(r.out, "DU_E_AUTH\n") << r.err;
  EXPECT_EQ(StoreEntries(), before);
  EXPECT_EQ(CurDefs(), setA);
}

TEST_F(Updates, AFailedFirstInstallRemovesTheStore) {
  Make("/run/A", MonthsAgo(1), 1);
  FlipByte("/run/A/virscan1.dat", 40);
  testkit::RunResult r = Dutool({"install", "-a", "/run/A"});
  EXPECT_EQ(r.out, "DU_E_AUTH\n") << r.err;
  EXPECT_FALSE(fs::exists(kDefs)) << StoreEntries();
}

class Micro : public Updates {
 protected:
  void InstallA(int monthsAgo) {
    dateA_ = MonthsAgo(monthsAgo);
    Make("/run/A", dateA_, 1);
    testkit::RunResult r = Dutool({"install", "/run/A"});
    ASSERT_EQ(r.out, "DU_S_NEW_DEFS_INSTALLED\n") << r.err;
  }
  std::string SetA() const { return dateA_ + ".001"; }
  std::string DateB() const { return dateA_.substr(0, 6) + "02"; }
  std::string dateA_;
};

TEST_F(Micro, HubDeltasMakeTheNextSetAndTheChannelNamesTheHubMonth) {
  InstallA(1);
  InstallMendkit();
  MakePackage("/run/deltas", DateB(), true);
  testkit::RunResult r = Dutool({"micro", "--library", "libmendkit.so", "--hub-deltas", "/run/deltas"});
  EXPECT_EQ(r.out, "version MicroDefsB." + MonthName(dateA_) + "\ndetail 0\nDU_S_NEW_DEFS_INSTALLED\n") << r.err;
  EXPECT_EQ(CurDefs(), DateB() + ".001");
  EXPECT_EQ(LastBinUpdate(), "1");
  EXPECT_FALSE(TempDirsLeft()) << StoreEntries();
  // hub.scr brought the hub to B; cur.scr built the new set from it.
  EXPECT_TRUE(SameFiles(kDefs + "/" + DateB() + ".001", "/run/B"));
  for (const auto& e : fs::directory_iterator("/run/B"))
    EXPECT_EQ(testkit::ReadFile(kDefs + "/binhub/" + e.path().filename().string()), testkit::ReadFile(e.path()));

  // The next pre-step names the hub's month; a library that is not there
  // changes nothing.
  r = Dutool({"micro", "--library", "/opt/Korvalis/lib/nothere.so", "--hub-deltas", "/run/deltas"});
  EXPECT_EQ(r.out, "version MicroDefsB." + MonthName(dateA_) + "\ndetail 0\nDU_E_MISSING_PATCH_DLL\n") << r.err;
  EXPECT_EQ(LastBinUpdate(), "1");
  EXPECT_FALSE(TempDirsLeft()) << StoreEntries();
}

TEST_F(Micro, TheBinaryHubVersion) {
  InstallA(2);
  CDefUtils utils;
  char channel[32] = "";
  bool ok = false;
  ASSERT_TRUE(utils.GetBinHubVersion(channel, sizeof channel, &ok, true));
  EXPECT_EQ(std::string(channel), "MicroDefsB." + MonthName(dateA_));
  EXPECT_TRUE(ok);
  // A hub file missing: not usable, recorded as failed.
  fs::remove(kDefs + "/binhub/virscan1.dat");
  ASSERT_TRUE(utils.GetBinHubVersion(channel, sizeof channel, &ok, true));
  EXPECT_STREQ(channel, "MicroDefsB.Error");
  EXPECT_FALSE(ok);
  EXPECT_EQ(LastBinUpdate(), "0");
  bool succeeded = true;
  EXPECT_TRUE(utils.GetMicroDefLastUpdateStatus(&succeeded));
  EXPECT_FALSE(succeeded);
}

TEST_F(Micro, AHubSetElevenMonthsOldIsOld) {
  InstallA(11);
  testkit::RunResult r = Dutool({"micro", "--library", "/opt/Korvalis/lib/nothere.so", "--hub-deltas", "/run"});
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "version MicroDefsB.Old") << r.err;
}

class DirectDeltas : public Micro, public ::testing::WithParamInterface<const char*> {};

TEST_P(DirectDeltas, PatchTheNewestSet) {
  InstallA(1);
  InstallMendkit();
  MakePackage("/run/deltas", DateB(), false, GetParam());
  testkit::RunResult r = Dutool({"micro", "-a", "--library", "libmendkit.so", "--direct-deltas", "/run/deltas"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("DU_S_NEW_DEFS_INSTALLED"), std::string::npos) << r.out;
  EXPECT_EQ(CurDefs(), DateB() + ".001");
  // The patched set is B, byte for byte; it checks out.
  EXPECT_TRUE(SameFiles(kDefs + "/" + DateB() + ".001", "/run/B"));
  bool trusted = false;
  CDefUtils utils;
  EXPECT_TRUE(utils.CheckDefsAuthenticity((kDefs + "/" + DateB() + ".001").c_str(), &trusted, 0) && trusted);
  EXPECT_FALSE(TempDirsLeft()) << StoreEntries();
}

INSTANTIATE_TEST_SUITE_P(Engines, DirectDeltas, ::testing::Values("korpatch", "xdelta", "bsdiff", "mixed"));

TEST_F(Micro, FailuresLeaveTheStoreAndTellTheNextPreStep) {
  InstallA(1);
  InstallMendkit();
  MakePackage("/run/deltas", DateB(), true);
  MakeDeltas("/run/noscript", DateB(), nullptr);
  // A library in a directory that others may write is never loaded.
  testkit::MakeDirs("/run/open", 0777);
  chmod("/run/open", 0777);
  fs::copy_file(kMendkit, "/run/open/libmendkit.so");
  struct Case {
    const char* what;
    std::string library;
    std::string deltas;
    std::vector<std::string> extra;
    std::string result;
    unsigned detail;
    std::string lastBin;  // after the call
    std::string moduleLog;
  };
  const std::vector<Case> cases = {
      {"missing library", "/opt/Korvalis/lib/libnomendkit.so", "/run/deltas", {}, "DU_E_MISSING_PATCH_DLL", 0, "1",
       ""},
      {"library others may write", "/run/open/libmendkit.so", "/run/deltas", {}, "DU_E_MISSING_PATCH_DLL", 0, "1",
       ""},
      {"no creator", Module("no_creator"), "/run/deltas", {}, "DU_E_GENERAL", 0, "1", ""},
      {"null creator", Module("null"), "/run/deltas", {}, "DU_E_APPLY_PATCH", 0, "0", "create33-null\n"},
      {"no script", kMendkit, "/run/noscript", {}, "DU_E_APPLY_PATCH", 57, "0", ""},
      // Stopped while hub.scr runs.
      {"aborted at 50 %", kMendkit, "/run/deltas", {"--abort-at", "50"}, "DU_E_APPLY_PATCH", 41, "0", ""},
  };
  for (const Case& c : cases) {
    // Each case starts from a good hub state.
    {
      std::ofstream conf(kUtilsConf, std::ios::app);
    }
    CDefUtils utils;
    ASSERT_TRUE(utils.SetMicroDefLastUpdateValue(true, false));
    fs::remove(kModuleLog);
    std::vector<std::string> args = {"micro", "--library", c.library};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("--hub-deltas");
    args.push_back(c.deltas);
    testkit::RunResult r = Dutool(args);
    EXPECT_EQ(r.out, "version MicroDefsB." + MonthName(dateA_) + "\ndetail " + std::to_string(c.detail) + "\n" +
                         c.result + "\n")
        << c.what << "\n"
        << r.err;
    EXPECT_EQ(LastBinUpdate(), c.lastBin) << c.what;
    EXPECT_EQ(CurDefs(), SetA()) << c.what;
    EXPECT_FALSE(fs::exists(kDefs + "/" + DateB() + ".001")) << c.what;
    EXPECT_FALSE(TempDirsLeft()) << c.what << ": " << StoreEntries();
    EXPECT_EQ(fs::exists(kModuleLog) ? testkit::ReadFile(kModuleLog) : "", c.moduleLog) << c.what;
    if (c.detail == 41) {
      // The last report reached 50 % and none came after it.
      size_t last = r.err.rfind("progress ");
      ASSERT_NE(last, std::string::npos) << r.err;
      EXPECT_GE(std::stoi(r.err.substr(last + 9)), 50) << r.err;
      EXPECT_LT(std::stoi(r.err.substr(last + 9)), 100) << r.err;
    }
    if (c.lastBin == "0") {
      // A failed patch makes the next pre-step ask for full definitions.
      testkit::RunResult next = Dutool({"micro", "--library", "/opt/Korvalis/lib/nothere.so", "--hub-deltas",
                                        "/run/deltas"});
      EXPECT_EQ(next.out.substr(0, next.out.find('\n')), "version MicroDefsB.Error") << c.what;
    }
  }
}

TEST_F(Micro, OnlyTheNewestCreatorIsCalled) {
  InstallA(1);
  MakeDeltas("/run/deltas", DateB(), "hub.scr");
  testkit::RunResult r = Dutool({"micro", "--library", Module("v31_base"), "--hub-deltas", "/run/deltas"});
  EXPECT_NE(r.out.find("DU_S_NEW_DEFS_INSTALLED"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(testkit::ReadFile(kModuleLog), "create31\napply4\nrelease\n");
}

}  // namespace
}  // namespace updates_e2e
