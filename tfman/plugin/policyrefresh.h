// The update part of the server's policy, handed over by the host and
// applied on a thread of the plug-in's own (the refresh-setting thread):
// the policy is translated into the Tidefetch settings, the update engine's
// servers and proxies are replaced from them, and the schedule timer reads
// the schedule again. The host's call only extracts the update policy,
// stores its digest and hands the text over; the thread applies one policy
// at a time, always the newest that waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "eventlog/idebuglog.h"
#include "tfman/schedule/scheduletimer.h"

namespace tfman {

class TfPolicyRefresher {
 public:
  TfPolicyRefresher() = default;
  ~TfPolicyRefresher() { stop(); }
  TfPolicyRefresher(const TfPolicyRefresher&) = delete;
  TfPolicyRefresher& operator=(const TfPolicyRefresher&) = delete;

  // The host's debug log for the data-store helper (may be null).
  void setDebugLog(IDebugLog* log) { log_.store(log); }
  // The timer refreshed after each translated policy (null: none). Once a
  // new value is set no refresh of the old timer is in progress, so a
  // caller sets null before it releases the timer.
  void setScheduleTimer(IScheduleTimer* timer) {
    std::lock_guard<std::mutex> hold(timerLock_);
    timer_ = timer;
  }

  // 0 when the update policy was handed over; else the extraction's or the
  // digest store's code, or the thread's failure to start.
  int32_t applyPolicy(const std::string& policy);
  // 0 when the thread runs already or was started.
  int32_t startRefreshSettingThread();
  // Interrupts the thread at its next interruption point (a policy being
  // translated or written runs to its end first) and joins it.
  void stop();

  // The product configuration file read for "BaseDir" (tests).
  void setConfFile(const std::string& file) { confFile_ = file; }

 private:
  int32_t refreshSettingThread(std::stop_token stop);
  // The translated settings into the engine's store, then the timer; false
  // when interrupted on the way.
  bool applyPending(std::stop_token stop);

  std::mutex policyLock_;
  std::condition_variable_any policyCondition_;
  // A profile without an update policy extracts to an empty text, which
  // still waits (its translation fails): the flag, not the text, says so.
  std::string pendingPolicy_;
  bool policyWaits_ = false;
  std::mutex threadLock_;
  std::unique_ptr<std::jthread> thread_;
  std::atomic<IDebugLog*> log_{nullptr};
  std::mutex timerLock_;
  IScheduleTimer* timer_ = nullptr;
  std::string confFile_;
};

}  // namespace tfman
