// Sets dropped into the store's incoming directory, integrated by dutool's
// lookups: only authentic sets become the newest set (checked again once
// copied), refused sets are emptied out of incoming, a failed copy keeps
// them, the store returns to the last good set, and a set's update callbacks
// run only for a set whose signatures checked out.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "testkit/defsets.h"
#include "testkit/process.h"

namespace install_e2e {
namespace {

namespace fs = std::filesystem;

const std::string kInstallDefs = "/opt/Korvalis/virusdefs";
const std::string kInstallIncoming = kInstallDefs + "/incoming";
const std::string kLog = "/var/log/korvalis/defutils.log";
const std::string kInstallCallbackLog = "/run/defcallback.log";

class Incoming : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testkit::DefsSignerDir().empty()) GTEST_SKIP() << "this build embeds given anchors: no throw-away signer";
    if (testkit::Run({"getent", "group", "avdefs"}).status != 0) {
      ASSERT_EQ(testkit::Run({"groupadd", "-r", "avdefs"}).status, 0);
    }
    testkit::WriteFile("/etc/Korvalis.conf", "[Korvalis Shared]\nBaseDir=/opt/Korvalis\n");
    testkit::WriteFile("/etc/korv-defutils.conf",
                       "[defutillog]\ndefutillog_name=defutils.log\ndefutillog_dir=/var/log/korvalis\n");
    testkit::MakeDirs(kInstallDefs, 0770);
    testkit::MakeDirs("/var/log/korvalis", 0755);
    testkit::WriteFile(kLog, "");
    // A, the first set, used by APP.
    Make(kInstallDefs + "/20240101.001", "20240101", 1);
    testkit::WriteFile(kInstallDefs + "/definfo.dat", "[DefDates]\nCurDefs=20240101.001\n");
    ASSERT_EQ(Dutool({"register", "APP"}).status, 0);
  }

  static void Make(const std::string& dir, const std::string& date, int revision,
                   const std::vector<std::string>& options = {}) {
    testkit::RunResult made = testkit::MakeSignedDefs(dir, date, revision, options);
    ASSERT_EQ(made.status, 0) << made.err;
  }
  // mkdefs writes the set straight into incoming (options after the signer's).
  static void Drop(const std::string& date, int revision, const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {testkit::ProgramPath("mkdefs"), "--eicar", "--date", date, "--revision",
                                     std::to_string(revision)};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(kInstallIncoming);
    testkit::RunResult made = testkit::Run(argv);
    ASSERT_EQ(made.status, 0) << made.err;
  }
  static testkit::RunResult Dutool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testkit::ProgramPath("dutool")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::Run(argv);
  }
  static std::string CurDefs() {
    std::ifstream in(kInstallDefs + "/definfo.dat");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("CurDefs=", 0) == 0) return line.substr(8);
    return "";
  }
  // The names in incoming but the lock file, "" when none.
  static std::string IncomingFiles() {
    std::string names;
    if (!fs::exists(kInstallIncoming)) return names;
    for (const auto& entry : fs::directory_iterator(kInstallIncoming))
      if (entry.path().filename() != "inlock.dat") names += entry.path().filename().string() + " ";
    return names;
  }
  static bool IncomingHoldsFiles() { return !IncomingFiles().empty(); }
  static void FlipByte(const std::string& path, long offset) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(offset);
    char c = 0;
    f.get(c);
    f.seekp(offset);
    f.put(static_cast<char>(c ^ 0x01));
  }
  static std::vector<std::string> CallbackLines() {
    std::vector<std::string> lines;
    std::ifstream in(kInstallCallbackLog);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(Incoming, OnlyAuthenticSetsIntegrateAndTheStoreRevertsToTheLastGoodSet) {
  // B, signed: it gets its directory and becomes the newest set; the trigger
  // file is written; A stays because APP uses it.
  Drop("20240102", 1);
  testkit::RunResult newest = Dutool({"newest", "-a"});
  EXPECT_EQ(newest.out, kInstallDefs + "/20240102.001\nDU_S_OK\n") << newest.err;
  EXPECT_EQ(CurDefs(), "20240102.001");
  EXPECT_TRUE(fs::exists(kInstallDefs + "/newdefs-trigger/trigger.dat"));
  EXPECT_EQ(IncomingFiles(), "");
  EXPECT_TRUE(fs::exists(kInstallDefs + "/20240101.001/virscan1.dat"));

  // C refused three ways: a byte changed after signing, another root, no
  // signature at all. Incoming is emptied, B stays the newest set.
  testkit::RunResult other = testkit::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                           "/run/other.key", "-out", "/run/other.pem", "-days", "30", "-subj",
                                           "/CN=Other Root"});
  ASSERT_EQ(other.status, 0) << other.err;
  struct Refused {
    const char* what;
    std::vector<std::string> options;
    bool flip;
  };
  for (const Refused& c : {Refused{"flipped byte", {}, true},
                           Refused{"another root", {"--sign", "/run/other.pem", "/run/other.key"}, false},
                           Refused{"unsigned", {"--unsigned"}, false}}) {
    testkit::WriteFile(kLog, "");
    Drop("20240103", 1, c.options);
    if (c.flip) FlipByte(kInstallIncoming + "/virscan1.dat", 40);
    newest = Dutool({"newest", "-a"});
    EXPECT_EQ(newest.out, kInstallDefs + "/20240102.001\nDU_S_INCOMING_AUTH_FAILED\n") << c.what;
    EXPECT_EQ(CurDefs(), "20240102.001") << c.what;
    EXPECT_FALSE(fs::exists(kInstallDefs + "/20240103.001")) << c.what;
    EXPECT_EQ(IncomingFiles(), "") << c.what;
    std::string log = testkit::ReadFile(kLog);
    EXPECT_NE(log.find("refused the definitions set in " + kInstallIncoming), std::string::npos) << c.what;
    if (c.flip) {
      EXPECT_NE(log.find(kInstallIncoming + "/virscan1.dat, ...): file not trusted"), std::string::npos);
    }
  }

  // D, unsigned, integrated by an unchecked lookup; the next checked lookup
  // finds it not authentic and returns to the newest authentic registered set.
  Drop("20240104", 1, {"--unsigned"});
  EXPECT_EQ(Dutool({"newest"}).out, kInstallDefs + "/20240104.001\nDU_S_OK\n");
  EXPECT_EQ(CurDefs(), "20240104.001");
  // Its definitions file gone, the unchecked lookup says the set is not whole.
  fs::rename(kInstallDefs + "/20240104.001/virscan1.dat", kInstallDefs + "/virscan1.dat.aside");
  testkit::RunResult broken = Dutool({"newest"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, kInstallDefs + "/20240104.001\nDU_E_VIRSCAN1_OPEN\n");
  EXPECT_NE(broken.err.find("20240104.001/virscan1.dat: "), std::string::npos) << broken.err;
  fs::rename(kInstallDefs + "/virscan1.dat.aside", kInstallDefs + "/20240104.001/virscan1.dat");
  newest = Dutool({"newest", "-a"});
  EXPECT_EQ(newest.out, kInstallDefs + "/20240101.001\nDU_S_AUTH_FAILED_USING_OLD\n");
  EXPECT_EQ(CurDefs(), "20240101.001");
  EXPECT_FALSE(fs::exists(kInstallDefs + "/20240104.001"));
}

TEST_F(Incoming, RevertReturnsToTheNewestAuthenticSetBeforeCurDefs) {
  Drop("20240102", 1);
  ASSERT_EQ(Dutool({"newest", "-a"}).status, 0);
  ASSERT_EQ(Dutool({"register", "APP2"}).status, 0);
  // Without -a nothing is judged.
  EXPECT_EQ(Dutool({"revert"}).status, 2);
  testkit::RunResult reverted = Dutool({"revert", "-a"});
  EXPECT_EQ(reverted.out, "DU_S_OK\n") << reverted.err;
  EXPECT_EQ(CurDefs(), "20240101.001");
  EXPECT_TRUE(fs::exists(kInstallDefs + "/20240102.001")) << "APP2 still uses it";
  // The only other set no longer checks out: nothing to return to.
  FlipByte(kInstallDefs + "/20240102.001/virscan1.dat", 40);
  reverted = Dutool({"revert", "-a"});
  EXPECT_EQ(reverted.status, 1);
  EXPECT_EQ(CurDefs(), "20240101.001");

  // B once more, newer than A: a checked set never overwrites a set in the
  // store (APP2's); it gets a directory of its own.
  Drop("20240102", 1);
  testkit::RunResult newest = Dutool({"newest", "-a"});
  EXPECT_EQ(newest.status, 0) << newest.out << newest.err;
  const std::string unique = CurDefs();
  EXPECT_TRUE(std::regex_match(unique, std::regex("20240102\\.001_[0-9a-f]+"))) << unique;
  EXPECT_TRUE(fs::exists(kInstallDefs + "/" + unique + "/defs.sig"));
  EXPECT_TRUE(fs::exists(kInstallDefs + "/20240102.001/virscan1.dat")) << "APP2 still uses it";
}

// Whoever may write into incoming could otherwise roll the store back: a
// set no newer (by date, then revision) than the newest set is refused by
// every lookup that looks into incoming, and the newest set stays whole.
TEST_F(Incoming, SetsNoNewerThanTheNewestAreRefusedOnEveryRoad) {
  Drop("20240110", 2);
  ASSERT_EQ(Dutool({"newest", "-a"}).out, kInstallDefs + "/20240110.002\nDU_S_OK\n");
  const std::string newest = kInstallDefs + "/20240110.002";
  const std::string newestFiles = testkit::Run({"sh", "-c", "cd " + newest + " && sha256sum *"}).out;
  const std::string newestText = "20240110.002 (2024-01-10 revision 2)";
  struct Set {
    const char* date;
    int revision;
    const char* text;
  };
  const Set sets[] = {{"20240110", 1, "20240110.001 (2024-01-10 revision 1)"},   // an earlier revision
                      {"20240109", 5, "20240109.005 (2024-01-09 revision 5)"},   // an earlier day
                      {"20240110", 2, "20240110.002 (2024-01-10 revision 2)"}};  // the newest set itself
  struct Road {
    const char* what;
    std::vector<std::string> args;
  };
  const Road roads[] = {{"lookup", {"newest"}},
                        {"checked lookup", {"newest", "-a"}},
                        {"registration", {"register", "APP2"}},
                        {"update's pre-step", {"install", "/run/newest"}}};
  fs::copy(newest, "/run/newest");
  for (const Road& road : roads) {
    for (const Set& set : sets) {
      const std::string what = std::string(road.what) + ", " + set.text;
      testkit::WriteFile(kLog, "");
      Drop(set.date, set.revision);
      testkit::RunResult r = Dutool(road.args);
      EXPECT_EQ(r.status, 0) << what << ": " << r.out << r.err;
      EXPECT_EQ(r.err, std::string("dutool: refused the definitions set ") + set.text +
                           " in the incoming directory: not newer than the newest set " + newestText + "\n")
          << what;
      EXPECT_EQ(CurDefs(), "20240110.002") << what;
      EXPECT_EQ(IncomingFiles(), "") << what;
      EXPECT_FALSE(fs::exists(kInstallDefs + "/20240109.005")) << what;
      EXPECT_FALSE(fs::exists(kInstallDefs + "/20240110.001")) << what;
      EXPECT_EQ(testkit::Run({"sh", "-c", "cd " + newest + " && sha256sum *"}).out, newestFiles) << what;
      EXPECT_NE(testkit::ReadFile(kLog).find(std::string("the set ") + set.text + " in " + kInstallIncoming +
                                             " is not newer than the newest set " + newestText),
                std::string::npos)
          << what;
    }
  }

  // A newer set still comes in through incoming.
  Drop("20240110", 3);
  EXPECT_EQ(Dutool({"newest", "-a"}).out, kInstallDefs + "/20240110.003\nDU_S_OK\n");
}

TEST_F(Incoming, AFailedCopyKeepsTheSetAndFollowsNoLink) {
  // The store on a full disk: a small file system of its own, incoming on
  // a larger one.
  ASSERT_EQ(mount("tmpfs", kInstallDefs.c_str(), "tmpfs", 0, "size=1m,mode=0770"), 0);
  testkit::MakeDirs(kInstallIncoming, 0770);
  ASSERT_EQ(mount("tmpfs", kInstallIncoming.c_str(), "tmpfs", 0, "size=8m,mode=0770"), 0);
  Make(kInstallDefs + "/20240101.001", "20240101", 1);
  testkit::WriteFile(kInstallDefs + "/definfo.dat", "[DefDates]\nCurDefs=20240101.001\n");
  testkit::MakeDirs("/etc/private", 0700);
  testkit::WriteFile("/etc/private/shadow", "root:secret\n", 0600);
  Drop("20240102", 1);
  testkit::WriteFile(kInstallIncoming + "/big.dat", std::string(2 << 20, 'x'));
  ASSERT_EQ(symlink("/etc/private/shadow", (kInstallIncoming + "/zz.dat").c_str()), 0);

  testkit::RunResult newest = Dutool({"newest", "-a"});
  EXPECT_EQ(newest.out, kInstallDefs + "/20240101.001\nDU_S_OK\n");
  EXPECT_EQ(CurDefs(), "20240101.001");
  EXPECT_FALSE(fs::exists(kInstallDefs + "/20240102.001"));
  EXPECT_TRUE(fs::exists(kInstallIncoming + "/virscan1.dat")) << "a failed copy keeps the set for the next attempt";
  EXPECT_NE(testkit::ReadFile(kLog).find("the files stay in " + kInstallIncoming), std::string::npos);

  // With room the set integrates; the link was neither followed, copied
  // nor removed, and what it names is unchanged.
  fs::remove(kInstallIncoming + "/big.dat");
  EXPECT_EQ(Dutool({"newest", "-a"}).out, kInstallDefs + "/20240102.001\nDU_S_OK\n");
  EXPECT_FALSE(fs::exists(kInstallDefs + "/20240102.001/zz.dat"));
  EXPECT_TRUE(fs::is_symlink(kInstallIncoming + "/zz.dat"));
  EXPECT_EQ(testkit::ReadFile("/etc/private/shadow"), "root:secret\n");
  struct stat st;
  ASSERT_EQ(stat("/etc/private/shadow", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Incoming, AnIncomingDirectoryThatIsALinkIsLeftAlone) {
  // A set elsewhere, and incoming replaced by a link to it.
  Make("/opt/elsewhere", "20240102", 1);
  fs::remove_all(kInstallIncoming);
  fs::create_directory_symlink("/opt/elsewhere", kInstallIncoming);
  EXPECT_EQ(Dutool({"newest", "-a"}).out, kInstallDefs + "/20240101.001\nDU_S_OK\n");
  EXPECT_EQ(CurDefs(), "20240101.001");
  EXPECT_TRUE(fs::exists("/opt/elsewhere/virscan1.dat"));
  EXPECT_FALSE(fs::exists("/opt/elsewhere/inlock.dat"));
  EXPECT_FALSE(fs::exists(kInstallDefs + "/20240102.001"));
}

TEST_F(Incoming, CallbacksRunOnlyForCheckedSetsFromPrivateCopies) {
  const std::string module = KOR_TEST_CALLBACK;
  auto withCallbacks = [&](std::vector<std::string> functions, std::vector<std::string> options = {}) {
    for (const std::string& f : functions) options.insert(options.end(), {"--callback", module, f});
    return options;
  };
  // A signed set: the copy runs once in dutool with the set directory, the
  // created flag and "virusdefs"; the private copy directory is left empty.
  Drop("20240102", 1, withCallbacks({"TestUpdate"}));
  EXPECT_EQ(Dutool({"newest", "-a"}).out, kInstallDefs + "/20240102.001\nDU_S_OK\n");
  std::vector<std::string> lines = CallbackLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("|" + kInstallDefs + "/20240102.001|1|virusdefs|0"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].substr(0, lines[0].find('|')), std::to_string(getpid()));
  struct stat st;
  ASSERT_EQ(stat("/opt/Korvalis/lib/defcallbacks", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty("/opt/Korvalis/lib/defcallbacks"));

  // A success kind goes on to the next entry; an abort stops the set, after
  // the entries before it ran.
  fs::remove(kInstallCallbackLog);
  Drop("20240103", 1, withCallbacks({"TestReboot", "TestUpdate"}));
  EXPECT_EQ(Dutool({"newest", "-a"}).out, kInstallDefs + "/20240103.001\nDU_S_OK\n");
  EXPECT_EQ(CallbackLines().size(), 2u);
  fs::remove(kInstallCallbackLog);
  Drop("20240104", 1, withCallbacks({"TestUpdate", "TestAbort", "TestUpdate"}));
  EXPECT_EQ(Dutool({"newest", "-a"}).out, kInstallDefs + "/20240103.001\nDU_S_OK\n");
  EXPECT_EQ(CallbackLines().size(), 2u);
  EXPECT_FALSE(fs::exists(kInstallDefs + "/20240104.001"));
  EXPECT_EQ(IncomingFiles(), "");

  // Set code never runs unchecked: not for an unsigned set integrated without
  // the check, not for a module changed after signing, checked or not.
  fs::remove(kInstallCallbackLog);
  struct Case {
    const char* what;
    std::vector<std::string> options;
    bool changeModule;
    std::vector<std::string> lookup;
    std::string out;
  };
  const std::string stays = kInstallDefs + "/20240103.001\n";
  for (const Case& c :
       {Case{"unsigned, unchecked lookup", {"--unsigned"}, false, {"newest"}, stays + "DU_S_OK\n"},
        Case{"module changed, unchecked lookup", {}, true, {"newest"}, stays + "DU_S_OK\n"},
        Case{"module changed, checked lookup", {}, true, {"newest", "-a"}, stays + "DU_S_INCOMING_AUTH_FAILED\n"}}) {
    Drop("20240105", 1, withCallbacks({"TestUpdate"}, c.options));
    if (c.changeModule) {
      std::ofstream(kInstallIncoming + "/defs_testcallback.so", std::ios::app | std::ios::binary) << "tail";
    }
    EXPECT_EQ(Dutool(c.lookup).out, c.out) << c.what;
    EXPECT_TRUE(CallbackLines().empty()) << c.what;
    EXPECT_EQ(CurDefs(), "20240103.001") << c.what;
    EXPECT_EQ(IncomingFiles(), "") << c.what;
  }
}

}  // namespace
}  // namespace install_e2e
