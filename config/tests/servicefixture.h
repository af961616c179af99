// A fixture that runs the real korcfgd in the test's sandbox, for the
// end-to-end tests of the registry client and the command-line tools.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <string>
#include <vector>

#include "testkit/process.h"

class ServiceTest : public ::testing::Test {
 protected:
  static constexpr const char* kSocket = "kor_config_ipc";

  void SetUp() override { StartService(); }
  void TearDown() override {
    if (service_.pid() > 0) StopService();
  }

  void StartService() {
    testkit::MakeDirs("/etc/korvalis/bex", 0700);
    service_ = testkit::Process({testkit::ProgramPath("korcfgd"), "-F"});
    ASSERT_TRUE(testkit::WaitUntil([] { return testkit::AbstractSocketListening(kSocket); })) << service_.Output();
  }
  void StopService() {
    ASSERT_TRUE(service_.Signal(SIGTERM));
    EXPECT_EQ(service_.Wait(), 0) << service_.Output();
    service_ = testkit::Process();
  }

  // True when some process waits on a semaphore of this IPC namespace (the
  // sandbox's own: only the service's sets are there).
  static bool SomeoneWaits() {
    struct seminfo info {};
    int highest = semctl(0, 0, SEM_INFO, &info);
    for (int index = 0; index <= highest; ++index) {
      struct semid_ds ds {};
      int id = semctl(index, 0, SEM_STAT, &ds);
      if (id < 0) continue;
      if (semctl(id, 0, GETNCNT) > 0 || semctl(id, 0, GETZCNT) > 0) return true;
    }
    return false;
  }

  static testkit::RunResult Tool(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testkit::ProgramPath(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::Run(argv);
  }

  testkit::Process service_;
};
