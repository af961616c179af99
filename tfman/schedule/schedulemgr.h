// The schedule manager runs the updates nobody asked for explicitly: the
// scheduled update, its retries within a retry window after a failure, and
// the remediation update that the scanning daemon asks for by leaving a
// marker file. It writes the default randomisation and retry settings at
// start, arms the schedule timer with the first run and starts three
// threads (schedule worker, retry worker, remediation thread); its own
// update sessions run in process, one at a time.
//
// Clocks: the documented fixed waits (the start-up delay and its interval,
// the remediation thread's waits) and the retry interval and window, which
// are durations counted from a failure, run on the scaled wait clock
// (KOR_TIME_SCALE); the delays the event scheduler computes from the wall
// clock and LastStart are waited as they are.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "orbd/include/orbplugin.h"
#include "tfman/schedule/eventscheduler.h"
#include "tfman/schedule/scheduletimer.h"

namespace tfman {

inline constexpr int32_t kTfMgrUpdateFailed = 1;
inline constexpr int32_t kTfMgrBusy = 17;

// What the manager reaches outside itself; empty members take the
// product's own: the engine session and /etc/Korvalis.conf.
struct TfScheduleMgrHooks {
  // One update session for a product directory; the engine's result code.
  std::function<int32_t(const std::string& productDir)> session;
  // The product configuration file that names BaseDir.
  std::string confFile;
};

class CTfScheduleMgr {
 public:
  // The scheduler and both timers are shared with the plug-in body, not owned.
  CTfScheduleMgr(CTfEventScheduler* scheduler, CTfScheduleTimer* scheduleTimer, CTfScheduleTimer* retryTimer,
                 TfScheduleMgrHooks hooks = {});
  ~CTfScheduleMgr();
  CTfScheduleMgr(const CTfScheduleMgr&) = delete;
  CTfScheduleMgr& operator=(const CTfScheduleMgr&) = delete;

  void setTfProcessor(ITfProcessor* processor) { tf_ = processor; }
  // Whether the management link is connected; false without a processor.
  bool isManaged();

  // Writes the missing randomisation and retry defaults for the schedule
  // kind; existing values stay. Always 0.
  int32_t setTidefetchDefaults();
  // Defaults, the timers armed, the three threads started. Always 0.
  int32_t start(const std::string& productDir);
  // One in-process update: 0, kTfMgrUpdateFailed, or kTfMgrBusy while
  // another session of this manager runs.
  int32_t runTidefetch();
  int32_t doSchedule();
  int32_t doRetry();
  // The remediation thread's body; ends at a stop request with the last
  // run's result.
  int32_t doRemediate(std::stop_token stop);
  // Stops the retry worker, the schedule worker, then the remediation
  // thread; a running session ends first.
  void stop();

 private:
  CTfEventScheduler* scheduler_;
  CTfScheduleTimer* scheduleTimer_;
  CTfScheduleTimer* retryTimer_;
  TfScheduleMgrHooks hooks_;
  CTfScheduler scheduleWorker_;
  CTfScheduler retryWorker_;
  std::string productDir_;
  ITfProcessor* tf_ = nullptr;
  std::mutex remediationLock_;
  std::shared_ptr<std::jthread> remediation_;
  std::atomic<bool> running_{false};
};

}  // namespace tfman
