// The last stage of the pipeline: writes each event that the forwarding
// rules let through to orbd's event log, as a "ScanBroker" technology
// extension event or as a system-log record.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "eventlog/kolog.h"
#include "scanbroker/logpipe/aggregation.h"

namespace kor::logpipe {

// Events forwarded whatever the settings say; those plus 43 and 44 are
// forwarded when their switch is absent. Category: id / 10000.
bool IsAlwaysForwardedEvent(uint32_t eventId);
bool IsForwardedByDefault(uint32_t eventId);
inline uint32_t EventCategory(uint32_t eventId) { return eventId / 10000; }

// Rewrites the 12-digit local time stamp at the start of `line` as the same
// instant in UTC; false when it is not 12 hexadecimal digits or the time
// cannot be resolved.
bool RewriteStampToUtc(std::string& line);
// The FILETIME of a 12-digit local time stamp: 0 when it is not one, the
// FILETIME of 1970 when it cannot be resolved.
uint64_t StampToFileTime(const char* stamp);

// OnEvent answers.
inline constexpr int kSendFailed = 1627;
inline constexpr int kSendNoExtensionMap = 170;

class CVelLogSender : public IEventListener {
 public:
  CVelLogSender(IKoLog* log, IVelDebugSink* debugSink, ILogSettings* settings)
      : log_(log), debugSink_(debugSink), settings_(settings) {}
  // 0 when sent, or skipped for good (rules, a bad stamp, no "ScanBroker"
  // extension); non-zero when it must be offered again.
  int OnEvent(IVelLogEvent* event) override;
  ~CVelLogSender() override = default;
  // A new pass: forwarding switches are read again. Within one pass each
  // switch is read once (a scan writes a line per file, and each read is a
  // round trip to the configuration service); a change takes effect at the
  // next pass.
  void BeginPass() { switches_.clear(); }

 private:
  bool IsForwarded(uint32_t eventId);
  void Debug(const char* text) {
    if (debugSink_) debugSink_->Log(text);
  }
  IKoLog* log_;
  IVelDebugSink* debugSink_;
  ILogSettings* settings_;
  std::map<uint32_t, bool> switches_;
};

}  // namespace kor::logpipe
