/*
 * Turns unsent system-log records into text lines for an upload pack and tracks the number of the
 * last record taken. Init stores the settings and loads that number. CountToPack fits it to the
 * log's present range and sets how many records to take, so it must run before Pack, which returns
 * early while that count is zero. UpdatePackfileHeader and PostUpload then use the packed_ and
 * lastSent_ values Pack left behind. The stored position moves only in PostUpload, after a
 * successful posting.
 */
#include "orbd/logs/syslogpacker.h"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <memory>

#include "orbd/core/orblog.h"

namespace orb {

namespace {

constexpr uint32_t kLocationChangeEvent = 0x1207020E;
constexpr uint32_t kMaxDataBytes = 2000;

// Swaps one character for one space in place, so the length stays the same and record text cannot
// end its field or line early: "a`b" becomes "a b".
void Clean(char* text) {
  for (; *text; ++text)
    if (*text == '\r' || *text == '\n' || *text == '`') *text = ' ';
}

}  // namespace

// The 36-character UUID text loses its four hyphens, which leaves 32 digits. The generator is
// thread_local, so threads share no generator state and need no lock here.
std::string NewRecordIdentifier() {
  thread_local boost::uuids::random_generator generator;
  std::string text = boost::uuids::to_string(generator());
  std::string out;
  out.reserve(32);
  for (char c : text)
    if (c != '-') out += char(toupper(static_cast<unsigned char>(c)));
  return out;
}

// Bit 0 of the log types asks for the system log: 0xC1 passes, 0x02 does not. The pointer tests
// also cover the later uses of context_ and eventLog_.
bool SysLogPacker::IsEnabled() { return context_ && eventLog_ && (logTypes_ & 1) && maxrecords_ > 0; }

bool SysLogPacker::Init(int logTypes, int maxRecords, const cve::CVEContext* context, IKoLog* eventLog) {
  log::Debug(kPackerCategory, "SysLogPacker::Init()");
  logTypes_ = logTypes;
  maxrecords_ = maxRecords;
  context_ = context;
  eventLog_ = eventLog;
  // IsEnabled reads the four fields assigned above, so this test has to come after them.
  if (!IsEnabled()) {
    log::Debug(kPackerCategory, "SysLogPacker is not enabled!");
    return false;
  }
  lastSent_ = 0;
  count_to_pack_ = 0;
  packed_ = 0;
  ReadSettings();
  return true;
}

// A failed read leaves lastSent_ at the 0 set by Init, and CountToPack then starts with the oldest
// record if numbering begins above 0.
void SysLogPacker::ReadSettings() {
  uint64_t stored = 0;
  if (positions_ && positions_->Read(kKoLinkKey, kSystemEventIdValue, &stored)) {
    lastSent_ = stored;
    log::Debug(kPackerCategory, "SysLogPacker::ReadSettings id = " + std::to_string(stored));
  } else {
    log::Error(kPackerCategory, "SysLogPacker Failed to read setting from *nix registry");
  }
}

int SysLogPacker::CountToPack() {
  count_to_pack_ = 0;
  if (!IsEnabled()) return 0;
  uint64_t first = 0;
  if (eventLog_->GetFirstRecordNumber(0, &first) != 0) return 0;
  const uint32_t count = eventLog_->GetRecordCount(0);
  if (count == 0) return 0;
  // With first 101 and count 50, last is 150. A lastSent_ of 120 leaves 30 records, which a
  // maxrecords_ of 20 cuts to 20. A lastSent_ of 900 lies outside the log, becomes 100 and leaves
  // all 50.
  const uint64_t last = first + count - 1;
  log::Debug(kPackerCategory, "syslog.log - first id: " + std::to_string(first));
  log::Debug(kPackerCategory, "syslog.log - count: " + std::to_string(count));
  log::Debug(kPackerCategory, "syslog.log - last sent id: " + std::to_string(lastSent_));
  // Records after the stored one were overwritten, or the log was cleared
  // and numbering started again: start with the oldest record present.
  if (lastSent_ < first || lastSent_ > last) lastSent_ = first - 1;
  log::Debug(kPackerCategory, "syslog.log - adjusted last sent id: " + std::to_string(lastSent_));
  // lastSent_ now lies between first - 1 and last, so the difference is at most count and fits 32
  // bits.
  const uint32_t unpacked = uint32_t(last - lastSent_);
  log::Debug(kPackerCategory, "syslog.log - maxrecords_= " + std::to_string(maxrecords_) +
                                  " count_unpacked = " + std::to_string(unpacked));
  count_to_pack_ = uint32_t(maxrecords_) < unpacked ? maxrecords_ : int(unpacked);
  log::Debug(kPackerCategory, "syslog.log - count to pack: " + std::to_string(count_to_pack_));
  return count_to_pack_;
}

bool SysLogPacker::PackRecord(uint64_t number, KoLogEventRecord* record, std::string* line) {
  if (eventLog_->ReadRecord(number, record) != 0) return false;
  // The terminators go in before Clean, which runs until it meets a zero byte.
  record->source[KL_MAX_SOURCE] = '\0';
  record->text[KL_MAX_TEXT] = '\0';
  Clean(record->source);
  Clean(record->text);
  const cve::CVEContext& c = *context_;
  std::string& l = *line;
  l.clear();
  l += "%$$SY&~USN$$%`";
  for (const std::string* field : {&c.domainId, &c.siteId, &c.serverId, &c.groupId, &c.computerId}) {
    l += *field;
    l += '`';
  }
  l += "YY>$&LOGTU%}/`";
  l += std::to_string(record->eventId) + '`';
  l += std::to_string(FileTimeToUnixMs(record->time)) + '`';
  l += std::to_string(record->severity) + '`';
  l += c.agentId + '`';
  l += c.hardwareKey + '`';
  l += c.computerName + '`';
  l += std::to_string(record->category) + '`';
  l += std::string(record->source) + '`';
  l += std::string(record->text) + '`';
  static const char kDigits[] = "0123456789ABCDEF";
  uint32_t dataLength = record->dataLength;
  // The first limit keeps the index inside the record's data, the second keeps the field to 4000
  // hexadecimal digits.
  if (dataLength > KL_MAX_DATA) dataLength = KL_MAX_DATA;
  if (dataLength > kMaxDataBytes) dataLength = kMaxDataBytes;
  for (uint32_t i = 0; i < dataLength; ++i) {
    l += kDigits[record->data[i] >> 4];
    l += kDigits[record->data[i] & 0xf];
  }
  l += '`';
  l += record->eventId == kLocationChangeEvent ? "1" : "0";
  // The first backquote ends the flag and the other eight leave eight empty fields, which makes
  // the identifier field 27.
  l += "`````````";
  l += NewRecordIdentifier();
  l += "\r\n";
  return true;
}

int SysLogPacker::Pack(FILE* file, int totalCount) {
  if (!IsEnabled() || !file || count_to_pack_ <= 0) {
    log::Debug(kPackerCategory, "SysLogPacker::Pack Invalid agruments or not enabled");
    return 0;
  }
  NormalizeSendCount(totalCount);
  // Kept apart because lastSent_ moves inside the loop. With lastSent_ 120 and a count of 20, the
  // loop tries 121 to 140.
  const uint64_t start = lastSent_;
  const uint64_t first = start + 1;
  const uint64_t last = start + uint64_t(count_to_pack_);
  log::Debug(kPackerCategory, "syslog.log - trying first: " + std::to_string(first) + ", last: " +
                                  std::to_string(last) + ", count: " + std::to_string(count_to_pack_));
  auto record = std::make_unique<KoLogEventRecord>();
  std::string section, line;
  int packed = 0;
  for (int i = 1; i <= count_to_pack_; ++i) {
    const uint64_t number = start + uint64_t(i);
    // An unreadable record is left out without moving lastSent_. A later readable one moves the
    // position past it, while unreadable records at the end of the range stay beyond it.
    if (!PackRecord(number, record.get(), &line)) continue;
    section += line;
    lastSent_ = number;
    ++packed;
  }
  if (fwrite(section.data(), 1, section.size(), file) != section.size()) {
    log::Debug(kPackerCategory, "SysLogPacker::Pack failed to write expected bytes");
    return -1;
  }
  packed_ = packed;
  log::Debug(kPackerCategory, "syslog.log - last packed id: " + std::to_string(lastSent_));
  log::Debug(kPackerCategory, "syslog.log - packed count: " + std::to_string(packed_));
  return int(section.size());
}

void SysLogPacker::UpdatePackfileHeader(PackfileHeader* header, int sectionSize) {
  log::Debug(kPackerCategory, "SysLogPacker::UpdatePackfileHeader()");
  header->AddSection(kSysLogEntryOffset, kSysLogFlag, uint32_t(sectionSize), uint32_t(packed_));
}

void SysLogPacker::PostUpload(bool success) {
  log::Debug(kPackerCategory, "SysLogPacker::PostUpload()");
  // After a failed posting the stored number stays as it was, so the next Init loads the old
  // position and the same records are packed again.
  if (!IsEnabled() || !success || packed_ <= 0) return;
  if (positions_ && positions_->Write(kKoLinkKey, kSystemEventIdValue, lastSent_))
    log::Debug(kPackerCategory, "SysLogPacker has saved setting sccuessfully");
  else
    log::Error(kPackerCategory, "WriteBinaryToRegistry return error code: -1");
}

}  // namespace orb
