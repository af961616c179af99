// The product as the timer, alert and policy end-to-end tests run it:
// korcfgd seeded with the daemon's settings, koregd watching a protected
// directory, a definitions set of the EICAR signature, and wardend with its
// waits shortened 60 times (a timer tick takes about a second).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "daemon/core/tests/producttest.h"
#include "daemon/grc/tests/grctest.h"
#include "testkit/process.h"

namespace wardendtest {

using namespace std::chrono_literals;

inline const std::string kTree = "/opt/scantree";
inline const std::string kControlKey = "Korvalis Bexguard\\AV\\ProductControl";

inline std::string DebugLog() { return testkit::ReadFile(producttest::kVelDir + "/qvdebug.log"); }

inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A scan's options that walk kTree (one clean file).
inline void ScanOptions(const std::string& scanKey) {
  testkit::MakeDirs(kTree, 0755);
  testkit::WriteFile(kTree + "/clean.txt", "clean\n");
  grctest::SetDword(scanKey, "ScanAllDrives", 0);
  grctest::SetDword(scanKey + "\\Directories", kTree.c_str(), 1);
}

class WardendRun : public ::testing::Test {
 protected:
  void SetUp() override {
    producttest::PrepareProduct(&config_);
    if (HasFatalFailure()) return;
    testkit::RunResult made = testkit::Run({testkit::ProgramPath("mkdefs"), "--eicar", "--date", "20240130",
                                            "--revision", "1", producttest::kDefs + "/20240130.001"});
    ASSERT_EQ(made.status, 0) << made.err;
    testkit::WriteFile(producttest::kDefs + "/definfo.dat", "[DefDates]\nCurDefs=20240130.001\n", 0660);
    testkit::MakeDirs("/opt/protected", 0755);
  }

  void StartWardend(const std::string& debug = "logging,Scan,GRC") {
    if (device_.pid() <= 0) {
      device_ = testkit::Process({testkit::ProgramPath("koregd"), "-F", "--", "--watch", "/opt/protected"});
      ASSERT_TRUE(testkit::WaitUntil([] { return testkit::AbstractSocketListening("Korvalis-koregctl"); }))
          << device_.Output();
    }
    started_ = time(nullptr);
    wardend_ = testkit::Process({testkit::ProgramPath("wardend"), "-F", "/debug=" + debug, "english"},
                                {"KOR_TIME_SCALE=60"});
    ASSERT_TRUE(testkit::WaitUntil([] { return DeviceState().find("mode: 1\n") != std::string::npos; }, 60s))
        << wardend_.Output();
  }

  void Stop() {
    ASSERT_TRUE(wardend_.Signal(SIGTERM));
    EXPECT_EQ(wardend_.Wait(60s), 0) << wardend_.Output();
    wardend_ = testkit::Process();
  }

  static std::string DeviceState() { return testkit::Run({testkit::ProgramPath("koregctl"), "state"}).out; }

  static testkit::RunResult SetControl(const char* name, DWORD value) {
    return testkit::Run({testkit::ProgramPath("korcfg"), "add", "-k", kControlKey, "-v", name, "-d",
                         std::to_string(value), "-t", "reg_dword"});
  }

  // Waits until the main key's Status reads 0 (after three timer ticks).
  static bool WaitRunning() {
    return testkit::WaitUntil([] { return grctest::Dword("", "Status", 99) == 0; }, 60s);
  }

  testkit::Process config_;
  testkit::Process device_;
  testkit::Process wardend_;
  time_t started_ = 0;
};

}  // namespace wardendtest
