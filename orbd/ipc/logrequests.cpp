/*
 * Serves two requests that read the event log and sends big-endian payloads through the sink. The
 * export fixes the range of existing records once, then sends the wanted ones in rising order and
 * an end message, all under the request id stored by Process. The count adds the unsent part of
 * the system log to that of the extension log and reports success in a word beside the total.
 */
#include "orbd/ipc/logrequests.h"

#include <cstring>
#include <memory>
#include <string>

#include "base/service/msglayer.h"
#include "orbd/ipc/ipcservice.h"
#include "orbd/logs/extlogpacker.h"

namespace orb {

namespace {

void PutWord(std::vector<uint8_t>& out, uint32_t value) {
  uint8_t b[4];
  WriteBe32(b, value);
  out.insert(out.end(), b, b + 4);
}

// High word first: 0x0000000100000002 goes out as the words 1 and 2. Read64 is the reverse.
void Put64(std::vector<uint8_t>& out, uint64_t value) {
  PutWord(out, uint32_t(value >> 32));
  PutWord(out, uint32_t(value));
}

uint64_t Read64(const uint8_t* p) { return uint64_t(ReadBe32(p)) << 32 | ReadBe32(p + 4); }

}  // namespace

void OrbExportSystemLogProcessor::Process(uint32_t requestId, const uint8_t* body, uint32_t length,
                                          IKoLog* eventLog) {
  requestId_ = requestId;
  if (!eventLog || length < 16) return;
  ExportRange(eventLog, Read64(body), Read64(body + 8));
}

bool OrbExportSystemLogProcessor::GetLogRange(IKoLog* log, uint64_t* first, uint32_t* count) {
  log->Flush();
  if (log->GetFirstRecordNumber(0, first) != 0) return false;
  *count = log->GetRecordCount(0);
  return *count != 0;
}

bool OrbExportSystemLogProcessor::ExportRange(IKoLog* log, uint64_t firstWanted, uint64_t lastWanted) {
  uint64_t first = 0;
  uint32_t count = 0;
  // An empty or unreadable log ends the request without an end message.
  if (!GetLogRange(log, &first, &count)) return true;
  // With records 100 to 149, a request for 120 to 130 starts at i = 20 and sends 11 records. A
  // first number below 100 starts at the oldest record.
  uint32_t i = firstWanted > first ? uint32_t(firstWanted - first) : 0;
  auto record = std::make_unique<KoLogEventRecord>();
  for (; i < count && first + i <= lastWanted; ++i) {
    // An unreadable record is skipped, so the numbers sent may have gaps.
    if (log->ReadRecord(first + i, record.get()) != 0) continue;
    if (SendRecord(first + i, *record)) return true;
  }
  SendEnd();
  return false;
}

bool OrbExportSystemLogProcessor::SendRecord(uint64_t number, const KoLogEventRecord& record) {
  const size_t n = strnlen(record.text, KL_MAX_TEXT);
  std::vector<uint8_t> out;
  // 33 is the code, two 64-bit values, three more words and the final NUL. The length word leaves
  // that NUL out: "abc" announces 3 and makes 36 bytes.
  out.reserve(33 + n);
  PutWord(out, ORB_MSG_EXPORT_SYSTEM_LOG + 1);
  Put64(out, number);
  Put64(out, record.time);
  PutWord(out, record.severity);
  PutWord(out, record.eventId);
  PutWord(out, uint32_t(n));
  out.insert(out.end(), record.text, record.text + n);
  out.push_back(0);
  return !sink_(requestId_, out);
}

bool OrbExportSystemLogProcessor::SendEnd() {
  std::vector<uint8_t> out;
  PutWord(out, ORB_MSG_EXPORT_SYSTEM_LOG + 2);
  return !sink_(requestId_, out);
}

void OrbCountRemainedLogsProcessor::Process(uint32_t requestId, IKoLog* eventLog) {
  uint64_t total = 0;
  const bool ok = CountRemaining(eventLog, &total);
  std::vector<uint8_t> out;
  PutWord(out, ORB_MSG_COUNT_REMAINED_LOGS + 1);
  PutWord(out, ok ? 0 : 1);
  Put64(out, total);
  sink_(requestId, out);
}

bool OrbCountRemainedLogsProcessor::CountRemaining(IKoLog* log, uint64_t* total) {
  *total = 0;
  if (!log) return false;
  uint64_t system = 0;
  if (!CountSystemLogRemaining(log, &system)) return false;
  *total = system;
  uint64_t extension = 0;
  // On failure here the total keeps the system log's share, so a reply with result 1 can carry a
  // total other than 0.
  if (!CountExtensionLogRemaining(log, &extension)) return false;
  *total += extension;
  return true;
}

// Counts as the system-log packer selects: a stored number outside the
// log's records (overwritten, or the log was cleared) means every record.
bool OrbCountRemainedLogsProcessor::CountSystemLogRemaining(IKoLog* log, uint64_t* count) {
  const uint32_t records = log->GetRecordCount(0);
  if (records == 0) return false;
  uint64_t first = 0;
  if (log->GetFirstRecordNumber(0, &first) != 0) return false;
  const uint64_t last = first + records - 1;
  uint64_t sent = 0;
  if (!positions_ || !positions_->Read(kKoLinkKey, kSystemEventIdValue, &sent)) sent = 0;
  // With records 101 to 150, a stored 130 leaves 20 and a stored 150 leaves 0. A stored 90 or 900
  // becomes 100, which leaves all 50.
  if (sent < first || sent > last) sent = first - 1;
  *count = last - sent;
  return true;
}

// Records the ring has not handed out, plus those read for a posting the
// server has not confirmed.
bool OrbCountRemainedLogsProcessor::CountExtensionLogRemaining(IKoLog* log, uint64_t* count) {
  ITechnologyExtension* extension = GetScanBrokerExtLog(log);
  if (!extension) return false;
  const char* name = extension->GetName();
  if (!name) return false;
  uint64_t start = 0;
  // The stored number is that of a record already handed out, so counting starts one after it: 41
  // stored means from 42.
  if (positions_ && positions_->Read(kTechExtensionsKey, name, &start))
    ++start;
  else
    start = 0;
  uint64_t records = 0, bytes = 0;
  if (!extension->GetRecordRange(start, &records, &bytes)) return false;
  *count = records + (pending_ ? pending_->Count() : 0);
  return true;
}

}  // namespace orb
