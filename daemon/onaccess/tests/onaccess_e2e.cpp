// The on-access road end to end, in a private sandbox, as an administrator
// sees it: korcfgd with the daemon's settings, koregd intercepting the opens
// of a directory, and wardend with a definitions set that detects the EICAR
// test file. Opening a file there is answered by wardend's checker threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "testkit/process.h"

using namespace testkit;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kDir = "/opt/protected";
const std::string kDefs = "/opt/korvalis/virusdefs";
const std::string kHome = "/var/log/vel";
const std::string kVelDir = "/opt/Korvalis/korvalis_antivirus";
const char* kRealTimeKey = "\\Korvalis Bexguard\\AV\\Storages\\FileSystem\\RealTimeScan";
const std::string kEicar = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR") + "-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// Detected only by the second definitions set of the reload test.
const std::string kLaterThreat = "KORVALIS-ON-ACCESS-LATER-THREAT-0001";

std::string DataFile(const std::string& name) {
  std::string source = __FILE__;
  return source.substr(0, source.rfind('/')) + "/../../core/tests/data/" + name;
}

std::string Hex(const std::string& text) {
  std::string hex;
  char byte[3];
  for (unsigned char c : text) {
    snprintf(byte, sizeof byte, "%02x", c);
    hex += byte;
  }
  return hex;
}

void MakeSet(const std::string& name, const std::string& extraList) {
  std::vector<std::string> command = {ProgramPath("mkdefs"), "--eicar", "--date", name.substr(0, 8), "--revision",
                                      std::to_string(std::stoi(name.substr(9)))};
  if (!extraList.empty()) {
    WriteFile("/tmp/onaccess-extra.list", extraList);
    command.insert(command.end(), {"--list", "/tmp/onaccess-extra.list"});
  }
  command.push_back(kDefs + "/" + name);
  RunResult r = Run(command);
  ASSERT_EQ(r.status, 0) << r.err;
  WriteFile(kDefs + "/definfo.dat", "[DefDates]\nCurDefs=" + name + "\n", 0660);
}

std::string DailyLog() {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char name[64];
  snprintf(name, sizeof name, "/Logs/%02d%02d%04d.log", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900);
  std::string path = kHome + name;
  return FileExists(path) ? ReadFile(path) : "";
}

std::string DeviceState() { return testkit::Run({ProgramPath("koregctl"), "state"}).out; }

RunResult Cat(const std::string& name) { return testkit::Run({"cat", kDir + "/" + name}); }

void SetRealTime(const char* name, DWORD value) {
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, kRealTimeKey, &key), 0);
  EXPECT_EQ(SetRegDwordUtf8(key, name, value), 0);
  RegCloseKey(key);
}

void SetRealTimeString(const char* name, const char* text) {
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, kRealTimeKey, &key), 0);
  EXPECT_EQ(SetRegStringUtf8(key, name, text), 0);
  RegCloseKey(key);
}

class OnAccessRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs("/etc/korvalis/bex", 0700);
    for (const char* settings : {"wardend.settings", "onaccess.settings"}) {
      RunResult seeded = testkit::Run({ProgramPath("korcfgpop"), DataFile(settings)});
      ASSERT_TRUE(seeded.status == 0 || seeded.status == 247) << seeded.out << seeded.err;
    }
    config_ = Process({ProgramPath("korcfgd"), "-F"});
    ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("kor_config_ipc"); })) << config_.Output();

    if (testkit::Run({"getent", "group", "avdefs"}).status != 0) {
      ASSERT_EQ(testkit::Run({"groupadd", "-r", "avdefs"}).status, 0);
    }
    WriteFile("/etc/korvalis/defutils.conf", "[Korvalis Shared]\nBaseDir=/opt/korvalis\n");
    MakeDirs(kDefs, 0770);
    MakeDirs(kHome, 0755);
    MakeDirs(kVelDir, 0755);
    // In the foreground the debug log is written where wardend starts.
    ASSERT_EQ(chdir(kVelDir.c_str()), 0);
    MakeDirs("/var/tmp", 01777);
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
        [] {
          std::string s = DeviceState();
          return s.find("mode: 1\n") != std::string::npos && s.find("waiting readers: 10\n") != std::string::npos;
        },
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
  SetRealTime("ExcludedByExtensions", 1);
  SetRealTimeString("ExcludedExtensions", "TMP");
  RunResult excluded = Cat("a.tmp");
  EXPECT_EQ(excluded.status, 0) << excluded.err;
  EXPECT_THAT(DeviceState(), HasSubstr("verdict 2 verdict"));
  EXPECT_THAT(DailyLog(), Not(HasSubstr("a.tmp")));

  // With DenyAccess off the open succeeds and the detection is still logged.
  SetRealTime("DenyAccess", 0);
  RunResult allowed = Cat("eicar.com");
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(allowed.out, kEicar);
  EXPECT_THAT(DailyLog(), HasSubstr(kDir + "/eicar.com"));

  // A virus listed among the exceptions is neither denied nor logged.
  SetRealTime("DenyAccess", 1);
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

}  // namespace
