/*
 * Turns the scan broker's extension records into one section of an upload pack. Init finds the
 * extension and the last confirmed slot, CountToPack sets an upper bound, Pack writes the section,
 * and PostUpload drops the confirmed records and stores the new slot. The read cursor and the
 * unconfirmed records live in the shared PendingExtRecords under its lock, so they outlast a
 * single packer. A record read from the ring is kept there until a posting that carried it
 * succeeds.
 */
#include "orbd/logs/extlogpacker.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "orbd/core/orblog.h"

namespace orb {

namespace {

constexpr char kScanBroker[] = "ScanBroker";
constexpr uint64_t kRecordBufferSize = 4096;
// Twice the record buffer, which leaves two hex digits for each byte of record data.
constexpr uint64_t kHexBufferSize = 8192;
// Three four-digit numbers with a space after each take 15 bytes, "ScanBroker" 10 and CR LF 2, so
// 27; another name length needs another value here.
constexpr size_t kExtHeaderLength = 27;
// Four four-digit numbers, three spaces and CR LF: 16 + 3 + 2 = 21.
constexpr size_t kCountLineLength = 21;

}  // namespace

ITechnologyExtension* GetScanBrokerExtLog(IKoLog* eventLog) {
  log::Debug(kPackerCategory, "GetScanBrokerExtLog");
  ITechnologyExtensionMap* map = nullptr;
  if (!eventLog || eventLog->GetTechnologyExtensionMap(&map) != 0 || !map) return nullptr;
  const int count = map->GetCount();
  for (int i = 0; i < count; ++i) {
    ITechnologyExtension* extension = nullptr;
    if (map->GetExtensionAt(i, &extension) != 0 || !extension) continue;
    const char* name = extension->GetName();
    if (name && strcasecmp(name, kScanBroker) == 0) return extension;
  }
  return nullptr;
}

// The line holds five context ids, the first text field, three times in milliseconds, the second
// text field and the remaining data as hex, separated by tabs. The ids come from the context of
// the current call, so a record packed again carries the current ones.
bool BuildExtLine(ITechnologyExtension* extension, const char* raw, const cve::CVEContext& context,
                  std::string* line) {
  std::string& l = *line;
  l.clear();
  for (const std::string* field :
       {&context.domainId, &context.siteId, &context.serverId, &context.groupId, &context.computerId}) {
    l += *field;
    l += '\t';
  }
  char first[33] = {}, second[33] = {};
  unsigned long long t1 = 0, t2 = 0, t3 = 0;
  // The width 32 leaves room for the terminator in the 33-byte arrays. A text that yields fewer
  // than five fields is unusable.
  if (sscanf(raw, "%32s\t%llx\t%llx\t%llx\t%32s\t", first, &t1, &t2, &t3, second) < 5) return false;
  l += first;
  l += '\t';
  // The times are hexadecimal FILETIMEs: 19db1ded53e8000 becomes 0. An earlier time wraps around
  // because the arithmetic is unsigned; 0 becomes 18446732429235951616.
  for (unsigned long long t : {t1, t2, t3}) l += std::to_string(FileTimeToUnixMs(t)) + '\t';
  l += second;
  l += '\t';
  const char* data = raw;
  // The data to encode starts after the fifth tab and may itself contain tabs, so it is located by
  // counting tabs rather than by sscanf.
  for (int tabs = 0; tabs < 5; ++tabs) {
    const char* tab = strchr(data, '\t');
    if (!tab) break;
    data = tab + 1;
  }
  std::vector<char> hex(kHexBufferSize);
  uint64_t hexLength = kHexBufferSize;
  uint64_t dataLength = strlen(data);
  // The length is checked again after the call, because append would otherwise read past the
  // buffer if the extension reported more than 8192.
  if (extension->EncodeHex(hex.data(), &hexLength, data, &dataLength) != 0 || hexLength > kHexBufferSize)
    return false;
  l.append(hex.data(), size_t(hexLength));
  l += "\r\n";
  return true;
}

// Sorts the read result into what Pack has to do next: wrap to slot 0, skip the slot, end the pack
// or take the record. `raw` is filled before the line is built, so it can be set even when the
// outcome is Unusable.
ExtEventOutcome PackEvent(ITechnologyExtension* extension, uint64_t slot, const cve::CVEContext& context,
                          std::string* raw, std::string* line) {
  // The extension is told 4096 bytes while the buffer has 4097, which reserves the last one for
  // the terminator.
  std::vector<char> buffer(kRecordBufferSize + 1, '\0');
  uint64_t size = kRecordBufferSize;
  const int result = extension->ReadRecord(slot, buffer.data(), &size);
  if (result == ERR_KL_INDEX) {
    log::Error(kPackerCategory, "ExtLogPacker::PackEvent ERR_KL_INDEX");
    return ExtEventOutcome::BeyondLast;
  }
  if (result == ERR_KL_INVALID_INDEX || result == ERR_KL_NOTENOUGHSPACE) {
    log::Error(kPackerCategory, "ExtLogPacker::PackEvent ERR_KL_INVALID_INDEX | ERR_KL_NOTENOUGHSPACE");
    return ExtEventOutcome::Unusable;
  }
  if (result != TECH_EXT_OK) {
    log::Error(kPackerCategory, "ExtLogPacker::PackEvent !TECH_EXT_OK");
    return ExtEventOutcome::Stop;
  }
  // The buffer stays terminated whatever length the extension reports.
  buffer[kRecordBufferSize] = '\0';
  raw->assign(buffer.data());
  return BuildExtLine(extension, raw->c_str(), context, line) ? ExtEventOutcome::Built : ExtEventOutcome::Unusable;
}

// Either bit of 0xC0 is enough. The test depends on the members Init sets, so Init has to assign
// them before it asks.
bool ExtLogPacker::IsEnabled() {
  return context_ && eventLog_ && extension_ && (logTypes_ & 0xC0) && maxrecords_ > 0;
}

bool ExtLogPacker::Init(int logTypes, int maxRecords, const cve::CVEContext* context, IKoLog* eventLog) {
  log::Debug(kPackerCategory, " ExtLogPacker::Init()");
  context_ = context;
  eventLog_ = eventLog;
  extension_ = GetScanBrokerExtLog(eventLog);
  maxrecords_ = maxRecords;
  logTypes_ = logTypes;
  if (!IsEnabled()) {
    log::Debug(kPackerCategory, "ExtLogPacker is not enabled!");
    return false;
  }
  // One past kBeforeFirstSlot wraps to 0, so without a stored position reading starts at the first
  // slot.
  lastSent_ = kBeforeFirstSlot;
  count_to_pack_ = 0;
  packed_ = 0;
  ReadSettings();
  std::lock_guard<std::mutex> hold(pending_->lock);
  // The stored slot seeds the cursor once per process, for example 41 gives 42. Later packs go on
  // from the cursor, since records read but not confirmed are already in the pending list; seeding
  // again would move back over them.
  if (!pending_->haveCursor) {
    pending_->cursor = lastSent_ + 1;
    pending_->haveCursor = true;
  }
  return true;
}

void ExtLogPacker::ReadSettings() {
  log::Debug(kPackerCategory, "ExtLogPacker::ReadSettings()");
  const char* name = extension_->GetName();
  if (!name) {
    log::Error(kPackerCategory, "Unable to get Tech ID");
    return;
  }
  uint64_t stored = 0;
  if (positions_ && positions_->Read(kTechExtensionsKey, name, &stored)) {
    lastSent_ = stored;
    log::Debug(kPackerCategory, "ExtLogPacker::ReadSettings id = " + std::to_string(stored));
  } else {
    log::Error(kPackerCategory, "ExtLogPacker Failed to Read setting");
  }
}

// A failed write is only logged; the next process then starts from the older stored slot.
void ExtLogPacker::SaveSettings(uint64_t slot) {
  const char* name = extension_ ? extension_->GetName() : nullptr;
  if (!name) return;
  if (positions_ && positions_->Write(kTechExtensionsKey, name, slot))
    log::Debug(kPackerCategory, "WriteBinaryToRegistry able to read setting from *nix registry");
  else
    log::Error(kPackerCategory, "WriteBinaryToRegistry return error code: -1");
}

int ExtLogPacker::CountToPack() {
  count_to_pack_ = 0;
  if (!IsEnabled()) return 0;
  log::Debug(kPackerCategory, "scanbroker.log - last sent id: " + std::to_string(lastSent_));
  uint64_t records = 0, bytes = 0;
  if (!extension_->GetRecordRange(lastSent_ + 1, &records, &bytes)) records = 0;
  log::Debug(kPackerCategory, "scanbroker.log - count: " + std::to_string(records) + ", size: " +
                                  std::to_string(bytes));
  // Count() takes the pending lock itself, and std::mutex is not recursive, so this must not run
  // while that lock is held.
  const uint64_t waiting = records + pending_->Count();
  if (waiting == 0) return 0;
  uint64_t count = waiting;
  // Both limits apply before the value is narrowed to int: 12000 waiting with a request for 20000
  // gives 9999. The result is an upper bound, and Pack may find fewer usable records.
  if (count > uint64_t(maxrecords_)) count = uint64_t(maxrecords_);
  if (count > uint64_t(kMaxExtRecordsPerPack)) count = kMaxExtRecordsPerPack;
  count_to_pack_ = int(count);
  log::Debug(kPackerCategory, "scanbroker.log - count to pack: " + std::to_string(count_to_pack_));
  return count_to_pack_;
}

int ExtLogPacker::Pack(FILE* file, int totalCount) {
  if (!IsEnabled() || !file || count_to_pack_ <= 0) {
    log::Debug(kPackerCategory, "ExtLogPacker::Pack invalid agruments or not enabled");
    return 0;
  }
  NormalizeSendCount(totalCount);
  if (count_to_pack_ > kMaxExtRecordsPerPack) count_to_pack_ = kMaxExtRecordsPerPack;

  char header[64];
  const int headerLength = snprintf(header, sizeof header, "%04d %04d %04d %s\r\n", 1, int(kExtHeaderLength), 1,
                                    kScanBroker);
  if (headerLength != int(kExtHeaderLength)) return -1;
  if (fwrite(header, 1, kExtHeaderLength, file) != kExtHeaderLength) {
    log::Error(kPackerCategory, "ExtLogPacker::WriteExtsHeader failed to write expected bytes");
    return -1;
  }

  std::lock_guard<std::mutex> hold(pending_->lock);
  std::string records, line, raw;
  // `packed` counts lines written, `taken` counts pending records this pack accounts for,
  // including ones whose line could not be built. With 3 pending records, one of them unusable,
  // and 2 new ones, packed is 4 and taken is 5.
  int packed = 0, taken = 0;
  // First what an unconfirmed posting carried, then new records.
  for (const PendingExtRecords::Record& record : pending_->records) {
    if (taken >= count_to_pack_) break;
    ++taken;
    if (!BuildExtLine(extension_, record.text.c_str(), *context_, &line)) continue;
    records += line;
    ++packed;
  }
  uint64_t slot = pending_->cursor;
  log::Debug(kPackerCategory, "scanbroker.log - trying first: " + std::to_string(slot) + ", count: " +
                                  std::to_string(count_to_pack_));
  const uint64_t start = slot;
  bool wrapped = false;
  // Starting at slot 7 with 9 as the last, this reads 7 to 9, finds 10 beyond the end, goes on
  // from 0 and stops on reaching 7 again. Slot 0 beyond the end means an empty ring, and breaking
  // there prevents an endless loop.
  while (taken < count_to_pack_) {
    if (wrapped && slot == start) break;  // once round the ring
    const ExtEventOutcome outcome = PackEvent(extension_, slot, *context_, &raw, &line);
    if (outcome == ExtEventOutcome::Stop) break;
    if (outcome == ExtEventOutcome::BeyondLast) {
      if (slot == 0) break;
      slot = 0;
      wrapped = true;
      pending_->cursor = 0;
      continue;
    }
    // Unusable slots move the cursor on without using up the count. A usable record is stored as
    // raw text, so its line can be rebuilt for another posting.
    if (outcome == ExtEventOutcome::Built) {
      records += line;
      pending_->records.push_back({slot, raw});
      ++packed;
      ++taken;
    }
    ++slot;
    pending_->cursor = slot;
  }
  packed_ = packed;
  inFlight_ = taken;

  char countLine[32];
  // The count line precedes the records in the file but is known only after they are built, which
  // is why they are gathered in a string first. If a write fails from here on, the records stay
  // pending and the next pack takes them first.
  const int countLength = snprintf(countLine, sizeof countLine, "%04d %04d %04d %04d\r\n", 1,
                                   int(kCountLineLength), 0, packed);
  if (countLength != int(kCountLineLength)) {
    log::Error(kPackerCategory, "ExtLogPacker::WriteExtsHeader snprintf has failed");
    return -1;
  }
  if (fwrite(countLine, 1, kCountLineLength, file) != kCountLineLength) {
    log::Error(kPackerCategory, "ExtLogPacker::WriteExtHeader failed to write expected bytes");
    return -1;
  }
  if (fwrite(records.data(), 1, records.size(), file) != records.size()) {
    log::Debug(kPackerCategory, "ExtLogPacker::Pack Failed to write expected bytes");
    return -1;
  }
  log::Debug(kPackerCategory, "scanbroker.log - last packed id: " + std::to_string(pending_->cursor - 1));
  log::Debug(kPackerCategory, "scanbroker.log - packed count: " + std::to_string(packed));
  // With no usable record the section still has its two header lines, 27 + 21 = 48 bytes, and a
  // count of 0000.
  return int(kExtHeaderLength + kCountLineLength + records.size());
}

void ExtLogPacker::UpdatePackfileHeader(PackfileHeader* header, int sectionSize) {
  header->AddSection(kExtLogEntryOffset, kExtLogFlag, uint32_t(sectionSize), uint32_t(packed_));
}

// A failed posting changes nothing here, so its records stay at the front of the pending list for
// the next pack.
void ExtLogPacker::PostUpload(bool success) {
  if (!IsEnabled() || !success) return;
  uint64_t slot;
  {
    std::lock_guard<std::mutex> hold(pending_->lock);
    for (int i = 0; i < inFlight_ && !pending_->records.empty(); ++i) pending_->records.pop_front();
    inFlight_ = 0;
    // Everything before the first unconfirmed record is on the server.
    slot = pending_->records.empty() ? pending_->cursor - 1 : pending_->records.front().slot - 1;
  }
  SaveSettings(slot);
}

}  // namespace orb
