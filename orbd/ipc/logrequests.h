// Two requests that read the event log: op 37 streams the system log's
// records between two record numbers (one message 38 per record, then 39),
// op 1002 tells how many records the server has not received yet.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "eventlog/kolog.h"
#include "orbd/logs/logspacker.h"
#include "orbd/logs/uploadpositions.h"

namespace orb {

// Queues one reply payload with the request's id; false when it could not.
using PayloadSink = std::function<bool(uint32_t requestId, const std::vector<uint8_t>& payload)>;

class OrbExportSystemLogProcessor {
 public:
  explicit OrbExportSystemLogProcessor(PayloadSink sink) : sink_(std::move(sink)) {}

  // body: first and last wanted record numbers, 64-bit big-endian each.
  void Process(uint32_t requestId, const uint8_t* body, uint32_t length, IKoLog* eventLog);

  bool GetLogRange(IKoLog* log, uint64_t* first, uint32_t* count);
  // True when the export stopped on a failed send or found nothing.
  bool ExportRange(IKoLog* log, uint64_t firstWanted, uint64_t lastWanted);
  bool SendRecord(uint64_t number, const KoLogEventRecord& record);  // true on failure
  bool SendEnd();                                                  // true on failure

 private:
  PayloadSink sink_;
  uint32_t requestId_ = 0;
};

class OrbCountRemainedLogsProcessor {
 public:
  OrbCountRemainedLogsProcessor(PayloadSink sink, UploadPositions* positions, PendingExtRecords* pending)
      : sink_(std::move(sink)), positions_(positions), pending_(pending) {}

  void Process(uint32_t requestId, IKoLog* eventLog);

  bool CountRemaining(IKoLog* log, uint64_t* total);
  bool CountSystemLogRemaining(IKoLog* log, uint64_t* count);
  bool CountExtensionLogRemaining(IKoLog* log, uint64_t* count);

 private:
  PayloadSink sink_;
  UploadPositions* positions_;
  PendingExtRecords* pending_;
};

}  // namespace orb
