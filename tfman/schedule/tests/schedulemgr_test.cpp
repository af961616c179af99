// The schedule manager over a Schedule key of fixed values and a scripted
// update session: the defaults written at start, the start-up arming, the
// scheduled run with its retry window, one session at a time, and the
// remediation loop with its marker, its waits and its stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files/remediation.h"
#include "base/platform/waitclock.h"
#include "testkit/process.h"
#include "tfman/schedule/policyflag.h"
#include "tfman/schedule/schedulemgr.h"
#include "tfman/schedule/tests/schedtestkit.h"

namespace {

using namespace std::chrono_literals;
using tfman::CTfEventScheduler;
using tfman::CTfScheduleMgr;
using tfman::CTfScheduleTimer;

// Session results in order (the last one repeats); a gate can hold a
// session until the test opens it.
class ScriptedSessionT {
 public:
  explicit ScriptedSessionT(std::deque<int32_t> results) : results_(std::move(results)) {}
  int32_t Run(const std::string& product) {
    std::unique_lock<std::mutex> hold(lock_);
    ++calls_;
    product_ = product;
    changed_.notify_all();
    changed_.wait(hold, [&] { return !held_; });
    const int32_t result = results_.front();
    if (results_.size() > 1) results_.pop_front();
    return result;
  }
  void Hold(bool held) {
    std::lock_guard<std::mutex> hold(lock_);
    held_ = held;
    changed_.notify_all();
  }
  int calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  std::string product() {
    std::lock_guard<std::mutex> hold(lock_);
    return product_;
  }
  tfman::TfScheduleMgrHooks Hooks(const std::string& conf = "") {
    return {[this](const std::string& product) { return Run(product); }, conf};
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<int32_t> results_;
  int calls_ = 0;
  bool held_ = false;
  std::string product_;
};

class LinkStateT : public ITfProcessor {
 public:
  explicit LinkStateT(bool connected) : connected_(connected) {}
  int32_t RequestUpdate(TfRequest*) override { return 22; }
  bool IsConnectedToServer() override { return connected_; }
  int32_t RegisterUpdateCallback(TfUpdateHandler, void*) override { return 0; }

 private:
  bool connected_;
};

class TfScheduleMgrTest : public ::testing::Test {
 protected:
  void TearDown() override {
    kor::SetTimeScale(1);
    tfman::tfPolicyApplying.store(0);
  }
  schedtest::LogLines log_;
  schedtest::MemoryKeys keys_;
  CTfEventScheduler scheduler_{&keys_};
  CTfScheduleTimer scheduleTimer_{&scheduler_};
  CTfScheduleTimer retryTimer_{&scheduler_};
};

TEST_F(TfScheduleMgrTest, DefaultsFillOnlyWhatIsMissingForTheScheduleKind) {
  struct Case {
    std::map<std::string, uint32_t> given;
    std::map<std::string, uint32_t> expected;
  };
  const Case cases[] = {
      {{{"Type", 2}},
       {{"Type", 2}, {"RandomizeEnabled", 1}, {"RandomizeRange", 2880}, {"AllowRetry", 1}, {"RetryWindow", 2880}}},
      {{{"Type", 1}},
       {{"Type", 1}, {"RandomizeEnabled", 1}, {"RandomizeRange", 120}, {"AllowRetry", 1}, {"RetryWindow", 120}}},
      {{{"Type", 4}}, {{"Type", 4}, {"AllowRetry", 1}, {"RetryWindow", 120}}},
      {{{"Type", 5}}, {{"Type", 5}}},
      {{}, {}},
      // Existing values are never overwritten, and each switch counts alone.
      {{{"Type", 2}, {"RandomizeEnabled", 0}, {"RetryWindow", 60}},
       {{"Type", 2}, {"RandomizeEnabled", 0}, {"AllowRetry", 1}, {"RetryWindow", 2880}}},
      {{{"Type", 1}, {"AllowRetry", 0}},
       {{"Type", 1}, {"AllowRetry", 0}, {"RandomizeEnabled", 1}, {"RandomizeRange", 120}}},
  };
  for (const Case& c : cases) {
    keys_.values = c.given;
    CTfScheduleMgr manager(&scheduler_, &scheduleTimer_, &retryTimer_);
    EXPECT_EQ(manager.setTidefetchDefaults(), 0);
    EXPECT_EQ(keys_.values, c.expected);
  }
  EXPECT_TRUE(log_.Has("0 tfman.CTfScheduleMgr setTidefetchDefaults: TFMan: set default retry window to 2880 mins for weekly"));
  EXPECT_TRUE(log_.Has("0 tfman.CTfScheduleMgr setTidefetchDefaults: TFMan: set default retry window to 120 mins for 4"));
  // A store that fails is logged and the start goes on.
  keys_.values = {{"Type", 1}};
  keys_.failStores = true;
  CTfScheduleMgr manager(&scheduler_, &scheduleTimer_, &retryTimer_);
  EXPECT_EQ(manager.setTidefetchDefaults(), 0);
  EXPECT_TRUE(log_.Has("3 tfman.CTfScheduleMgr setTidefetchDefaults: TFMan: failed to enable default randomize for 1"));
  EXPECT_TRUE(log_.Has("3 tfman.CTfScheduleMgr setTidefetchDefaults: TFMan: failed to set default retry window to 120 mins for 1"));
}

TEST_F(TfScheduleMgrTest, StartArmsTheFirstRunByLinkStateAndStopEndsEveryThread) {
  kor::SetTimeScale(1000);  // a documented second is a millisecond
  for (bool connected : {false, true}) {
    log_.Clear();
    keys_.values.clear();
    ScriptedSessionT session({0x10600});
    LinkStateT link(connected);
    CTfScheduleMgr manager(&scheduler_, &scheduleTimer_, &retryTimer_, session.Hooks("/nonexistent/Korvalis.conf"));
    manager.setTfProcessor(&link);
    retryTimer_.setNextTime(5, 5);
    EXPECT_EQ(manager.start(""), 0);
    uint32_t next = 0, interval = 0;
    retryTimer_.GetTimes(&next, &interval);
    EXPECT_EQ(next, tfman::kTfTimerCancelled);
    ASSERT_TRUE(testkit::WaitUntil([&] { return session.calls() == 1; }));
    EXPECT_EQ(session.product(), "/opt/Korvalis");
    ASSERT_TRUE(testkit::WaitUntil([&] { return log_.Has("runTidefetch: No updates available"); }));
    EXPECT_NE(keys_.Get("LastStart"), 0xDEADBEEFu);
    if (connected) {
      EXPECT_TRUE(log_.Has("0 tfman.CTfScheduleMgr start: Managed, Done with setNextTime(STARTUP_TF_DELAY(300), "
                           "TF_INTERVAL *SECONDS_PER_MINUTE (216000))"));
      EXPECT_TRUE(log_.Has("doRemediate: client is in managed mode, wait for 360 to check remediate req."));
    } else {
      EXPECT_TRUE(log_.Has("0 tfman.CTfScheduleMgr start: Unmanaged, Done with setNextTime(SECONDS_PER_MINUTE(60), "
                           "TF_INTERVAL*SECONDS_PER_MINUTE (216000))"));
      EXPECT_FALSE(log_.Has("managed mode"));
    }
    manager.stop();
    EXPECT_TRUE(log_.Has("0 tfman.CTfScheduleMgr CTfScheduleMgr::doRemediate thread stopped."));
    EXPECT_TRUE(log_.Has("0 tfman.CTfScheduler work: stop event!"));
  }
}

TEST_F(TfScheduleMgrTest, AFailedScheduledRunOpensARetryWindow) {
  // Retries every 60 s within 120 s; no schedule Type, so the schedule
  // timer keeps its start-up interval.
  keys_.values = {{"AllowRetry", 1}, {"RetryWindow", 2}, {"RetryInterval", 1}};
  scheduleTimer_.setNextTime(60, 216000);
  ScriptedSessionT session({int32_t(0x80004005u), int32_t(0x80004005u), 0});
  CTfScheduleMgr manager(&scheduler_, &scheduleTimer_, &retryTimer_, session.Hooks());

  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(manager.doSchedule(), 1);
  EXPECT_TRUE(log_.Has("3 tfman.CTfScheduleMgr runTidefetch: Failed to run tidefetch [0x80004005]"));
  EXPECT_TRUE(log_.Has("0 tfman.CTfScheduleMgr doSchedule:  failed to start tide fetch. ret: 1"));
  EXPECT_TRUE(log_.Has("0 tfman.CTfScheduleMgr doSchedule: Scheduled TF failed and start to retry."));
  uint32_t next = 0, interval = 0;
  retryTimer_.GetTimes(&next, &interval);
  EXPECT_EQ(next, 60u);
  EXPECT_EQ(interval, 60u);
  EXPECT_EQ(retryTimer_.getRetryWindow(), 120u);
  EXPECT_GE(retryTimer_.getRetryStart(), before);
  EXPECT_GE(keys_.Get("LastStart"), uint32_t(before / 60)) << "the start is recorded";
  EXPECT_LE(keys_.Get("LastStart"), uint32_t(before / 60 + 1));

  // A retry inside the window that fails keeps the timer armed.
  EXPECT_EQ(manager.doRetry(), 1);
  EXPECT_TRUE(log_.Has("3 tfman.CTfScheduleMgr doRetry: failed to run tide fetch, ret: 1"));
  retryTimer_.GetTimes(&next, &interval);
  EXPECT_EQ(interval, 60u);
  // One that succeeds cancels it.
  EXPECT_EQ(manager.doRetry(), 0);
  EXPECT_TRUE(log_.Has("1 tfman.CTfScheduleMgr doRetry: succeeded to run tide fetch."));
  retryTimer_.GetTimes(&next, &interval);
  EXPECT_EQ(next, tfman::kTfTimerCancelled);
  EXPECT_EQ(retryTimer_.getRetryStart(), 0);

  // Past the window: cancelled without a run.
  const int calls = session.calls();
  retryTimer_.setNextTime(60, 60);
  retryTimer_.setRetryWindow(120);
  retryTimer_.setRetryStart(before - 121);
  EXPECT_EQ(manager.doRetry(), 0);
  EXPECT_TRUE(log_.Has("0 tfman.CTfScheduleMgr doRetry: Scheduled TF retry cancel because overtime."));
  EXPECT_EQ(session.calls(), calls);
  retryTimer_.GetTimes(&next, &interval);
  EXPECT_EQ(interval, tfman::kTfTimerCancelled);

  // A disabled schedule neither runs a retry nor cancels it.
  keys_.values["Enabled"] = 0;
  retryTimer_.setNextTime(60, 60);
  retryTimer_.setRetryStart(before);
  EXPECT_EQ(manager.doRetry(), 0);
  EXPECT_TRUE(log_.Has("doRetry: tf schedule has not been enabled yet."));
  retryTimer_.GetTimes(&next, &interval);
  EXPECT_EQ(interval, 60u);
  EXPECT_EQ(manager.doSchedule(), 0);
  EXPECT_TRUE(log_.Has("doSchedule: Tf Schedule is not enabled yet."));
  EXPECT_EQ(session.calls(), calls);
  retryTimer_.GetTimes(&next, &interval);
  EXPECT_EQ(interval, tfman::kTfTimerCancelled) << "a scheduled run ends the retry window";
}

TEST_F(TfScheduleMgrTest, NoRetryWindowWhenItCannotFitOrIsDisallowed) {
  struct Case {
    std::map<std::string, uint32_t> values;
    uint32_t scheduleInterval;
  };
  const Case cases[] = {
      {{{"RetryWindow", 2}, {"RetryInterval", 1}}, 60},   // interval not shorter than the schedule's
      {{{"RetryWindow", 1}, {"RetryInterval", 2}}, 86400},  // window below the interval
      {{{"RetryWindow", 0}, {"RetryInterval", 1}}, 86400},
      {{{"RetryWindow", 2}, {"RetryInterval", 0}}, 86400},
      {{{"AllowRetry", 0}, {"RetryWindow", 2}, {"RetryInterval", 1}}, 86400},
  };
  ScriptedSessionT session({int32_t(0x80004005u)});
  CTfScheduleMgr manager(&scheduler_, &scheduleTimer_, &retryTimer_, session.Hooks());
  for (const Case& c : cases) {
    log_.Clear();
    keys_.values = c.values;
    scheduleTimer_.setNextTime(60, c.scheduleInterval);
    EXPECT_EQ(manager.doSchedule(), 1);
    EXPECT_FALSE(log_.Has("start to retry")) << c.scheduleInterval;
    uint32_t next = 0, interval = 0;
    retryTimer_.GetTimes(&next, &interval);
    EXPECT_EQ(interval, tfman::kTfTimerCancelled);
  }
}

TEST_F(TfScheduleMgrTest, OneSessionAtATimeAndASuccessRefreshesTheSchedule) {
  // A daily schedule in an hour: the refresh after a success finds it.
  keys_.values = {{"Type", 5}, {"RandomizeEnabled", 0}};
  ScriptedSessionT session({0});
  CTfScheduleMgr manager(&scheduler_, &scheduleTimer_, &retryTimer_, session.Hooks());
  session.Hold(true);
  std::atomic<int32_t> first{-1};
  std::thread running([&] { first = manager.runTidefetch(); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return session.calls() == 1; }));
  EXPECT_EQ(manager.runTidefetch(), tfman::kTfMgrBusy);
  keys_.values.erase("LastStart");
  EXPECT_EQ(manager.doSchedule(), tfman::kTfMgrBusy);
  EXPECT_TRUE(log_.Has("0 tfman.CTfScheduleMgr doSchedule: another remediate tidefetch is running."));
  EXPECT_NE(keys_.Get("LastStart"), 0xDEADBEEFu) << "recorded although refused";
  EXPECT_EQ(session.calls(), 1);
  session.Hold(false);
  running.join();
  EXPECT_EQ(first.load(), 0);

  EXPECT_EQ(manager.doSchedule(), 0);
  uint32_t next = 0, interval = 0;
  scheduleTimer_.GetTimes(&next, &interval);
  EXPECT_EQ(interval, 900u);
  EXPECT_TRUE(log_.Has("1 tfman.CTfScheduleMgr doSchedule: TF is succeeded. TF Schedule timer is refreshed, Next TF "
                       "Time is " + std::to_string(next) + " and Interval is 900."));
  EXPECT_FALSE(tfman::tfNoLastRun.load());
  EXPECT_FALSE(tfman::tfRunOverdue.load());
}

TEST_F(TfScheduleMgrTest, RemediationRunsOnTheMarkerAndWaitsAsItsOutcomeSays) {
  kor::SetTimeScale(1000);
  char dirTemplate[] = "/tmp/tfmgrXXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string base = dirTemplate;
  std::filesystem::create_directories(base + "/Tidefetch");
  std::ofstream(base + "/Korvalis.conf") << "[Korvalis Shared]\nBaseDir=" << base << "\n";
  const std::string marker = BuildTfRemediateRequestPath(base);

  ScriptedSessionT session({int32_t(0x80004005u), 0x10600});
  LinkStateT link(true);
  CTfScheduleMgr manager(&scheduler_, &scheduleTimer_, &retryTimer_, session.Hooks(base + "/Korvalis.conf"));
  manager.setTfProcessor(&link);
  // The policy is being applied: the marker waits.
  tfman::tfPolicyApplying.store(1);
  ASSERT_EQ(CreateTfRemediateRequest(marker), 0);
  std::jthread remediation([&](std::stop_token stop) { manager.doRemediate(stop); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return log_.Has("doRemediate: tf policy is being applied, wait for it to finish."); }));
  EXPECT_EQ(session.calls(), 0);
  EXPECT_TRUE(log_.Has("0 tfman.CTfScheduleMgr doRemediate: client is in managed mode, wait for 360 to check remediate req."));
  tfman::tfPolicyApplying.store(0);
  // A failure keeps the marker and tries again; the success removes it.
  ASSERT_TRUE(testkit::WaitUntil([&] { return !TfRemediateRequestExists(marker); }));
  EXPECT_EQ(session.calls(), 2);
  EXPECT_TRUE(log_.Has("0 tfman.CTfScheduleMgr doRemediate: failed to run tidefetch for remediation."));
  EXPECT_TRUE(log_.Has("0 tfman.CTfScheduleMgr doRemediate: succeed to run tidefetch for remediation."));

  // Another session of the manager running: refused, looked at again later.
  session.Hold(true);
  std::thread busy([&] { manager.runTidefetch(); });
  ASSERT_TRUE(testkit::WaitUntil([&] { return session.calls() == 3; }));
  ASSERT_EQ(CreateTfRemediateRequest(marker), 0);
  ASSERT_TRUE(testkit::WaitUntil([&] { return log_.Has("doRemediate: schedule tidefetch is already running."); }));
  EXPECT_TRUE(TfRemediateRequestExists(marker));
  session.Hold(false);
  busy.join();

  // A stop during the long wait that follows ends the thread at once.
  remediation.request_stop();
  remediation.join();
  EXPECT_TRUE(log_.Has("0 tfman.CTfScheduleMgr CTfScheduleMgr::doRemediate thread stopped."));
  std::filesystem::remove_all(base);
}

}  // namespace
