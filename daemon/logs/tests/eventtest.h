// End-to-end fixture of the event modules: a real korcfgd in the test's
// sandbox, the product key "\Korvalis Bexguard\AV" as the daemon's main key,
// the home directory under /opt/Korvalis, the daemon's account functions,
// and the debug log in a directory of its own.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>

#include "base/registry/accountnames.h"
#include "base/registry/regkeymaster.h"
#include "base/registry/reglocale.h"
#include "base/registry/regutil.h"
#include "daemon/runtime/debugflags.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/core/fileops.h"
#include "daemon/core/startup.h"
#include "daemon/core/utility.h"
#include "testkit/process.h"

namespace evtest {

inline constexpr char kProductKey[] = "\\Korvalis Bexguard\\AV";
inline constexpr char kHome[] = "/opt/Korvalis";
inline constexpr char kDebugDir[] = "/opt/Korvalis/debug";

// Opens (creating) a key given by its full path; an open handle.
inline HKEY CreateKey(const std::string& path) {
  HKEY key = 0;
  EXPECT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, path.c_str(), &key), ERROR_SUCCESS) << path;
  return key;
}
inline void SetDword(HKEY key, const char* name, DWORD value) {
  EXPECT_EQ(RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value), 0);
}
inline void SetString(HKEY key, const char* name, const std::string& value) {
  EXPECT_EQ(RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          DWORD(value.size() + 1)),
            0);
}
inline void SetBinary(HKEY key, const char* name, const std::string& bytes) {
  EXPECT_EQ(RegSetValueEx(key, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(bytes.data()),
                          DWORD(bytes.size())),
            0);
}
// True while this process has the handle open.
inline bool KeyOpen(HKEY key) { return kor::reg::KeyMaster::Instance().IsOpen(key); }

// What the daemon's debug output wrote to its log so far.
inline std::string DebugOutput() { return testkit::ReadFile(std::string(kDebugDir) + "/qvdebug.log"); }

class EventService : public testing::Test {
 protected:
  void SetUp() override {
    testkit::MakeDirs("/etc/korvalis/bex", 0700);
    service_ = testkit::Process({testkit::ProgramPath("korcfgd"), "-F"});
    ASSERT_TRUE(testkit::WaitUntil([] { return testkit::AbstractSocketListening("kor_config_ipc"); }))
        << service_.Output();
    product_ = CreateKey(kProductKey);
    hMainKey = product_;
    testkit::MakeDirs(std::string(kHome) + "/Logs", 0700);
    testkit::MakeDirs(kDebugDir, 0700);
    std::strcpy(HomeDir, kHome);
    SetDebugLogDirectory(kDebugDir);
    SetAccountLookup({InitServiceSid, LookupAccountSid});
  }
  void TearDown() override {
    SystemRunning = false;
    if (service_.pid() > 0) {
      service_.Signal(SIGTERM);
      service_.Wait();
    }
  }

  testkit::Process service_;
  HKEY product_ = 0;
};

}  // namespace evtest
