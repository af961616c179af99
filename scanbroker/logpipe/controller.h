// The scan-log pipeline as one object: daily-log enumerator and parser,
// aggregation adapter with the anomaly map, sender, and the timer that saves
// the state file and lets the maps publish. The forwarder thread creates one,
// initialises it, and calls RunPass every five seconds; nothing here locks.
//
// Entry point for the plug-in's forwarder:
//   CVelLogController pipeline;
//   pipeline.Initialize(koLog, debugSink, logDirectory, settings);
//   while (pipeline.RunPass(time(nullptr)) == 0x10000) {}   // each 5 s
//   pipeline.Terminate(time(nullptr));                       // at stop
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "eventlog/kolog.h"
#include "scanbroker/logpipe/aggregation.h"
#include "scanbroker/logpipe/dailylog.h"
#include "scanbroker/logpipe/recordmaps.h"
#include "scanbroker/logpipe/sender.h"
#include "scanbroker/logpipe/statefile.h"
#include "scanbroker/logpipe/timer.h"

namespace kor::logpipe {

inline constexpr uint32_t kDefaultEventsPerPass = 100;
inline constexpr uint32_t kDefaultAggregationPeriod = 300;
inline constexpr int64_t kStateSavePeriod = 5;
// Longest wait before a refused event is offered again.
inline constexpr int64_t kMaxRetryDelay = 60;

// Lets the maps publish what they collected, then expires old sets.
class CAggregateDataSerializer : public ITimerTask {
 public:
  CAggregateDataSerializer() = default;
  CAggregateDataSerializer(const CAggregateDataSerializer&) = delete;
  CAggregateDataSerializer& operator=(const CAggregateDataSerializer&) = delete;
  int Execute(uint32_t taskId, int64_t now) override;
  ~CAggregateDataSerializer() override;
  void SetEnumerator(IVelLogFileEnumerator* enumerator);
  void AddMap(CAggregatorMap* map) { maps_.push_back(map); }
  void SetPeriod(uint32_t seconds) { period_ = seconds; }

 private:
  IVelLogFileEnumerator* enumerator_ = nullptr;
  std::vector<CAggregatorMap*> maps_;
  uint32_t period_ = 0;
};

class CVelLogController {
 public:
  CVelLogController() = default;
  CVelLogController(const CVelLogController&) = delete;
  CVelLogController& operator=(const CVelLogController&) = delete;
  virtual ~CVelLogController();

  // settings may be null (every setting at its default). Negative: the
  // pipeline cannot work.
  int Initialize(IKoLog* log, IVelDebugSink* debugSink, const char* directory, ILogSettings* settings = nullptr);
  int SetForwarding(bool enabled);
  // Runs the timer, then (forwarding on, no retry pending) one parser pass:
  // 0x10000 when a full batch was read and more may be waiting.
  int RunPass(int64_t now);
  // At stop: what the maps hold pending is published, then the state saved.
  int Terminate(int64_t now);

  // For tests and the tool.
  CVelTimer& timer() { return timer_; }
  IVelLogFileEnumerator* enumerator() { return enumerator_; }
  CRecordSetMap* anomalyMap() { return map_.get(); }
  CAggregationAdapter* adapter() { return adapter_.get(); }
  CVelLogParser* parser() { return parser_.get(); }
  CVelLogProcessSerializer& stateFile() { return stateTask_; }
  int64_t retryAt() const { return retryAt_; }

 private:
  void Debug(const char* text) {
    if (debugSink_) debugSink_->Log(text);
  }
  void CleanUp();

  IVelLogFileEnumerator* enumerator_ = nullptr;
  std::unique_ptr<CVelLogParser> parser_;
  std::unique_ptr<CVelLogSender> sender_;
  std::unique_ptr<CAggregationAdapter> adapter_;
  std::unique_ptr<CRecordSetMap> map_;
  IKoLog* log_ = nullptr;
  IVelDebugSink* debugSink_ = nullptr;
  bool forwarding_ = true;
  CVelTimer timer_;
  CVelLogProcessSerializer stateTask_;
  CAggregateDataSerializer aggregateTask_;
  int64_t retryAt_ = 0;
  int64_t retryDelay_ = 0;
};

}  // namespace kor::logpipe
