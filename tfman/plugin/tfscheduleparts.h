// The plug-in's schedule objects: the event scheduler, the schedule and
// retry timers built on it, and the schedule manager built on all three.
// Built and started by the plug-in's initialisation, stopped and released
// first by its shutdown. The timers are shared: a thread that refreshes
// the schedule timer (the SIGUSR2 work, the policy refresh) keeps it alive
// for the call even when the shutdown releases it meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "orbd/include/orbplugin.h"
#include "tfman/schedule/eventscheduler.h"
#include "tfman/schedule/schedulemgr.h"
#include "tfman/schedule/scheduletimer.h"

class TfScheduleParts {
 public:
  TfScheduleParts() = default;
  ~TfScheduleParts() { Release(); }
  TfScheduleParts(const TfScheduleParts&) = delete;
  TfScheduleParts& operator=(const TfScheduleParts&) = delete;

  // Builds the event scheduler, both timers and the manager anew (what an
  // earlier build left is stopped and released first).
  void Build();
  // Hands the manager the host's update processor and starts it on the
  // product directory; the manager's result (0).
  int32_t Start(ITfProcessor* processor, const std::string& productDir);
  // Stops the manager and releases it, then the timers and the scheduler.
  void Release();
  // The schedule timer, or null before Build and after Release.
  std::shared_ptr<tfman::CTfScheduleTimer> ScheduleTimer();

 private:
  std::mutex lock_;
  std::shared_ptr<tfman::CTfEventScheduler> scheduler_;
  std::shared_ptr<tfman::CTfScheduleTimer> scheduleTimer_;
  std::shared_ptr<tfman::CTfScheduleTimer> retryTimer_;
  std::shared_ptr<tfman::CTfScheduleMgr> manager_;
};
