// The on-access road end to end, in a private sandbox, as an administrator
// sees it: korcfgd with the daemon's settings, koregd intercepting the opens
// of a directory, and wardend with a definitions set that detects the EICAR
// test file. Opening a file there is answered by wardend's checker threads.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>

#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "daemon/logs/logline.h"
#include "daemon/core/tests/producttest.h"
#include "testkit/process.h"
#include "testkit/sysloglistener.h"

using namespace testkit;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace producttest;

const std::string kDir = "/opt/protected";
// Detected only by the second definitions set of the reload test.
const std::string kLaterThreat = "KORVALIS-ON-ACCESS-LATER-THREAT-0001";

void MakeSet(const std::string& name, const std::string& extraList) {
  std::vector<std::string> command = {ProgramPath("mkdefs"), "--eicar", "--date", name.substr(0, 8), "--revision",
                                      std::to_string(std::stoi(name.substr(9)))};
  if (!extraList.empty()) {
    // In the sandbox's own /run: tests that run side by side share /tmp.
    WriteFile("/run/onaccess-extra.list", extraList);
    command.insert(command.end(), {"--list", "/run/onaccess-extra.list"});
  }
  command.push_back(kDefs + "/" + name);
  RunResult r = Run(command);
  ASSERT_EQ(r.status, 0) << r.err;
  WriteFile(kDefs + "/definfo.dat", "[DefDates]\nCurDefs=" + name + "\n", 0660);
}

std::string DeviceState() { return testkit::Run({ProgramPath("koregctl"), "state"}).out; }

RunResult Cat(const std::string& name) { return testkit::Run({"cat", kDir + "/" + name}); }
RunResult CatPath(const std::string& path) { return testkit::Run({"cat", path}); }

// Writes `text` at `offset` of an existing file without truncating it.
void WriteAt(const std::string& path, const std::string& text, off_t offset) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  EXPECT_EQ(pwrite(fd, text.data(), text.size(), offset), static_cast<ssize_t>(text.size()));
  close(fd);
}

// The daily-log lines holding `text`.
std::string LogField(const std::string& line, int n) {
  char out[4096];
  return GetLogField(line.c_str(), n, out, sizeof out);
}

class OnAccessRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    producttest::PrepareProduct(&config_);
    if (HasFatalFailure()) return;
    MakeSet("20240130.001", "");

    MakeDirs(kDir, 0755);
    WriteFile(kDir + "/clean.txt", "nothing to see\n");
    WriteFile(kDir + "/eicar.com", kEicar);
    WriteFile(kDir + "/a.tmp", kEicar);
    WriteFile(kDir + "/later.bin", kLaterThreat + "\n");
  }

  void StartDevice() {
    device_ = Process({ProgramPath("koregd"), "-F", "--", "--watch", kDir});
    ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("Korvalis-koregctl"); })) << device_.Output();
  }

  // wardend in the foreground; ready when every checker thread waits for
  // an event on an enabled device.
  void StartWardend() {
    wardend_ = Process({ProgramPath("wardend"), "-F", "/debug=logging,EG,EGCFGOptions,Scan", "english"},
                       {"KOR_TIME_SCALE=20"});
    ASSERT_TRUE(WaitUntil(
        [] { return producttest::WardendServes(DeviceState()); },
        std::chrono::seconds(60)))
        << DeviceState() << wardend_.Output();
    // The storage's key watcher pushes the options once more when it starts
    // (which flushes the device's clean-file cache): wait for that too.
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::string log = DebugLog();
          size_t first = log.find("Reading registry settings");
          size_t second = first == std::string::npos ? first : log.find("Reading registry settings", first + 1);
          return second != std::string::npos &&
                 log.find("DeviceFlushCleanFileCache succeeded", second) != std::string::npos;
        },
        std::chrono::seconds(60)))
        << DebugLog();
  }

  std::string DebugLog() { return ReadFile(kVelDir + "/qvdebug.log"); }

  Process config_;
  Process device_;
  Process wardend_;
};

TEST_F(OnAccessRoad, AThreatIsDeniedAndLoggedWhileCleanFilesOpen) {
  StartDevice();
  StartWardend();

  RunResult denied = Cat("eicar.com");
  EXPECT_EQ(denied.status, 1);
  EXPECT_THAT(denied.err, HasSubstr("Operation not permitted"));
  std::string log = DailyLog();
  EXPECT_THAT(log, HasSubstr("EICAR-Test-File"));
  EXPECT_THAT(log, HasSubstr(kDir + "/eicar.com"));

  struct stat before {}, after {};
  ASSERT_EQ(stat((kDir + "/clean.txt").c_str(), &before), 0);
  RunResult clean = Cat("clean.txt");
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.out, "nothing to see\n");
  // Scanning changed nothing of the file, to the nanosecond, so the device
  // remembers it as clean and answers the next open itself.
  ASSERT_EQ(stat((kDir + "/clean.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_THAT(DeviceState(), HasSubstr("cache entries: 1\n")) << DebugLog();
  EXPECT_EQ(Cat("clean.txt").status, 0);
  EXPECT_THAT(DeviceState(), HasSubstr("cached"));
}

TEST_F(OnAccessRoad, ExclusionsDenyAccessAndVirusExceptions) {
  StartDevice();
  StartWardend();

  // An excluded extension is let through without a scan (device verdict 2).
  // Settings reach the running daemon through its key watcher: wait for each
  // change to show. The exclusions show on a clean file of the extension,
  // new at each try (the device answers a file it knows to be clean itself).
  SetRealTime("ExcludedByExtensions", 1);
  SetRealTimeString("ExcludedExtensions", "TMP");
  int probes = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string name = "probe" + std::to_string(++probes) + ".tmp";
        WriteFile(kDir + "/" + name, "clean\n");
        if (Cat(name).status != 0) return false;
        std::istringstream state(DeviceState());
        for (std::string line; std::getline(state, line);)
          if (line.find("verdict 2 verdict") != std::string::npos && line.find(name) != std::string::npos) return true;
        return false;
      },
      std::chrono::seconds(30)))
      << DeviceState();
  EXPECT_TRUE(WaitUntil(
      [] { return Cat("a.tmp").status == 0 && DeviceState().find("verdict 2 verdict") != std::string::npos; },
      std::chrono::seconds(30)))
      << DeviceState();
  EXPECT_THAT(DailyLog(), Not(HasSubstr("a.tmp")));

  // With DenyAccess off the open succeeds and the detection is still logged.
  SetRealTime("DenyAccess", 0);
  RunResult allowed;
  EXPECT_TRUE(WaitUntil([&] { return (allowed = Cat("eicar.com")).status == 0; }, std::chrono::seconds(30)))
      << allowed.err;
  EXPECT_EQ(allowed.out, kEicar);
  EXPECT_THAT(DailyLog(), HasSubstr(kDir + "/eicar.com"));

  // A virus listed among the exceptions is neither denied nor logged.
  SetRealTime("DenyAccess", 1);
  EXPECT_TRUE(WaitUntil([] { return Cat("eicar.com").status != 0; }, std::chrono::seconds(30)));
  const std::string before = DailyLog();
  HKEY exceptions = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, (std::string(kRealTimeKey) + "\\VirusExceptions").c_str(), &exceptions),
            0);
  ASSERT_EQ(SetRegDwordUtf8(exceptions, "EICAR-TEST-FILE", 1), 0);
  RunResult excepted = Cat("eicar.com");
  EXPECT_EQ(excepted.status, 0) << excepted.err;
  EXPECT_EQ(DailyLog(), before);
  ASSERT_EQ(RegDeleteValueUtf8(exceptions, "EICAR-TEST-FILE"), 0);
  RegCloseKey(exceptions);

  // The administrator's extension exclusions are reloaded by the Exclusions
  // watcher when they change.
  WriteFile(kDir + "/threat.bin", kEicar);
  EXPECT_EQ(Cat("threat.bin").status, 1);
  HKEY admin = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE,
                             "\\Korvalis Bexguard\\AV\\Exclusions\\ScanningEngines\\Extensions\\Admin\\Extensions",
                             &admin),
            0);
  ASSERT_EQ(SetRegDwordUtf8(admin, "ScanCategories", 1), 0);
  ASSERT_EQ(SetRegStringUtf8(admin, "Exts", "BIN"), 0);
  RegCloseKey(admin);
  EXPECT_TRUE(WaitUntil([] { return Cat("threat.bin").status == 0; }, std::chrono::seconds(30))) << DebugLog();
}

TEST_F(OnAccessRoad, SwitchingOffAndStoppingReleaseTheDevice) {
  StartDevice();
  StartWardend();

  RunResult off = testkit::Run({ProgramPath("korcfg"), "add", "-k", kRealTimeKey, "-v", "OnOff", "-d", "0", "-t", "reg_dword"});
  ASSERT_EQ(off.status, 0) << off.out << off.err;
  ASSERT_TRUE(WaitUntil([] { return DeviceState().find("mode: 0\n") != std::string::npos; }, std::chrono::seconds(30)))
      << DeviceState();
  EXPECT_EQ(Cat("eicar.com").status, 0);

  // SIGTERM: every checker thread leaves (the device is unloaded), nothing
  // stays blocked and the daemon exits.
  ASSERT_TRUE(wardend_.Signal(SIGTERM));
  EXPECT_EQ(wardend_.Wait(std::chrono::seconds(30)), 0) << wardend_.Output();
  EXPECT_THAT(DeviceState(), HasSubstr("waiting readers: 0\n"));
  std::string debug = DebugLog();
  EXPECT_THAT(debug, HasSubstr("EG: SETEG(UNLOAD) successful"));
  for (int i = 0; i < 10; ++i)
    EXPECT_THAT(debug, HasSubstr("Thread WDN Checker " + std::to_string(i) + " for FileSystem terminating"));
  EXPECT_EQ(Cat("clean.txt").status, 0);
}

TEST_F(OnAccessRoad, NewDefinitionsReloadAndFlushTheCleanFileCache) {
  StartDevice();
  StartWardend();

  // Clean under the first set, and remembered as clean by the device.
  ASSERT_EQ(Cat("later.bin").status, 0);
  ASSERT_THAT(DeviceState(), HasSubstr("cache entries: 1\n"));

  MakeSet("20240201.001", "100 Later.Threat 1 - " + Hex(kLaterThreat) + "\n");
  HKEY control = 0;
  ASSERT_EQ(RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\ProductControl", &control), 0);
  ASSERT_EQ(SetRegDwordUtf8(control, "NewPatternFile", 1), 0);
  HKEY main = 0;
  ASSERT_EQ(RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV", &main), 0);
  auto patternName = [&] {
    char name[64] = "";
    GetRegStringUtf8(main, "CurrentPatternName", name, sizeof name, "");
    return std::string(name);
  };
  // The set in use is recorded, then the device forgets what it knew clean.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return patternName() == "20240201.001" && DeviceState().find("cache entries: 0\n") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << patternName() << "\n" << DeviceState();
  DWORD flag = 1;
  QueryRegDwordUtf8(control, "NewPatternFile", &flag);
  EXPECT_EQ(flag, 0u);
  RegCloseKey(control);
  RegCloseKey(main);

  RunResult denied = Cat("later.bin");
  EXPECT_EQ(denied.status, 1);
  EXPECT_THAT(denied.err, HasSubstr("Operation not permitted"));
  EXPECT_THAT(DailyLog(), HasSubstr("Later.Threat"));
}

// Protection covers every file under the watched directory, whichever way
// it came there and by whichever path it is opened; a file beside it on the
// same file system is scanned for its verdict only (its open may have been
// made through the tree before a directory moved out): a threat denies,
// the day's log names the path, and the file is left as it is.
TEST_F(OnAccessRoad, EveryFileUnderTheDirectoryIsProtectedAndNothingBesideIt) {
  const std::string outside = "/opt/elsewhere";
  MakeDirs(outside);
  WriteFile(outside + "/eicar.com", kEicar);
  WriteFile(outside + "/moved.com", kEicar);
  StartDevice();
  // Made after koregd started.
  std::string deep = kDir;
  for (int i = 0; i < 30; ++i) deep += "/d" + std::to_string(i);
  MakeDirs(deep);
  WriteFile(deep + "/eicar.com", kEicar);
  MakeDirs(kDir + "/one");
  WriteFile(kDir + "/one/eicar.com", kEicar);
  StartWardend();
  MakeDirs(kDir + "/later/sub");
  WriteFile(kDir + "/later/sub/eicar.com", kEicar);
  ASSERT_EQ(rename((outside + "/moved.com").c_str(), (kDir + "/moved.com").c_str()), 0);
  const std::string bound = "/run/onaccess-bound";
  MakeDirs(bound);
  ASSERT_EQ(testkit::Run({"mount", "--bind", kDir, bound}).status, 0);

  for (const std::string& path : {kDir + "/eicar.com", kDir + "/one/eicar.com", deep + "/eicar.com",
                                  kDir + "/later/sub/eicar.com", kDir + "/moved.com", bound + "/eicar.com",
                                  bound + "/one/eicar.com"}) {
    RunResult r = CatPath(path);
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_THAT(r.err, HasSubstr("Operation not permitted")) << path;
  }

  RunResult beside = CatPath(outside + "/eicar.com");
  EXPECT_EQ(beside.status, 1);
  EXPECT_THAT(beside.err, HasSubstr("Operation not permitted"));
  std::string state = DeviceState();
  EXPECT_THAT(state, ::testing::ContainsRegex("outside the trees, scanned for the verdict: [1-9]"));
  EXPECT_THAT(DailyLogWith("Access to " + outside + "/eicar.com denied"),
              HasSubstr("whose path now reads outside the watched directories"));
  EXPECT_TRUE(testkit::FileExists(outside + "/eicar.com"));
  testkit::Run({"umount", bound});
}

// A file opened and remembered as clean is scanned again after any change
// of its content, whatever the writer does to its times afterwards.
TEST_F(OnAccessRoad, EveryRewriteOfACachedFileIsScannedAgain) {
  // On another file system: a file beside the tree on its own one is
  // scanned for its verdict, and the copy's source would be denied.
  const std::string source = "/run/onaccess-source/eicar.src";
  MakeDirs("/run/onaccess-source");
  WriteFile(source, kEicar);
  const std::string clean(kEicar.size(), 'c');  // as long as the test string
  StartDevice();
  StartWardend();

  struct Rewrite {
    const char* name;
    std::function<void(const std::string& path)> change;
    bool heldOpen = false;  // a writer holds the file open from the start
  };
  int descriptor = -1;
  const std::vector<Rewrite> rewrites = {
      {"in place, same size", [&](const std::string& p) { WriteAt(p, kEicar, 0); }},
      {"through a descriptor opened before",
       [&](const std::string& p) {
         ASSERT_GE(descriptor, 0) << p;
         EXPECT_EQ(pwrite(descriptor, kEicar.data(), kEicar.size(), 0), static_cast<ssize_t>(kEicar.size()));
       },
       true},
      {"append", [&](const std::string& p) { WriteAt(p, kEicar, static_cast<off_t>(clean.size())); }},
      {"truncate and rewrite", [&](const std::string& p) { WriteFile(p, kEicar); }},
      {"by another process",
       [&](const std::string& p) {
         EXPECT_EQ(testkit::Run({"dd", "if=" + source, "of=" + p, "conv=notrunc", "status=none"}).status, 0);
       }},
      {"times put back by touch -d",
       [&](const std::string& p) {
         struct stat before {};
         ASSERT_EQ(stat(p.c_str(), &before), 0);
         EXPECT_EQ(testkit::Run({"dd", "if=" + source, "of=" + p, "conv=notrunc", "status=none"}).status, 0);
         EXPECT_EQ(testkit::Run({"touch", "-d", "@" + std::to_string(before.st_mtim.tv_sec) + "." +
                                                    std::to_string(before.st_mtim.tv_nsec), p})
                       .status,
                   0);
       }},
      {"times put back by utimensat",
       [&](const std::string& p) {
         struct stat before {};
         ASSERT_EQ(stat(p.c_str(), &before), 0);
         WriteAt(p, kEicar, 0);
         timespec times[2] = {before.st_atim, before.st_mtim};
         EXPECT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
      {"replaced by a rename",
       [&](const std::string& p) {
         WriteFile(p + ".new", kEicar);
         EXPECT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
       }},
  };
  int n = 0;
  for (const Rewrite& rewrite : rewrites) {
    const std::string path = kDir + "/rewrite-" + std::to_string(n++) + ".txt";
    WriteFile(path, clean);
    descriptor = rewrite.heldOpen ? open(path.c_str(), O_RDWR | O_CLOEXEC) : -1;
    RunResult first = CatPath(path);
    ASSERT_EQ(first.status, 0) << rewrite.name << ": " << first.err;
    // Remembered as clean: the next open is answered by the device itself,
    // unless a writer holds the file open, when it is scanned again.
    ASSERT_EQ(CatPath(path).status, 0) << rewrite.name;
    const std::string state = DeviceState();
    const auto cached = ::testing::ContainsRegex("verdict 0 cached [0-9.]+ ms " + path);
    if (rewrite.heldOpen) EXPECT_THAT(state, ::testing::Not(cached)) << rewrite.name;
    else ASSERT_THAT(state, cached) << rewrite.name;
    rewrite.change(path);
    if (descriptor >= 0) close(descriptor);
    RunResult next = CatPath(path);
    EXPECT_EQ(next.status, 1) << rewrite.name;
    EXPECT_THAT(next.err, HasSubstr("Operation not permitted")) << rewrite.name;
  }
}

// A detection on a very long path still records the threat, the (shortened)
// path and the action taken.
TEST_F(OnAccessRoad, ADetectionOnAVeryLongPathKeepsItsRecord) {
  StartDevice();
  std::string longDir = kDir;
  while (longDir.size() < 3980) longDir += "/" + std::string(std::min<size_t>(200, 3980 - longDir.size() - 1), 'p');
  MakeDirs(longDir);
  const std::string longPath = longDir + "/eicar.com";
  ASSERT_GE(longPath.size(), 3990u);
  WriteFile(longPath, kEicar);
  const std::string name(255, 'n');
  WriteFile(kDir + "/" + name, kEicar);
  StartWardend();

  for (const std::string& path : {longPath, kDir + "/" + name}) {
    RunResult r = CatPath(path);
    EXPECT_EQ(r.status, 1) << path.size();
    EXPECT_THAT(r.err, HasSubstr("Operation not permitted")) << path.size();
    const std::string last = path.substr(path.rfind('/'));
    std::vector<std::string> lines = DailyLogLines(last);
    ASSERT_EQ(lines.size(), 1u) << DailyLog();
    const std::string& line = lines[0];
    EXPECT_EQ(LogField(line, 6), "EICAR-Test-File");
    const std::string field = LogField(line, 7);
    EXPECT_EQ(field.substr(0, kDir.size()), kDir);
    EXPECT_EQ(field.substr(field.size() - last.size()), last);
    EXPECT_NE(LogField(line, 10), "") << line;  // the action taken
    EXPECT_NE(LogField(line, 18), "") << line;  // the item number
  }
}

// The device service dies under a running wardend: the loss of real-time
// protection is said at the default level, in syslog and the daily log, and
// nothing waits for a verdict.
TEST_F(OnAccessRoad, LosingTheDeviceIsOnRecord) {
  testkit::SyslogListener syslog;
  ASSERT_TRUE(syslog.ok()) << strerror(errno);
  StartDevice();
  StartWardend();
  ASSERT_EQ(Cat("eicar.com").status, 1);

  ASSERT_TRUE(device_.Signal(SIGKILL));
  device_.Wait();
  const std::string lost = "Korvalis AntiVirus real-time protection is unavailable (";
  std::string record = syslog.WaitFor(lost);
  ASSERT_FALSE(record.empty());
  // "<priority>": facility * 8 + level, LOG_ERR is 3.
  int priority = atoi(record.c_str() + 1);
  EXPECT_EQ(priority & 7, 3) << record;
  EXPECT_THAT(record, HasSubstr("the real-time protection device went away"));
  ASSERT_TRUE(WaitUntil([&] { return !DailyLogLines(lost).empty(); })) << DailyLog();
  std::vector<std::string> lines = DailyLogLines(lost);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(LogField(lines[0], 1), "14");
  EXPECT_EQ(LogField(lines[0], 2), "8");
  EXPECT_EQ(LogField(lines[0], 3), "2");

  // Without the device nothing is intercepted, and wardend still stops.
  RunResult open = Cat("eicar.com");
  EXPECT_EQ(open.status, 0) << open.err;
  ASSERT_TRUE(wardend_.Signal(SIGTERM));
  EXPECT_EQ(wardend_.Wait(std::chrono::seconds(60)), 0) << wardend_.Output();
  EXPECT_EQ(DailyLogLines(lost).size(), 1u);
}

}  // namespace
