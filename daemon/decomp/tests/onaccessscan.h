// On-access scanning of containers for the end-to-end tests: the device
// stand-in watching one directory and wardend scanning containers to depth 3.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "daemon/core/tests/producttest.h"
#include "testkit/process.h"

namespace decomptest {

class OnAccessScanning {
 public:
  // Starts both; a fatal failure of the calling test when either does not
  // come up (check with HasFatalFailure()).
  void Start(const std::string& dir) {
    producttest::SetRealTime("ZipFile", 1);
    producttest::SetRealTime("ZipDepth", 3);
    device_ = testkit::Process({testkit::ProgramPath("koregd"), "-F", "--", "--watch", dir});
    ASSERT_TRUE(testkit::WaitUntil([] { return testkit::AbstractSocketListening("Korvalis-koregctl"); }))
        << device_.Output();
    wardend_ = testkit::Process({testkit::ProgramPath("wardend"), "-F", "english"}, {"KOR_TIME_SCALE=20"});
    ASSERT_TRUE(testkit::WaitUntil(
        [] { return producttest::WardendServes(testkit::Run({testkit::ProgramPath("koregctl"), "state"}).out); },
        std::chrono::seconds(60)))
        << wardend_.Output();
  }
  std::string Output() const { return wardend_.Output(); }

 private:
  testkit::Process device_;
  testkit::Process wardend_;
};

// Makes the definitions set that detects the test file the current one (a
// fatal failure of the calling test when it cannot be made).
// Runs `line` with sh; a failure of the calling test when it does not exit 0.
inline void ShellOk(const std::string& line) {
  testkit::RunResult r = testkit::Run({"sh", "-c", line}, "", std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << line << "\n" << r.out << r.err;
}

inline void InstallEicarSet() {
  const std::string set = producttest::kDefs + "/20240130.001";
  testkit::RunResult r =
      testkit::Run({testkit::ProgramPath("mkdefs"), "--eicar", "--date", "20240130", "--revision", "1", set});
  ASSERT_EQ(r.status, 0) << r.err;
  testkit::WriteFile(producttest::kDefs + "/definfo.dat", "[DefDates]\nCurDefs=20240130.001\n", 0660);
}

// Reading each file fails with "Operation not permitted".
inline void ExpectDenied(const std::string& dir, const std::vector<std::string>& names,
                         const OnAccessScanning& scanning) {
  for (const std::string& name : names) {
    testkit::RunResult denied = testkit::Run({"cat", dir + "/" + name});
    EXPECT_EQ(denied.status, 1) << name << scanning.Output();
    EXPECT_THAT(denied.err, ::testing::HasSubstr("Operation not permitted")) << name;
  }
}

// Reading each file succeeds.
inline void ExpectOpens(const std::string& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    testkit::RunResult opened = testkit::Run({"cat", dir + "/" + name});
    EXPECT_EQ(opened.status, 0) << name << opened.err;
  }
}

// Each file's lines in the day's log name `member` (and `threat`, when given).
inline void ExpectMemberLogged(const std::string& dir, const std::vector<std::string>& names, const std::string& member,
                               const std::string& threat = "") {
  for (const std::string& name : names) {
    bool named = false;
    for (const std::string& line : producttest::DailyLogLines(dir + "/" + name)) {
      if (line.find(member) != std::string::npos && line.find(threat) != std::string::npos) named = true;
    }
    EXPECT_TRUE(named) << name << "\n" << producttest::DailyLog();
  }
}

}  // namespace decomptest
