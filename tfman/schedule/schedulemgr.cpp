#include "tfman/schedule/schedulemgr.h"

#include <chrono>
#include <condition_variable>
#include <cstring>

#include "base/files/productconf.h"
#include "base/files/remediation.h"
#include "base/platform/waitclock.h"
#include "base/registry/registry.h"
#include "tfman/engine/bextfx.h"
#include "tfman/schedule/policyflag.h"
#include "tfman/settings/tflog.h"

namespace tfman {

namespace {

constexpr char kMgrClass[] = "CTfScheduleMgr";
constexpr char kMgrDefaultProduct[] = "/opt/Korvalis";
constexpr uint32_t kMgrStartupManaged = 300;
constexpr uint32_t kMgrStartupUnmanaged = 60;
constexpr uint32_t kMgrStartupInterval = 216000;
constexpr uint32_t kMgrManagedRemediateWait = 360;
constexpr int32_t kMgrNoUpdates = 0x10600;

int32_t MgrEngineSession(const std::string& productDir) {
  const std::string working = productDir + "/Tidefetch/";
  const std::string library = productDir + "/korvalis_antivirus/";
  const std::string caPath = bex::tfx::ProductRootText("CABundlePath");
  const std::string caFile = bex::tfx::ProductRootText("CABundleFile");
  bex::tfx::Cbextfx session(working, library, working, GetTfLogSink(), caPath, caFile);
  return session.RunSession(0);
}

// Sleeps a documented number of seconds on the scaled clock; false when a
// stop request ended the sleep.
bool MgrSleepScaled(std::stop_token stop, uint32_t seconds) {
  std::mutex lock;
  std::condition_variable_any wake;
  std::unique_lock<std::mutex> hold(lock);
  wake.wait_for(hold, stop, kor::Scaled(std::chrono::milliseconds(uint64_t(seconds) * 1000)), [] { return false; });
  return !stop.stop_requested();
}

int64_t MgrNowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A retry window of `seconds` on the scaled clock, in milliseconds (at
// least 1).
int64_t MgrScaledWindowMs(uint32_t seconds) {
  const int64_t ms = int64_t(seconds) * 1000 / int64_t(kor::TimeScale());
  return ms > 0 ? ms : 1;
}

}  // namespace

CTfScheduleMgr::CTfScheduleMgr(CTfEventScheduler* scheduler, CTfScheduleTimer* scheduleTimer,
                               CTfScheduleTimer* retryTimer, TfScheduleMgrHooks hooks)
    : scheduler_(scheduler), scheduleTimer_(scheduleTimer), retryTimer_(retryTimer), hooks_(std::move(hooks)) {}

CTfScheduleMgr::~CTfScheduleMgr() { stop(); }

bool CTfScheduleMgr::isManaged() { return tf_ && tf_->IsConnectedToServer(); }

int32_t CTfScheduleMgr::setTidefetchDefaults() {
  constexpr char kName[] = "setTidefetchDefaults";
  if (!scheduler_) return 0;
  IScheduleKeySource& keys = scheduler_->keys();
  if (!keys.CreateParent()) TfLog(kTfLogError, kMgrClass, "%s: Cannot create tidefetch root key.", kName);
  std::unique_ptr<IScheduleKey> key = keys.Open(true);
  if (!key) {
    TfLog(kTfLogError, kMgrClass, "%s: Cannot create tidefetch schedule root key.", kName);
    return 0;
  }
  // One store with its success or failure line.
  auto store = [&](const char* value, uint32_t number, const char* done, const char* failed, auto... args) {
    if (key->StoreDword(value, number) == 0) TfLog(kTfLogDebug, kMgrClass, done, kName, args...);
    else TfLog(kTfLogError, kMgrClass, failed, kName, args...);
  };
  uint32_t value = 0, type = 0;
  if (key->QueryDword("RandomizeEnabled", &value) == 2) {
    TfLog(kTfLogDebug, kMgrClass, "%s: TFMan: Defaulting BEX client to use a randomized Tidefetch schedule", kName);
    if (key->QueryDword("Type", &type) == 0 && (type == 1 || type == 2)) {
      store("RandomizeEnabled", 1, "%s: TFMan: enable default randomize for %d",
            "%s: TFMan: failed to enable default randomize for %d", int(type));
      if (type == 1)
        store("RandomizeRange", 120, "%s: TFMan: set default randomize window to %d mins for daily",
              "%s: TFMan: failed to set default randomize window to %d mins for daily", 120);
      else
        store("RandomizeRange", 2880, "%s: TFMan: set default randomize window to %d mins for weekly",
              "%s: TFMan: failed to set default randomize window to %d mins for weekly", 2880);
    }
  }
  if (key->QueryDword("AllowRetry", &value) == 2) {
    TfLog(kTfLogDebug, kMgrClass, "%s: TFMan: Defaulting BEX client to use a retry window Tidefetch schedule", kName);
    if (key->QueryDword("Type", &type) == 0 && (type == 1 || type == 2 || type == 4)) {
      store("AllowRetry", 1, "%s: TFMan: enable default retry window for %d",
            "%s: TFMan: failed to enable default retry window for %d", int(type));
      if (type == 2)
        store("RetryWindow", 2880, "%s: TFMan: set default retry window to %d mins for weekly",
              "%s: TFMan: failed to set default retry window to %d mins for weekly", 2880);
      else
        store("RetryWindow", 120, "%s: TFMan: set default retry window to %d mins for %d",
              "%s: TFMan: failed to set default retry window to %d mins for %d", 120, int(type));
    }
  }
  return 0;
}

int32_t CTfScheduleMgr::start(const std::string& productDir) {
  constexpr char kName[] = "start";
  setTidefetchDefaults();
  productDir_ = productDir.empty() ? kMgrDefaultProduct : productDir;
  const bool managed = isManaged();
  const uint32_t delay = managed ? kMgrStartupManaged : kMgrStartupUnmanaged;
  if (scheduleTimer_) scheduleTimer_->setNextTimeScaled(delay, kMgrStartupInterval);
  if (managed)
    TfLog(kTfLogDebug, kMgrClass,
          "%s: Managed, Done with setNextTime(STARTUP_TF_DELAY(%lu), TF_INTERVAL *SECONDS_PER_MINUTE (%lu))", kName,
          static_cast<unsigned long>(delay), static_cast<unsigned long>(kMgrStartupInterval));
  else
    TfLog(kTfLogDebug, kMgrClass,
          "%s: Unmanaged, Done with setNextTime(SECONDS_PER_MINUTE(%lu), TF_INTERVAL*SECONDS_PER_MINUTE (%lu))",
          kName, static_cast<unsigned long>(delay), static_cast<unsigned long>(kMgrStartupInterval));
  if (retryTimer_) retryTimer_->cancel();
  scheduleWorker_.start(scheduleTimer_, [this] { return doSchedule(); });
  retryWorker_.start(retryTimer_, [this] { return doRetry(); });
  std::lock_guard<std::mutex> hold(remediationLock_);
  try {
    remediation_ = std::make_shared<std::jthread>([this](std::stop_token stop) { doRemediate(stop); });
  } catch (const std::exception&) {
    remediation_.reset();
  }
  return 0;
}

int32_t CTfScheduleMgr::runTidefetch() {
  constexpr char kName[] = "runTidefetch";
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true)) return kTfMgrBusy;
  int32_t code = 0;
  try {
    code = hooks_.session ? hooks_.session(productDir_) : MgrEngineSession(productDir_);
  } catch (const std::exception&) {
    code = int32_t(0x8001ffffu);
  }
  int32_t result = 0;
  if (code < 0) {
    TfLog(kTfLogError, kMgrClass, "%s: Failed to run tidefetch [0x%08x]", kName, static_cast<unsigned>(code));
    result = kTfMgrUpdateFailed;
  } else if (code == kMgrNoUpdates) {
    TfLog(kTfLogDebug, kMgrClass, "%s: No updates available", kName);
  } else {
    TfLog(kTfLogDebug, kMgrClass, "%s: Successfully ran Tidefetch", kName);
  }
  running_.store(false);
  return result;
}

int32_t CTfScheduleMgr::doSchedule() {
  constexpr char kName[] = "doSchedule";
  if (!scheduler_ || !scheduleTimer_ || !retryTimer_) return 0;
  // A scheduled run ends any retry window still open.
  retryTimer_->cancel();
  int32_t result = 0;
  if (!scheduler_->IsScheduleEnabled()) {
    TfLog(kTfLogDebug, kMgrClass, "%s: Tf Schedule is not enabled yet.", kName);
  } else {
    scheduler_->UpdateLastTfRunTime();
    result = runTidefetch();
    if (result == kTfMgrBusy) {
      TfLog(kTfLogDebug, kMgrClass, "%s: another remediate tidefetch is running.", kName);
    } else if (result == 0) {
      scheduleTimer_->Refresh();
      uint32_t next = 0, interval = 0;
      scheduleTimer_->GetTimes(&next, &interval);
      TfLog(kTfLogInfo, kMgrClass,
            "%s: TF is succeeded. TF Schedule timer is refreshed, Next TF Time is %lu and Interval is %lu.", kName,
            static_cast<unsigned long>(next), static_cast<unsigned long>(interval));
    } else {
      TfLog(kTfLogDebug, kMgrClass, "%s:  failed to start tide fetch. ret: %d", kName, result);
      if (scheduler_->IsRetryAllowed()) {
        uint32_t next = 0, interval = 0, window = 0, retryInterval = 0;
        scheduleTimer_->GetTimes(&next, &interval);
        scheduler_->GetRetryTimes(&window, &retryInterval);
        if (window != 0 && retryInterval != 0 && window >= retryInterval && retryInterval < interval) {
          TfLog(kTfLogDebug, kMgrClass, "%s: Scheduled TF failed and start to retry.", kName);
          retryTimer_->setNextTimeScaled(retryInterval, retryInterval);
          retryTimer_->setRetryWindow(window);
          const int64_t now = MgrNowSeconds();
          TfLog(kTfLogDebug, kMgrClass, "%s: start retry time is %lld", kName, static_cast<long long>(now));
          retryTimer_->setRetryStart(now);
        }
      }
    }
  }
  // Realign with the schedule after a late or first run, or when the client
  // has a schedule of its own.
  int32_t hasType = 0;
  scheduler_->HasScheduleType(&hasType);
  if (tfNoLastRun.load() || tfRunOverdue.load() || hasType != 0) {
    scheduleTimer_->Refresh();
    tfNoLastRun.store(false);
    tfRunOverdue.store(false);
  }
  return result;
}

int32_t CTfScheduleMgr::doRetry() {
  constexpr char kName[] = "doRetry";
  if (!scheduler_ || !retryTimer_) return 0;
  // The window is counted on the same clock as the retry interval.
  const int64_t nowMs = MgrNowSeconds() * 1000;
  const int64_t endMs = retryTimer_->getRetryStart() * 1000 + MgrScaledWindowMs(retryTimer_->getRetryWindow());
  int32_t result = 0;
  if (endMs < nowMs) {
    TfLog(kTfLogDebug, kMgrClass, "%s: Scheduled TF retry cancel because overtime.", kName);
  } else {
    if (!scheduler_->IsScheduleEnabled()) {
      TfLog(kTfLogDebug, kMgrClass, "%s: tf schedule has not been enabled yet.", kName);
      return 0;
    }
    scheduler_->UpdateLastTfRunTime();
    result = runTidefetch();
    if (result != 0) {
      TfLog(kTfLogError, kMgrClass, "%s: failed to run tide fetch, ret: %d", kName, result);
      return result;
    }
    TfLog(kTfLogInfo, kMgrClass, "%s: succeeded to run tide fetch.", kName);
  }
  retryTimer_->cancel();
  retryTimer_->setRetryStart(0);
  return result;
}

int32_t CTfScheduleMgr::doRemediate(std::stop_token stop) {
  constexpr char kName[] = "doRemediate";
  std::string base;
  GetConfFileValue("BaseDir", base, hooks_.confFile.empty() ? nullptr : hooks_.confFile.c_str());
  const std::string marker = BuildTfRemediateRequestPath(base);
  int32_t result = 0;
  auto stopped = [&] {
    TfLog(kTfLogDebug, kMgrClass, "CTfScheduleMgr::doRemediate thread stopped.");
    return result;
  };
  if (isManaged()) {
    TfLog(kTfLogDebug, kMgrClass, "%s: client is in managed mode, wait for %d to check remediate req.", kName,
          int(kMgrManagedRemediateWait));
    if (!MgrSleepScaled(stop, kMgrManagedRemediateWait)) return stopped();
  }
  uint32_t poll = 60;
  for (;;) {
    if (TfRemediateRequestExists(marker)) {
      TfLog(kTfLogDebug, kMgrClass, "%s: receive remediate request.", kName);
      if (stop.stop_requested()) return stopped();
      if (tfPolicyApplying.load() == 1) {
        TfLog(kTfLogDebug, kMgrClass, "%s: tf policy is being applied, wait for it to finish.", kName);
        poll = 120;
      } else {
        result = runTidefetch();
        if (result == 0) {
          RemoveTfRemediateRequest(marker);
          TfLog(kTfLogDebug, kMgrClass, "%s: succeed to run tidefetch for remediation.", kName);
          poll = 60;
        } else if (result == kTfMgrBusy) {
          TfLog(kTfLogDebug, kMgrClass, "%s: schedule tidefetch is already running.", kName);
          poll = 600;
        } else {
          TfLog(kTfLogDebug, kMgrClass, "%s: failed to run tidefetch for remediation.", kName);
          poll = 30;
          if (tfPolicyApplying.load() == 1) {
            TfLog(kTfLogDebug, kMgrClass, "%s: tf policy is being applied, we need to wait for it to finish.", kName);
            poll = 120;
          }
        }
      }
    }
    if (!MgrSleepScaled(stop, poll)) return stopped();
  }
}

void CTfScheduleMgr::stop() {
  retryWorker_.stop();
  scheduleWorker_.stop();
  std::shared_ptr<std::jthread> remediation;
  {
    std::lock_guard<std::mutex> hold(remediationLock_);
    remediation.swap(remediation_);
  }
  if (remediation) {
    remediation->request_stop();
    if (remediation->joinable()) remediation->join();
  }
}

}  // namespace tfman
