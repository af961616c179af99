// End-to-end tests of wardend: the real daemon against a real korcfgd
// seeded by korcfgpop, each case in its own sandbox.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/registry/reglocale.h"
#include "base/registry/regutil.h"
#include "daemon/core/fileops.h"
#include "daemon/core/startup.h"
#include "daemon/core/storagereg.h"
#include "daemon/core/utility.h"
#include "daemon/core/tests/producttest.h"
#include "testkit/process.h"
#include "testkit/sanitizers.h"

using namespace testkit;

namespace {

using producttest::DataFile;

const std::string kWorkDir = "/opt/Korvalis/work";
const std::string kDebugLog = kWorkDir + "/qvdebug.log";
const std::string kDebugBackup = kWorkDir + "/qvdebug.bak";
const std::string kPidFile = "/var/run/korvalis/wardend.pid";
constexpr char kMainKey[] = "\\Korvalis Bexguard\\AV";

// A DWORD under the product key, by a path "subkey\value"; `present` is
// cleared when the value is missing.
DWORD ProductDword(const std::string& path, bool* present = nullptr) {
  HKEY key = 0;
  if (present) *present = false;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kMainKey, 0, 0, &key) != ERROR_SUCCESS) return 0xFFFFFFFF;
  std::string subkey;
  std::string name = path;
  if (size_t cut = path.rfind('\\'); cut != std::string::npos) {
    subkey = path.substr(0, cut);
    name = path.substr(cut + 1);
  }
  HKEY target = key;
  DWORD value = 0xFFFFFFFF;
  if (subkey.empty() || RegOpenKeyEx(key, subkey.c_str(), 0, 0, &target) == ERROR_SUCCESS) {
    if (QueryRegDword(target, name.c_str(), &value) == ERROR_SUCCESS && present) *present = true;
    if (target != key) RegCloseKey(target);
  }
  RegCloseKey(key);
  return value;
}

bool SetProductValue(const std::string& subkey, const char* name, const char* text) {
  HKEY key = 0;
  std::string path = std::string(kMainKey) + (subkey.empty() ? "" : "\\" + subkey);
  if (RegCreateKey(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS) return false;
  LONG result = text ? RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                     static_cast<DWORD>(strlen(text) + 1))
                     : RegDeleteValue(key, name);
  RegCloseKey(key);
  return result == ERROR_SUCCESS;
}

bool SetProductDword(const std::string& subkey, const char* name, DWORD value) {
  HKEY key = 0;
  std::string path = std::string(kMainKey) + "\\" + subkey;
  if (RegCreateKey(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS) return false;
  LONG result = RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(key);
  return result == ERROR_SUCCESS;
}

bool KeyExists(const std::string& subkey) {
  HKEY key = 0;
  std::string path = std::string(kMainKey) + "\\" + subkey;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, 0, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Seconds since midnight of a debug line's time stamp "HH:MM:SS.uuuuuu|".
double StampOf(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  size_t start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  int h = 0, m = 0, s = 0, micro = 0;
  if (sscanf(log.c_str() + start, "%2d:%2d:%2d.%6d|", &h, &m, &s, &micro) != 4) return -1;
  return h * 3600.0 + m * 60.0 + s + micro / 1e6;
}

class Wardend : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs("/etc/korvalis/bex", 0700);
    RunResult seeded = testkit::Run({ProgramPath("korcfgpop"), DataFile("wardend.settings")});
    // 0 after loading a database, 1015 (247) after starting a new one.
    ASSERT_TRUE(seeded.status == 0 || seeded.status == 247) << seeded.out << seeded.err;
    config_ = Process({ProgramPath("korcfgd"), "-F"});
    ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("kor_config_ipc"); }, 20s)) << config_.Output();
    MakeDirs(kWorkDir, 0755);
    ASSERT_EQ(chdir(kWorkDir.c_str()), 0);
  }

  // wardend in the foreground in the work directory; waits shortened.
  Process Start(std::vector<std::string> arguments = {}, const std::string& scale = "20") {
    std::vector<std::string> argv = {ProgramPath("wardend"), "-F"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Process(argv, {"KOR_TIME_SCALE=" + scale});
  }

  // On-access scanning of every kind of open switched on, and the device
  // service watching /opt/protected.
  void StartDeviceWithOnAccess(Process* device) {
    for (const char* name : {"OnOff", "Reads", "Writes", "Execs", "DenyAccess"})
      ASSERT_TRUE(SetProductDword("Storages\\FileSystem\\RealTimeScan", name, 1)) << name;
    MakeDirs("/opt/protected", 0755);
    *device = Process({ProgramPath("koregd"), "-F", "--", "--watch", "/opt/protected"});
    ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("Korvalis-koregctl"); })) << device->Output();
  }

  static bool Running(const Process& p) {
    return p.Output().find("Running in foreground.  CTRL-c to shutdown wardend.") != std::string::npos;
  }

  static void StopAndExpectClean(Process& p) {
    ASSERT_TRUE(p.Signal(SIGTERM));
    EXPECT_EQ(p.Wait(60s), 0) << p.Output();
  }

  Process config_;
};

TEST_F(Wardend, PublishesStatusValuesAndStops) {
  // The command line's flags win over the registry's (which would switch
  // debug output off).
  ASSERT_TRUE(SetProductValue("ProductControl", "Debug", ""));
  Process p = Start({"/debug=scan,logging", "english"});
  ASSERT_TRUE(WaitUntil([&] { return Running(p); })) << p.Output();
  EXPECT_NE(p.Output().find("Korvalis AntiVirus installed successfully\n"), std::string::npos);
  EXPECT_GT(ReadPid(kPidFile), 0);

  // Status is 3 when InitRuzez ends; the timer moves it to 0 later.
  DWORD status = ProductDword("Status");
  EXPECT_TRUE(status == 3 || status == 0) << status;
  EXPECT_EQ(ProductDword("Orientation"), 1u);
  EXPECT_EQ(ProductDword("ProductVersion"), 140970u);
  EXPECT_EQ(ProductDword("GlobalScanStatus"), 9u);
  EXPECT_EQ(ProductDword("Type"), 1u);
  EXPECT_EQ(ProductDword("ProductControl\\ProcessLoginNow"), 1u);
  EXPECT_EQ(ProductDword("LocalScans\\Weekly\\Status"), 9u);
  EXPECT_EQ(ProductDword("Custom Tasks\\Nightly\\Status"), 9u);
  bool present = true;
  ProductDword("LocalScans\\NeverRun\\Status", &present);
  EXPECT_FALSE(present) << "a missing Status stays missing";
  EXPECT_FALSE(KeyExists("Clients"));

  std::string log = ReadFile(kDebugLog);
  double s1 = StampOf(log, "STATUS - Write main 'Status' =  1 to registry.");
  double s2 = StampOf(log, "STATUS - Write main 'Status' =  2 to registry.");
  double s3 = StampOf(log, "STATUS - Write main 'Status' =  3 to registry.");
  EXPECT_TRUE(s1 >= 0 && s1 <= s2 && s2 <= s3) << log;
  EXPECT_NE(log.find("\n\nWARDEND is Starting at "), std::string::npos);
  EXPECT_NE(log.find("14.2.770.0000 - Please wait, Korvalis AntiVirus initializing\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(kDebugLog.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  StopAndExpectClean(p);
  EXPECT_NE(p.Output().find("Doing wardend shutdown now."), std::string::npos);
  EXPECT_EQ(ProductDword("Status"), 5u);
  EXPECT_EQ(ProductDword("Orientation"), 5134u);
  log = ReadFile(kDebugLog);
  EXPECT_LT(StampOf(log, "'Status' =  4"), StampOf(log, "'Status' =  5"));
  EXPECT_NE(log.find("Shutdown Complete\n"), std::string::npos);
  EXPECT_NE(log.find("WARDEND is Unloading at "), std::string::npos);
  EXPECT_FALSE(FileExists(kPidFile));
}

TEST_F(Wardend, ShutdownWaitsForTheGuardAndForEveryThread) {
  // One unit of the guard is 250 ms here: a stop 3 units after start waits
  // until 11 units have passed.
  Process p = Start({}, "4");
  ASSERT_TRUE(WaitUntil([&] { return Running(p); })) << p.Output();
  std::this_thread::sleep_for(750ms);
  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(60s), 0) << p.Output();

  std::string log = ReadFile(kDebugLog);
  double returned = StampOf(log, "InitRuzez() returning: 00000000");
  double stopping = StampOf(log, "STATUS - Write main 'Status' =  4 to registry.");
  ASSERT_GE(returned, 0) << log;
  ASSERT_GE(stopping, 0) << log;
  EXPECT_GE(stopping - returned, 2.5) << "DeInitRuzez began too early";
  EXPECT_EQ(ProductDword("Status"), 5u);

  // Every named thread had ended: after the drain only the main and keeper
  // threads are listed.
  size_t drained = log.find("Checking Threads, Current Thread List");
  ASSERT_NE(drained, std::string::npos);
  EXPECT_NE(log.find("Thread WDN Timer terminating"), std::string::npos);
  std::string dump = log.substr(drained, log.find("Freeing Scan Memory", drained) - drained);
  EXPECT_NE(dump.find("\"WDN Main\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"WDN Keeper\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("(2) <"), std::string::npos) << "two threads in the table: " << dump;
  EXPECT_EQ(dump.find("Threads still in use"), std::string::npos) << dump;
}

TEST_F(Wardend, IdleDaemonStopsWithinTwoSecondsOnceTheGuardHasPassed) {
  // With the protection device (koregd) the storage runs its checker threads
  // and its key watcher, which shutdown must not wait for beyond its own
  // fixed pauses. One unit of the guard is 500 ms here.
  Process device;
  StartDeviceWithOnAccess(&device);
  if (HasFatalFailure()) return;
  Process p = Start({}, "2");
  ASSERT_TRUE(WaitUntil([&] { return Running(p); }, 60s)) << p.Output();
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([] {
    std::string state = testkit::Run({ProgramPath("koregctl"), "state"}).out;
    return state.find("waiting readers: 10\n") != std::string::npos;
  })) << p.Output();
  // Past the start-up guard (11 units): shutdown may begin at once.
  std::this_thread::sleep_until(started + 5600ms);
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(60s), 0) << p.Output();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  std::string log = ReadFile(kDebugLog);
  EXPECT_LT(took.count(), 2000 * testkit::kSlowdownFactor) << log;
  // Every thread had ended by the time the drain began, or ended at once:
  // no round of the drain (250 ms here) was spent waiting.
  double drain = StampOf(log, "Checking Threads, Current Thread List");
  double drained = StampOf(log, "Freeing Scan Memory");
  ASSERT_GE(drain, 0) << log;
  EXPECT_LT(drained - drain, 0.15) << log;
  EXPECT_NE(log.find("Thread WDN WC FileSystem terminating"), std::string::npos) << log;
  EXPECT_EQ(log.find("Threads still in use"), std::string::npos) << log;
}

TEST_F(Wardend, MissingHomeDirectoryEndsWithStatusOne) {
  struct Case {
    const char* what;
    const char* value;  // null deletes the value
  };
  for (const Case& c : {Case{"deleted", nullptr}, Case{"empty", ""}}) {
    ASSERT_TRUE(SetProductValue("", "Home Directory", c.value)) << c.what;
    // In the foreground and as a daemon alike, the one who started it reads
    // the two messages and the cause.
    for (bool foreground : {true, false}) {
      std::vector<std::string> argv = {ProgramPath("wardend")};
      if (foreground) argv.push_back("-F");
      RunResult r = testkit::Run(argv, "", 60s, {"KOR_TIME_SCALE=20"});
      EXPECT_EQ(r.status, 1) << c.what << r.out << r.err;
      EXPECT_NE(r.err.find("Current setup incomplete or database corrupted.\nCannot load Korvalis AntiVirus.\n"
                           "The setting \"Home Directory\" under \"\\Korvalis Bexguard\\AV\" is missing or empty.\n"),
                std::string::npos)
          << r.err;
      EXPECT_FALSE(FileExists(kPidFile));
      DWORD status = ProductDword("Status");
      EXPECT_EQ(status, 0xFFFFFFFFu) << "no start-up began";
    }
  }
}

TEST_F(Wardend, WithoutTheConfigurationServiceTheStartFailsNamingIt) {
  ASSERT_TRUE(config_.Signal(SIGTERM));
  ASSERT_EQ(config_.Wait(20s), 0);
  for (bool foreground : {true, false}) {
    std::vector<std::string> argv = {ProgramPath("wardend")};
    if (foreground) argv.push_back("-F");
    RunResult r = testkit::Run(argv, "", 60s, {"KOR_TIME_SCALE=20"});
    EXPECT_EQ(r.status, 1) << foreground << r.out << r.err;
    EXPECT_NE(r.err.find("Current setup incomplete or database corrupted.\nCannot load Korvalis AntiVirus.\n"
                         "The configuration service korcfgd is not running or cannot be reached; start korcfgd first.\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(FileExists(kPidFile));
    EXPECT_EQ(testkit::Run({ProgramPath("wardend"), "-k", "check"}).status, 1);
  }
}

TEST_F(Wardend, DaemonStartReturnsOnceStarted) {
  MakeDirs(producttest::kVelDir, 0755);  // its program directory as a daemon
  RunResult r = testkit::Run({ProgramPath("wardend")}, "", 60s, {"KOR_TIME_SCALE=20"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "");
  // Read at once: the start-up was over when the command returned.
  EXPECT_EQ(ProductDword("Orientation"), 1u);
  DWORD status = ProductDword("Status");
  EXPECT_TRUE(status == 3 || status == 0) << status;
  const pid_t pid = ReadPid(kPidFile);
  ASSERT_GT(pid, 1);
  EXPECT_TRUE(ProcessAlive(pid));
  EXPECT_EQ(testkit::Run({ProgramPath("wardend"), "-k", "shutdown"}).status, 0);
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(pid) && !FileExists(kPidFile); }, 60s));
  EXPECT_EQ(ProductDword("Status"), 5u);
}

// One wardend per host: a second one, with a pid file of its own, is
// refused before it reaches the device, which the first one goes on serving.
TEST_F(Wardend, SecondInstanceWithAnotherPidFileIsRefused) {
  Process device;
  StartDeviceWithOnAccess(&device);
  if (HasFatalFailure()) return;
  // The device's state but its count of opens beside the watched tree on
  // the same file system, which every process that opens a file there
  // moves (the refused instance too, while it starts).
  auto deviceState = [] {
    std::istringstream all(testkit::Run({ProgramPath("koregctl"), "state"}).out);
    std::string state;
    for (std::string line; std::getline(all, line);)
      if (line.rfind("outside the trees:", 0) != 0) state += line + "\n";
    return state;
  };
  Process first = Start();
  ASSERT_TRUE(WaitUntil([&] { return Running(first) && producttest::WardendServes(deviceState()); }, 60s))
      << first.Output() << deviceState();
  const std::string before = deviceState();

  const std::string otherPid = "/var/run/korvalis/second.pid";
  const std::string refused = "wardend is already running on this host (pid " + std::to_string(first.pid()) +
                              "), holding /var/run/korvalis/wardend.lock; this instance does not start\n";
  for (bool foreground : {false, true}) {
    std::vector<std::string> argv = {ProgramPath("wardend"), "-p", otherPid};
    if (foreground) argv.push_back("-F");
    RunResult r = testkit::Run(argv, "", 60s, {"KOR_TIME_SCALE=20"});
    EXPECT_EQ(r.status, 1) << foreground << r.out << r.err;
    EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
    EXPECT_FALSE(FileExists(otherPid));
  }
  // The device is as the first one left it: on, with its readers waiting.
  const std::string after = deviceState();
  EXPECT_TRUE(producttest::WardendServes(after)) << after;
  EXPECT_EQ(after, before);
  EXPECT_EQ(testkit::Run({ProgramPath("wardend"), "-k", "check"}).status, 0);
  EXPECT_EQ(ReadPid(kPidFile), first.pid());
  StopAndExpectClean(first);
}

// Every daemon of the product: help is a success (-h on standard error,
// --help on standard output, --version there too), an unknown option, a
// bad option argument or a stray argument is a failure, and nothing starts.
TEST_F(Wardend, DaemonCommandLines) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of standard error
    std::string out;  // the start of standard output ("" for none)
  };
  std::vector<Case> cases;
  for (const char* program : {"korcfgd", "wardend", "orbd", "koregd"}) {
    const std::string usage = std::string("usage: ") + program + " [-Fchwx]";
    cases.push_back({program, {"-h"}, 0, usage, ""});
    cases.push_back({program, {"--help"}, 0, "", usage});
    cases.push_back({program, {"-F", "--version"}, 0, "", std::string(program) + " (Korvalis) 14.2.770.0000\n"});
    cases.push_back({program, {"-z"}, 1, "invalid option -- 'z'\n" + usage, ""});
    cases.push_back({program, {"--frobnicate"}, 1, "unrecognized option '--frobnicate'\n" + usage, ""});
    cases.push_back({program, {"-l", "loud"}, 1, usage, ""});
    cases.push_back({program, {"-p"}, 1, "option requires an argument -- 'p'\n" + usage, ""});
  }
  // orbd's usage names the pid and report files it really uses.
  cases.push_back({"orbd", {"-h"}, 0,
                   "-p Use given pid-file instead of /var/run/orbd.pid\n"
                   "       -r Use given report-file instead of /var/log/orbd_report.log\n",
                   ""});
  cases.push_back({"korcfgd", {"stop"}, 1, "korcfgd: unexpected argument 'stop'\nusage: korcfgd", ""});
  cases.push_back({"orbd", {"stop"}, 1, "orbd: unexpected argument 'stop'\nusage: orbd", ""});
  cases.push_back({"koregd", {"--", "stop"}, 1, "koregd: unexpected argument stop", ""});
  cases.push_back({"wardend", {"stop"}, 1, "Bad Option, 'STOP'!\a\n", ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args.front());
    std::vector<std::string> argv = {ProgramPath(c.program)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = testkit::Run(argv, "", 60s);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.err.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.out.empty())
      EXPECT_EQ(r.out, "");
    else
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    // No pid file but the settings service's own (the fixture's korcfgd).
    for (const std::string& pidFile : {"/var/run/korvalis/" + c.program + ".pid", std::string("/var/run/orbd.pid")}) {
      const pid_t named = ReadPid(pidFile);
      EXPECT_TRUE(named == 0 || named == config_.pid()) << pidFile;
    }
  }
}

TEST_F(Wardend, BadOptionEndsWithStatusOne) {
  RunResult r = testkit::Run({ProgramPath("wardend"), "-F", "/english", "bogus"}, "", 60s);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Bad Option, 'BOGUS'!\a\n"), std::string::npos) << r.err;
  EXPECT_FALSE(FileExists(kPidFile));
}

TEST_F(Wardend, DebugLogAtTheSizeLimitRollsOver) {
  const off_t limit = 0x7FFFFFFF;
  WriteFile(kDebugLog, "", 0600);
  ASSERT_EQ(truncate(kDebugLog.c_str(), limit), 0);  // sparse
  Process p = Start();
  ASSERT_TRUE(WaitUntil([&] { return Running(p); })) << p.Output();
  StopAndExpectClean(p);
  struct stat st;
  ASSERT_EQ(stat(kDebugBackup.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, limit);
  std::string log = ReadFile(kDebugLog);
  EXPECT_EQ(log.rfind("\n\nWARDEND is Starting at ", 0), 0u) << log.substr(0, 200);
  EXPECT_NE(log.find("Shutdown Complete\n"), std::string::npos);
}

TEST_F(Wardend, ManagedComputerGetsTypeZeroAndClients) {
  ASSERT_TRUE(SetProductDword("ProductControl", "ManageThisComputer", 1));
  Process p = Start();
  ASSERT_TRUE(WaitUntil([&] { return Running(p); })) << p.Output();
  EXPECT_EQ(ProductDword("Type"), 0u);
  EXPECT_TRUE(KeyExists("Clients"));
  StopAndExpectClean(p);
}

TEST_F(Wardend, RefusesProductDirectoriesOthersCanWrite) {
  ASSERT_EQ(chmod("/var/log/korvalis", 0777), 0);
  RunResult r = testkit::Run({ProgramPath("wardend"), "-F"}, "", 60s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/var/log/korvalis must belong to root and must not be writable by others"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(FileExists(kPidFile));
  ASSERT_EQ(chmod("/var/log/korvalis", 0755), 0);

  ASSERT_EQ(rename("/run/korvalis", "/run/korvalis.moved"), 0);
  MakeDirs("/run/elsewhere", 0755);
  ASSERT_EQ(symlink("/run/elsewhere", "/run/korvalis"), 0);
  r = testkit::Run({ProgramPath("wardend"), "-F"}, "", 60s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/var/run/korvalis is not a directory"), std::string::npos) << r.err;
  EXPECT_FALSE(FileExists("/run/elsewhere/wardend.pid"));
}

TEST_F(Wardend, DebugLogAndPidFileAreNeverFollowed) {
  WriteFile("/etc/victim", "victim\n", 0644);
  ASSERT_EQ(symlink("/etc/victim", kDebugLog.c_str()), 0);
  ASSERT_EQ(symlink("/etc/victim", kPidFile.c_str()), 0);
  Process p = Start();
  ASSERT_TRUE(WaitUntil([&] { return Running(p); })) << p.Output();
  StopAndExpectClean(p);
  EXPECT_EQ(ReadFile("/etc/victim"), "victim\n");
}

}  // namespace

namespace {

// The daemon's registry helpers in this process, against the seeded service.
TEST_F(Wardend, ProductKeyHelpers) {
  ASSERT_EQ(CheckHomeDirectory(), 0u);
  ASSERT_NE(hMainKey, 0u);

  EXPECT_EQ(IsAccessListKeyMissing("\\Korvalis Bexguard\\AV\\AccessList\\Users"), 1);
  EXPECT_EQ(IsAccessListKeyMissing("accesslist\\Users"), 1);
  EXPECT_EQ(IsAccessListKeyMissing("\\Korvalis Bexguard\\AV\\ProductControl"), 0);
  HKEY made = 0;
  ASSERT_EQ(RegCreateKey(hMainKey, "AccessList", &made), ERROR_SUCCESS);
  RegCloseKey(made);
  EXPECT_EQ(IsAccessListKeyMissing("\\KORVALIS BEXGUARD\\AV\\ACCESSLIST"), 0);

  EXPECT_EQ(GetCommonKey(), 0u) << "no Common subkey yet";
  ASSERT_TRUE(SetProductDword("Common", "Probe", 7));
  HKEY common = GetCommonKey();
  ASSERT_NE(common, 0u);
  EXPECT_EQ(GetCommonKey(), common) << "kept for the life of the process";

  EXPECT_EQ(IsNoFileMod(), 0);
  ASSERT_TRUE(SetProductDword("", "NoFileMod", 1));
  EXPECT_EQ(IsNoFileMod(), 1);

  ResetScanStatuses("LocalScans");
  EXPECT_EQ(ProductDword("LocalScans\\Weekly\\Status"), 9u);
  ResetScanStatuses("Missing Key");  // skipped

  HKEY first = 0;
  ASSERT_EQ(RegOpenKeyEx(hMainKey, "ProductControl", 0, 0, &first), ERROR_SUCCESS);
  HKEY second = 0;
  ASSERT_EQ(StorageRegOpenKey(first, &second), ERROR_SUCCESS);
  EXPECT_EQ(StorageRegCloseKey(first), ERROR_SUCCESS);
  char name[64];
  DWORD nameLength = sizeof(name);
  DWORD type = 0;
  BYTE data[64];
  DWORD dataLength = sizeof(data);
  EXPECT_EQ(StorageRegEnumValue(second, 0, name, &nameLength, &type, data, &dataLength), ERROR_SUCCESS)
      << "the second handle outlives the first";
  EXPECT_EQ(StorageRegCloseKey(second), ERROR_SUCCESS);
  HKEY scans = 0;
  ASSERT_EQ(RegOpenKeyEx(hMainKey, "LocalScans", 0, 0, &scans), ERROR_SUCCESS);
  EXPECT_EQ(StorageRegEnumKey(scans, 0, name, sizeof(name)), ERROR_SUCCESS);
  RegCloseKey(scans);

  ASSERT_TRUE(SetProductValue("", "Home Directory", ""));
  EXPECT_EQ(CheckHomeDirectory(), 1u);
}

}  // namespace
