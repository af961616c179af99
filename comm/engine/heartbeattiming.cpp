/*
 * Keeps the state from which the engine derives its waits. ScheduleNextHeartbeat turns the outcome
 * of an exchange into the next wait, which stays readable until it is replaced. The interval, wait
 * and back-off position are separate atomics, while acceleration and failed content items share
 * lock_. That mutex is not recursive, so a method holding it must not call another that takes it.
 * An injected clock serves all time comparisons, which lets the rules be tested without waiting.
 */
#include "comm/engine/heartbeattiming.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdlib>
#include <ctime>

#include "comm/store/log.h"

namespace cve {

namespace {

log4cpp::Category& HeartbeatTimingLog() {
  static log4cpp::Category& category = logline::Category("cve.kolinkcommunicator");
  return category;
}

}  // namespace

// A value out of range is replaced by 300, not moved to the nearest limit: 59 and 200000 both give
// 300, while 60 stays 60.
int ClampHeartbeatSeconds(int seconds) { return seconds >= 60 && seconds <= 172800 ? seconds : 300; }

int HeartbeatSecondsOf(const kolinkInfo::AgentCommunicationSetting& setting) {
  return ClampHeartbeatSeconds(IsPushMode(setting) ? setting.PushHeartbeatSeconds.value
                                                   : setting.PullHeartbeatSeconds.value);
}

HeartbeatTiming::HeartbeatTiming(Clock clock) : clock_(std::move(clock)) {}

boost::posix_time::ptime HeartbeatTiming::Now() const {
  return clock_.empty() ? boost::posix_time::microsec_clock::universal_time() : clock_();
}

void HeartbeatTiming::ScheduleNextHeartbeat(bool succeeded, int seconds) {
  // An explicit wait takes precedence over the outcome, so succeeded is ignored here and a
  // back-off in progress keeps its place.
  if (seconds != 0) {
    nextWait_ = seconds;
    return;
  }
  if (succeeded) {
    nextWait_ = heartbeatSeconds_.load();
    backOffIndex_ = -1;
    return;
  }
  // The position starts at -1, so the first failure gives index 0 and 32 seconds, the second 64.
  // The seventh reaches index 6 and 2048 seconds; from there the test stops the increment and the
  // wait stays at 2048.
  int index = backOffIndex_;
  if (index <= HEARTBEAT_TIMER_COUNT - 2) ++index;
  backOffIndex_ = index;
  nextWait_ = HEARTBEAT_TIMER[index];
}

boost::posix_time::time_duration HeartbeatTiming::GetHeartbeatSecondsEx() const {
  const int wait = nextWait_;
  KOR_LINK_LOG(HeartbeatTimingLog(), DEBUG, "Next heartbeat interval is: " + std::to_string(wait));
  return boost::posix_time::seconds(wait);
}

boost::posix_time::time_duration HeartbeatTiming::GetFastPathSeconds() {
  return boost::posix_time::seconds(kFastPathSeconds);
}

void HeartbeatTiming::GetHeartbeatBackOffTime(int& out) const {
  const int index = backOffIndex_;
  // Index -1 means no back-off and must not reach the table. After three failures in a row the
  // index is 2 and the answer 128.
  out = index < 0 ? 0 : HEARTBEAT_TIMER[index];
}

// Acceleration needs both a pending item and a start time. With a normal interval of 900 seconds
// and a start at 10:00:00, the answer is 60 up to 10:29:59; at 10:30:00 the limit of 1800 seconds
// is reached and the start time is cleared. It then stays 0 until a new start is set, even if
// content is still pending.
int HeartbeatTiming::GetAcceleratedHBInterval(const kolinkInfo::AgentCommunicationSetting& setting) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!contentPending_) {
    KOR_LINK_LOG(HeartbeatTimingLog(), DEBUG, "There is no pending item, stop accelerated heartbeat ");
    accelerationStart_ = boost::posix_time::ptime();
    return 0;
  }
  if (accelerationStart_.is_not_a_date_time()) return 0;
  const boost::posix_time::time_duration limit = boost::posix_time::seconds(2 * HeartbeatSecondsOf(setting));
  if (Now() - accelerationStart_ < limit) return kAcceleratedSeconds;
  accelerationStart_ = boost::posix_time::ptime();
  KOR_LINK_LOG(HeartbeatTimingLog(), DEBUG,
               "Accelerated heartbeat ran for twice normal heartbeat interval. Stopping Heartbeat Acceleration .. ");
  return 0;
}

void HeartbeatTiming::SetContentPending(bool pending) {
  std::lock_guard<std::mutex> hold(lock_);
  contentPending_ = pending;
}

bool HeartbeatTiming::contentPending() const {
  std::lock_guard<std::mutex> hold(lock_);
  return contentPending_;
}

void HeartbeatTiming::StartAcceleration() { SetAccelerationStart(Now()); }

boost::posix_time::ptime HeartbeatTiming::accelerationStart() const {
  std::lock_guard<std::mutex> hold(lock_);
  return accelerationStart_;
}

void HeartbeatTiming::SetAccelerationStart(const boost::posix_time::ptime& start) {
  std::lock_guard<std::mutex> hold(lock_);
  accelerationStart_ = start;
}

// Looks through the records of one name; several may exist because AddFailedItem does not merge
// them. A flagged record is removed and ends the search with 0, and one still held ends it with 1.
// Expired records are dropped on the way, so 2 can also mean that the last one has just been
// removed.
int HeartbeatTiming::HandleFailed(const std::string& name) {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto item = failedItems_.begin(); item != failedItems_.end();) {
    if (item->moniker != name) {
      ++item;
      continue;
    }
    if (item->flag) {
      failedItems_.erase(item);
      return 0;
    }
    const boost::posix_time::ptime now = Now();
    // A record without a usable failure time cannot be aged, so it is treated as expired rather
    // than held. With a usable one, an age of 3600 seconds still holds the item and 3601 releases
    // it.
    if (!item->failedTime.is_special() && !now.is_special()) {
      const boost::posix_time::time_duration age = now - item->failedTime;
      // A failure time later than now is negative here, but a clock that
      // went back must not hold an item for ever: only 0..3600 s holds it.
      if (!age.is_negative() && age.total_seconds() <= kFailedItemBackOffSeconds) return 1;
    }
    KOR_LINK_LOG(HeartbeatTimingLog(), INFO, std::string("HandleFailed") + ": Exiting backoff for " + name);
    // Erasing invalidates the iterator; the returned one already points to the next record, so the
    // loop must not advance again.
    item = failedItems_.erase(item);
  }
  return 2;
}

void HeartbeatTiming::AddFailedItem(const TFFailedItem& item) {
  std::lock_guard<std::mutex> hold(lock_);
  failedItems_.push_back(item);
}

std::vector<TFFailedItem> HeartbeatTiming::FailedItems() const {
  std::lock_guard<std::mutex> hold(lock_);
  return failedItems_;
}

boost::posix_time::ptime HeartbeatTiming::GetDownloadTime(const std::string& taskName, bool randomize,
                                                          const kolinkInfo::AgentCommunicationSetting& setting,
                                                          const TaskStartTime& startTime) const {
  if (!startTime.empty()) {
    boost::posix_time::ptime start;
    const int answer = startTime(taskName, start);
    // Answer 1 uses the source's own time and 0 falls through to the calculation below. Without a
    // source the calculation is used directly.
    if (answer == 1) return start;
    if (answer != 0) return boost::posix_time::ptime();
  }
  long offset = 0;
  // The test for a positive range also protects the remainder below from division by zero. A range
  // of 300 gives offsets from 0 to 299 seconds.
  if (randomize && setting.RandomizationEnabled.value != 0 && setting.RandomizationRange.value > 0) {
    srand(static_cast<unsigned>(time(nullptr)));
    offset = rand() % setting.RandomizationRange.value;
  }
  return Now() + boost::posix_time::seconds(offset);
}

}  // namespace cve
