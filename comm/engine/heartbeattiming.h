// How long the link engine waits between heartbeats: the normal interval of
// the link settings in force, the back-off walk after failed exchanges,
// explicit short waits, the accelerated heartbeat while content is pending,
// the fixed fast-path interval, the one-hour back-off of failed content
// items and the start time of a queued download.
//
// Every value here is in documented seconds; the engine turns the waits into
// real (possibly scaled) time only where it waits.
#pragma once

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "comm/xml/kolinkinfo.h"
#include "comm/xml/records.h"

class AsyncTaskManager;

namespace cve {

// s when 60 <= s <= 172800, else 300.
int ClampHeartbeatSeconds(int seconds);
// The clamped push interval in push mode, else the clamped pull interval.
int HeartbeatSecondsOf(const kolinkInfo::AgentCommunicationSetting& setting);

class HeartbeatTiming {
 public:
  static constexpr int HEARTBEAT_TIMER[] = {32, 64, 128, 256, 512, 1024, 2048};
  static constexpr int HEARTBEAT_TIMER_COUNT = 7;
  static constexpr int kFastPathSeconds = 60;
  static constexpr int kAcceleratedSeconds = 60;
  static constexpr int kFailedItemBackOffSeconds = 3600;

  using Clock = boost::function<boost::posix_time::ptime()>;
  // The start-time source of queued tasks (AsyncTaskManager::getTaskStartTime).
  using TaskStartTime = boost::function<int(const std::string&, boost::posix_time::ptime&)>;

  // clock: UTC now (tests give their own).
  explicit HeartbeatTiming(Clock clock = Clock());

  // The normal interval of the settings in force (UpdateKolinkSharedInfo).
  void SetHeartbeatSeconds(int seconds) { heartbeatSeconds_ = seconds; }
  int heartbeatSeconds() const { return heartbeatSeconds_; }

  // seconds != 0: that wait, back-off unchanged; success: the normal
  // interval, back-off ended; failure: one step further (at most 2048 s).
  void ScheduleNextHeartbeat(bool succeeded, int seconds);
  // The next wait (unchanged until the next ScheduleNextHeartbeat).
  boost::posix_time::time_duration GetHeartbeatSecondsEx() const;
  int NextWaitSeconds() const { return nextWait_; }
  static boost::posix_time::time_duration GetFastPathSeconds();
  void GetHBInterval(int& out) const { out = heartbeatSeconds_; }
  void GetHeartbeatBackOffTime(int& out) const;

  // Acceleration while a content item waits: 60 for at most twice the
  // normal interval of `setting`, else 0 (and acceleration ends).
  int GetAcceleratedHBInterval(const kolinkInfo::AgentCommunicationSetting& setting);
  void SetContentPending(bool pending);
  bool contentPending() const;
  void StartAcceleration();
  boost::posix_time::ptime accelerationStart() const;
  void SetAccelerationStart(const boost::posix_time::ptime& start);

  // Content back-off: 0 released (item removed), 1 still backing off (an
  // hour from its failure), 2 no record left for the name.
  int HandleFailed(const std::string& name);
  void AddFailedItem(const TFFailedItem& item);
  std::vector<TFFailedItem> FailedItems() const;

  // The queued task's start time when one is queued; not-a-date-time for an
  // answer other than 0 or 1; else now plus, when asked and allowed by the
  // setting, a random offset below RandomizationRange seconds.
  boost::posix_time::ptime GetDownloadTime(const std::string& taskName, bool randomize,
                                           const kolinkInfo::AgentCommunicationSetting& setting,
                                           const TaskStartTime& startTime) const;

 private:
  boost::posix_time::ptime Now() const;

  Clock clock_;
  std::atomic<int> heartbeatSeconds_{0};
  std::atomic<int> nextWait_{0};
  std::atomic<int> backOffIndex_{-1};
  mutable std::mutex lock_;  // acceleration, pending flag, failed items
  boost::posix_time::ptime accelerationStart_;
  bool contentPending_ = false;
  std::vector<TFFailedItem> failedItems_;
};

}  // namespace cve
