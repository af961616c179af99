// The on-access loop end to end: this process plays the daemon (main device,
// checker threads, per-file processing) against the real device service
// `koregd` watching a directory, and real programs open the files there.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/onaccess/device.h"
#include "daemon/runtime/namedthreads.h"
#include "daemon/onaccess/rtloop.h"
#include "testkit/process.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::Process;

namespace {

constexpr int kThreads = 4;

class OnAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "fanotify permission events unavailable: fanotify_init: " << strerror(errno);
    close(fd);
    // koregd watches the whole file system of the directory: the sandbox's
    // private /run, never one the host shares.
    char pattern[] = "/run/rtloop-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const char* name : {"clean", "deny-me", "deny-me.tmp", "slow"}) testkit::WriteFile(dir_ + "/" + name, "data\n");

    koregd_ = Process({testkit::ProgramPath("koregd"), "-F", "--", "--watch", dir_});
    ASSERT_TRUE(testkit::WaitUntil([] {
      return testkit::AbstractSocketListening("Korvalis-koreg") && testkit::AbstractSocketListening("Korvalis-koregctl");
    })) << koregd_.Output();

    // The storage's part: the main device with reads watched, then enabled.
    int error = 0;
    main_ = DeviceOpen(&error);
    ASSERT_GE(main_, 0) << error;
    SysPrams options;
    options.size = kSysPramsSize;
    options.Reads = 1;
    options.Fixed = 1;
    options.Cache = 0;
    ASSERT_EQ(DeviceIoControl(main_, kIoSetOptions, &options, sizeof options, nullptr, 0, nullptr), kIoSucceeded);
    ASSERT_EQ(DeviceIoControl(main_, kIoEnable, nullptr, 0, nullptr, 0, nullptr), kIoSucceeded);

    RtsLoopServices s;
    s.getDword = [](const char* name, uint32_t fallback) {
      return strcmp(name, "ExcludedByExtensions") == 0 ? 1u : fallback;
    };
    s.getString = [](const char*, const char*) { return std::string("TMP,LOG"); };
    s.systemRunning = [] { return true; };
    s.storageInitialised = [] { return true; };
    s.mainDevice = [this] { return main_; };
    SetRtsLoopServices(std::move(s));
  }

  void TearDown() override {
    if (main_ >= 0) {
      ReleaseRTSThreads();
      testkit::WaitUntil([] { return ThreadsInUse.load() == 0; });
      DeviceClose(main_);
    }
    koregd_ = Process();
    if (!dir_.empty()) testkit::Run({"rm", "-rf", dir_});
  }

  // The per-file processing: "deny" in the name denies; "slow" holds the
  // thread until the test lets it go.
  uint32_t Handle(FILE_ACTION& action) {
    std::string path = action.path;
    std::unique_lock<std::mutex> lock(mutex_);
    handled_.push_back(path.substr(path.rfind('/') + 1));
    changed_.notify_all();
    if (path.find("slow") != std::string::npos) changed_.wait(lock, [this] { return letGo_; });
    return path.find("deny") != std::string::npos ? kDenyAccess : 0;
  }
  std::vector<std::string> Handled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handled_;
  }

  static void Checker(void* argument) {
    auto* self = static_cast<OnAccess*>(argument);
    ProcessRealTimeEvents([self](FILE_ACTION& a) { return self->Handle(a); });
  }
  void StartCheckers() {
    for (int i = 0; i < kThreads; ++i) {
      std::string name = "WDN Checker " + std::to_string(i) + " for FileSystem";
      ASSERT_NE(StartNamedThread(&Checker, this, name.c_str()), kNoThread);
    }
    ASSERT_TRUE(testkit::WaitUntil([] {
      return testkit::Run({testkit::ProgramPath("koregctl"), "state"}).out.find("waiting readers: 4\n") !=
             std::string::npos;
    })) << testkit::Run({testkit::ProgramPath("koregctl"), "state"}).out;
    ASSERT_EQ(RtsActiveThreads(), kThreads);
  }

  testkit::RunResult Cat(const std::string& name) { return testkit::Run({"cat", dir_ + "/" + name}); }

  std::string dir_;
  Process koregd_;
  int main_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> handled_;
  bool letGo_ = false;
};

TEST_F(OnAccess, VerdictsOfTheHandlerReachTheOpeningProcess) {
  StartCheckers();
  // The daemon's own process is exempt: its reads are never held.
  EXPECT_EQ(testkit::ReadFile(dir_ + "/deny-me"), "data\n");

  testkit::RunResult denied = Cat("deny-me");
  EXPECT_EQ(denied.status, 1);
  EXPECT_THAT(denied.err, HasSubstr("Operation not permitted"));
  testkit::RunResult clean = Cat("clean");
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.out, "data\n");
  // Excluded by its extension: answered without the handler, and let through.
  testkit::RunResult excluded = Cat("deny-me.tmp");
  EXPECT_EQ(excluded.status, 0) << excluded.err;
  EXPECT_THAT(Handled(), ElementsAre("deny-me", "clean"));

  std::string state = testkit::Run({testkit::ProgramPath("koregctl"), "state"}).out;
  EXPECT_THAT(state, HasSubstr("exempt pids: " + std::to_string(getpid())));

  // Stopping: one unload on the main device ends every thread.
  EXPECT_EQ(ReleaseRTSThreads(), 0);
  EXPECT_EQ(RtsActiveThreads(), 0);
  EXPECT_TRUE(testkit::WaitUntil([] { return ThreadsInUse.load() == 0; }));
  EXPECT_EQ(Cat("deny-me").status, 0);
}

TEST_F(OnAccess, StoppingWhileAnEventIsInHandLeavesNoProcessBlocked) {
  StartCheckers();
  Process slow({"cat", dir_ + "/slow"});
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [this] { return !handled_.empty(); }));
  }
  std::thread stopper([] { ReleaseRTSThreads(); });
  // The unload lets the held open go on while its thread is still busy.
  EXPECT_EQ(slow.Wait(), 0);
  EXPECT_EQ(slow.Output(), "data\n");
  // A new open is not held either: the fetching threads have gone.
  EXPECT_EQ(Cat("deny-me").status, 0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    letGo_ = true;
    changed_.notify_all();
  }
  stopper.join();
  EXPECT_TRUE(testkit::WaitUntil([] { return ThreadsInUse.load() == 0; }));
  EXPECT_EQ(RtsActiveThreads(), 0);
  EXPECT_THAT(Handled(), ElementsAre("slow"));
}

TEST_F(OnAccess, ServiceGoneEndsEveryThread) {
  StartCheckers();
  koregd_.Signal(SIGKILL);
  koregd_.Wait();
  EXPECT_TRUE(testkit::WaitUntil([] { return ThreadsInUse.load() == 0; }));
  EXPECT_EQ(RtsActiveThreads(), 0);
  EXPECT_THAT(RtsLossReason(), HasSubstr("the real-time protection device went away"));
  EXPECT_EQ(Cat("clean").status, 0);
}

}  // namespace
