// What the daemon's end-to-end tests share: the settings files beside this
// header, and a product laid out in the sandbox with korcfgd running on the
// daemon's settings.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "testkit/process.h"

namespace producttest {

inline const std::string kDefs = "/opt/Korvalis/virusdefs";
inline const std::string kHome = "/var/log/vel";  // "Home Directory" of the settings
inline const std::string kVelDir = "/opt/Korvalis/korvalis_antivirus";
inline const char* const kRealTimeKey = "\\Korvalis Bexguard\\AV\\Storages\\FileSystem\\RealTimeScan";
// The standard anti-virus test file, kept in two pieces here.
inline const std::string kEicar =
    std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR") + "-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Bytes as lower-case hexadecimal (signature lists of mkdefs).
inline std::string Hex(const std::string& text) {
  std::string hex;
  char byte[3];
  for (unsigned char c : text) {
    snprintf(byte, sizeof byte, "%02x", c);
    hex += byte;
  }
  return hex;
}

// The daemon's daily logs, oldest day first, as one text ("" when there is
// none yet). Each line goes to the file of the day it is written, so a test
// that runs past midnight finds its lines in two files; the sandbox's home
// holds this test's logs only.
inline std::string DailyLog() {
  std::vector<std::pair<std::string, std::string>> days;  // "YYYYMMDD", path
  const std::string dir = kHome + "/Logs";
  if (DIR* logs = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(logs)) {
      const std::string name = entry->d_name;  // MMDDYYYY.log
      if (name.size() != 12 || name.compare(8, 4, ".log") != 0 ||
          name.find_first_not_of("0123456789") != 8)
        continue;
      days.emplace_back(name.substr(4, 4) + name.substr(0, 4), dir + "/" + name);
    }
    closedir(logs);
  }
  std::sort(days.begin(), days.end());
  std::string text;
  for (const auto& day : days) text += testkit::ReadFile(day.second);
  return text;
}

// The daily log once it holds `text`, waiting up to `timeout` for it: a
// scan's state reaches its readers before its summary line is written, so a
// test that saw the state waits here for the line.
inline std::string DailyLogWith(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  testkit::WaitUntil([&] { return DailyLog().find(text) != std::string::npos; }, timeout);
  return DailyLog();
}

// Its lines, or only those holding `text`.
inline std::vector<std::string> DailyLogLines(const std::string& text = "") {
  std::vector<std::string> lines;
  std::string log = DailyLog();
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = log.substr(start, end - start);
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Values of the on-access options key.
// Sets NewPatternFile and waits until wardend has taken it (the flag back at
// 0); false when it could not be set or was not taken within 30 seconds.
inline bool AnnounceNewPatternFile() {
  HKEY control = 0;
  if (RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\ProductControl", &control) != 0) return false;
  bool taken = SetRegDwordUtf8(control, "NewPatternFile", 1) == 0 &&
               testkit::WaitUntil(
                   [&] {
                     DWORD flag = 1;
                     QueryRegDwordUtf8(control, "NewPatternFile", &flag);
                     return flag == 0;
                   },
                   std::chrono::seconds(30));
  RegCloseKey(control);
  return taken;
}

inline void SetRealTime(const char* name, DWORD value) {
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, kRealTimeKey, &key), 0);
  EXPECT_EQ(SetRegDwordUtf8(key, name, value), 0);
  RegCloseKey(key);
}

inline void SetRealTimeString(const char* name, const char* text) {
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, kRealTimeKey, &key), 0);
  EXPECT_EQ(SetRegStringUtf8(key, name, text), 0);
  RegCloseKey(key);
}

// Names a directory (with its subdirectories) for the scan of this options
// key.
inline void AddScanDirectory(HKEY key, const std::string& directory) {
  HKEY directories = 0;
  ASSERT_EQ(RegCreateKeyUtf8(key, "Directories", &directories), 0);
  SetRegDword(directories, directory.c_str(), 1);
  RegCloseKey(directories);
}

// Points the manual scan (LocalScans\ManualScan) at `directory` alone and
// gives it the numbers of `values`; a failure of the calling test when the
// key cannot be written.
inline void SetUpManualScan(const std::string& directory,
                            std::initializer_list<std::pair<const char*, DWORD>> values = {}) {
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\LocalScans\\ManualScan", &key), 0);
  SetRegDword(key, "ScanAllDrives", 0);
  for (const auto& [name, value] : values) SetRegDword(key, name, value);
  AddScanDirectory(key, directory);
  RegCloseKey(key);
}

// A number under the product's main key, by its path below the key
// ("PatternManager\\DownLoadStatus"); `fallback` when it cannot be read.
inline DWORD MainDword(const char* path, DWORD fallback) {
  HKEY main = 0;
  DWORD value = fallback;
  if (RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV", &main) == 0) {
    value = GetRegDwordUtf8(main, path, fallback);
    RegCloseKey(main);
  }
  return value;
}

// True once wardend has finished starting, its engine loaded (or failed to
// load): its on-access readers wait on the device before that, and a file
// opened while no engine is loaded is let through unscanned.
inline bool WardendInitialised() { return MainDword("Orientation", 0) == 1; }

// True once on-access scanning is served: the device (by its `koregctl
// state` text) in mode 1 with all ten of wardend's readers waiting, and
// wardend's start-up over.
// At least the ten checkers wait: spare checkers started while others
// waited for a long lane wait too, until the event after which they leave.
inline bool WardendServes(const std::string& deviceState) {
  const size_t at = deviceState.find("\nwaiting readers: ");
  return deviceState.find("mode: 1\n") != std::string::npos && at != std::string::npos &&
         std::stol(deviceState.substr(at + 18)) >= 10 && WardendInitialised();
}

// The definitions set wardend says it has loaded.
inline std::string PatternName() {
  HKEY main = 0;
  char text[256] = "";
  if (RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV", &main) == 0) {
    GetRegStringUtf8(main, "CurrentPatternName", text, sizeof text, "");
    RegCloseKey(main);
  }
  return text;
}

// A file of daemon/core/tests/data.
inline std::string DataFile(const std::string& name) {
  return std::string(KOR_SOURCE_DIR) + "/daemon/core/tests/data/" + name;
}

// Seeds the settings database with the daemon's and the on-access settings,
// installs the decomposer's options file, starts korcfgd into `config`
// (korcfgpop and korcfgd as `program` finds them: the build's unless told),
// and makes the definitions store (named by
// /etc/korvalis/defutils.conf), the home and installation directories; the
// test then works in the installation directory, where a foreground
// wardend writes its debug log.
inline void PrepareProduct(testkit::Process* config,
                           std::string (*program)(const std::string&) = testkit::ProgramPath) {
  testkit::MakeDirs("/etc/korvalis/bex", 0700);
  // The decomposer's options file, where the product installs it: without
  // it every scan that may look inside containers fails to start them.
  const std::string root = KOR_SOURCE_DIR;
  testkit::RunResult options =
      testkit::Run({"install", "-m", "0600", root + "/decomposer/dec3.cfg", "/etc/korvalis/bex/dec3.cfg"});
  ASSERT_EQ(options.status, 0) << options.err;
  for (const char* settings : {"wardend.settings", "onaccess.settings"}) {
    testkit::RunResult seeded = testkit::Run({program("korcfgpop"), DataFile(settings)});
    ASSERT_TRUE(seeded.status == 0 || seeded.status == 247) << seeded.out << seeded.err;
  }
  *config = testkit::Process({program("korcfgd"), "-F"});
  ASSERT_TRUE(testkit::WaitUntil([] { return testkit::AbstractSocketListening("kor_config_ipc"); }))
      << config->Output();
  if (testkit::Run({"getent", "group", "avdefs"}).status != 0) {
    ASSERT_EQ(testkit::Run({"groupadd", "-r", "avdefs"}).status, 0);
  }
  testkit::WriteFile("/etc/korvalis/defutils.conf", "[Korvalis Shared]\nBaseDir=/opt/Korvalis\n");
  testkit::MakeDirs(kDefs, 0770);
  testkit::MakeDirs(kHome, 0755);
  testkit::MakeDirs(kVelDir, 0755);
  ASSERT_EQ(chdir(kVelDir.c_str()), 0);
  testkit::MakeDirs("/var/tmp", 01777);
}

}  // namespace producttest
