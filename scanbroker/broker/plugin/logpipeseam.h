// Where the event forwarder meets the scan-log pipeline (the reader of the
// scanning daemon's daily logs that forwards their events to the host's
// event log). The interface keeps the forwarder testable without logs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "eventlog/kolog.h"
#include "scanbroker/broker/plugin/sbglobals.h"

namespace sb {

inline constexpr int32_t kPipeMoreWork = 0x10000;
inline constexpr int32_t kPipeNothingMore = 0x10001;

class ISbLogPipeline {
 public:
  virtual ~ISbLogPipeline() = default;
  // Negative: the pipeline cannot work and the forwarder ends.
  virtual int32_t Initialize(IKoLog* log, IVelDebugSink* sink, const std::string& directory) = 0;
  virtual int32_t SetForwarding(bool enabled) = 0;
  // kPipeMoreWork when a step was done and more may wait.
  virtual int32_t RunPass() = 0;
  // At stop: pending aggregates are published, then the read position saved.
  virtual int32_t Terminate() = 0;
};

// The pipeline the forwarder runs.
std::unique_ptr<ISbLogPipeline> CreateLogPipeline();

}  // namespace sb
