/*
 * Serves the system log (index 0) and the security log (index 1) and passes extension events on to
 * a named technology extension. Operations on the two logs run under lock_ through the
 * EventLogFile of that index; setters, clear and reload then copy the limits from its header into
 * atomics, which the limit getters read. System events become a fixed-size record before the lock
 * is taken. Extension events need CreateTechnologyExtensions first and are refused again after
 * ReleaseTechnologyExtensions.
 */
#include "eventlog/ckolog.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "eventlog/techext.h"

namespace kor::kolog {

namespace {
// Indexed by log number, so the order has to match paths_ and logs_.
constexpr const char* kCorrupt[2] = {"***** kolog: System log is corrupted, deleting contents",
                                     "***** kolog: Security log is corrupted, deleting contents"};
}

void CKoLog::Debug(const char* text) const {
  if (debugLog_) debugLog_->Log(0, "kolog", text);
}

CKoLog::CKoLog(const char* systemLogPath, const char* securityLogPath, IDebugLog* debugLog, int autoReset)
    : debugLog_(debugLog), autoReset_(autoReset) {
  lock_.SetCreator(__FILE__, __LINE__);
  KOLOG_HOLD(lock_);
  paths_[0] = systemLogPath ? systemLogPath : "";
  paths_[1] = securityLogPath ? securityLogPath : "";
  for (uint32_t i = 0; i < 2; ++i) {
    logs_[i] = std::make_unique<EventLogFile>(i, debugLog);
    logs_[i]->Open(paths_[i]);
    // A log whose table cannot be rebuilt is emptied here whatever autoReset_ says. The limits are
    // copied after that, so they match the header Clear leaves.
    if (!logs_[i]->RebuildTable()) {
      Debug(kCorrupt[i]);
      logs_[i]->Clear();
    }
    maxSize_[i] = logs_[i]->header().maxSize;
    maxAge_[i] = logs_[i]->header().maxAge;
  }
  map_ = nullptr;
}

CKoLog::~CKoLog() {
  KOLOG_HOLD(lock_);
  logs_[0].reset();
  logs_[1].reset();
}

uint32_t CKoLog::GetMaxLogAge(uint32_t index) { return index < 2 ? maxAge_[index].load() : 0; }

uint32_t CKoLog::GetMaxLogSize(uint32_t index) { return index < 2 ? maxSize_[index].load() : 0; }

int CKoLog::SetMaxLogSize(uint32_t size, uint32_t index) {
  if (index > 1) return ERR_KL_BADLOG;
  if (size <= kLogHeaderSize) return ERR_KL_BADSIZE;
  KOLOG_HOLD(lock_);
  int rc = logs_[index]->SetMaxSize(size);
  // Refreshed even when rc reports an error, so the getters show what the header holds and not the
  // size asked for.
  maxSize_[index] = logs_[index]->header().maxSize;
  return rc;
}

int CKoLog::SetMaxLogAge(uint32_t days, uint32_t index) {
  if (index > 1) return ERR_KL_BADLOG;
  if (days == 0) return ERR_KL_FAIL;
  KOLOG_HOLD(lock_);
  int rc = logs_[index]->SetMaxAge(days);
  maxAge_[index] = logs_[index]->header().maxAge;
  return rc;
}

int CKoLog::ClearLog(uint32_t index) {
  if (index > 1) return 0;
  KOLOG_HOLD(lock_);
  int rc = logs_[index]->Clear();
  maxSize_[index] = logs_[index]->header().maxSize;
  maxAge_[index] = logs_[index]->header().maxAge;
  return rc;
}

int CKoLog::GetLogInfo(void* out, uint32_t outSize) {
  if (!out || outSize < 40) return ERR_KL_FAIL;
  // Ten 32-bit words make up the 40 bytes checked above; words 2 to 9 stay zero. The count goes
  // low half first: 0x100000002 events give the words 2 and 1.
  uint32_t words[10] = {};
  uint64_t events = events_.load();
  words[0] = static_cast<uint32_t>(events);
  words[1] = static_cast<uint32_t>(events >> 32);
  memcpy(out, words, sizeof words);
  return 0;
}

uint32_t CKoLog::GetRecordCount(uint32_t index) {
  if (index > 1) return 0;
  KOLOG_HOLD(lock_);
  return logs_[index]->header().count;
}

int CKoLog::GetFirstRecordNumber(uint32_t index, uint64_t* out) {
  if (index > 1) return ERR_KL_BADLOG;
  if (!out) return ERR_KL_FAIL;
  KOLOG_HOLD(lock_);
  // Last 9 with 4 records gives 6 as the first number. The test for last below count keeps the
  // unsigned subtraction from wrapping.
  const LogHeader& h = logs_[index]->header();
  *out = h.last < h.count ? 0 : h.last + 1 - h.count;
  return 0;
}

int CKoLog::WriteSystemEvent(uint32_t eventId, uint32_t category, const char* source, uint32_t severity,
                             const char* text, const void* data, uint32_t dataLength) {
  // A disabled log reports success and leaves the event uncounted; past this point it is counted
  // even if the append fails.
  if (!systemLogEnabled_.load()) return 0;
  events_.fetch_add(1);
  // About 66 KiB: kept off the stack of the caller's thread, and not cleared
  // (every field the append reads is set below).
  auto record = std::make_unique_for_overwrite<KoLogEventRecord>();
  record->time = 0;
  record->reserved = 0;
  record->eventId = eventId;
  record->category = category;
  record->severity = severity;
  // strnlen stops at the limit, so an overlong source is cut and its terminator lands at index
  // KL_MAX_SOURCE at most. Null becomes an empty string.
  size_t n = source ? strnlen(source, KL_MAX_SOURCE) : 0;
  if (n) memcpy(record->source, source, n);
  record->source[n] = '\0';
  n = text ? strnlen(text, KL_MAX_TEXT) : 0;
  if (n) memcpy(record->text, text, n);
  record->text[n] = '\0';
  // Null data means no data, whatever dataLength says.
  record->dataLength = data ? std::min(dataLength, KL_MAX_DATA) : 0;
  if (record->dataLength) memcpy(record->data, data, record->dataLength);

  KOLOG_HOLD(lock_);
  int rc = logs_[0]->Append(*record);
  // Only a damaged log is given up; a record too large for any log is not
  // worth the records already there.
  if (rc != 0 && autoReset_ && (rc == ERR_KL_CORRUPT || rc == ERR_KL_FAIL)) {
    // ClearLog takes lock_ again on this thread, so the lock has to be re-entrant. The same record
    // is then appended once more, and the caller gets the second result.
    ClearLog(0);
    rc = logs_[0]->Append(*record);
  }
  return rc;
}

int CKoLog::ReadRecord(uint64_t recordNumber, KoLogEventRecord* out) {
  if (!out) return ERR_KL_FAIL;
  KOLOG_HOLD(lock_);
  return logs_[0]->Read(recordNumber, out);
}

int CKoLog::ReloadIndex(uint32_t index) {
  if (index > 1) return ERR_KL_BADLOG;
  KOLOG_HOLD(lock_);
  logs_[index]->Reload();
  maxSize_[index] = logs_[index]->header().maxSize;
  maxAge_[index] = logs_[index]->header().maxAge;
  return 0;
}

// Here 1 means success and 0 failure, unlike the methods that return error codes.
int CKoLog::GetFileSize(uint32_t index, uint32_t* out) {
  if (index > 1 || !out) return 0;
  KOLOG_HOLD(lock_);
  return logs_[index]->FileSize(out) ? 1 : 0;
}

int CKoLog::IsLogEnabled(uint32_t index) { return index == 0 ? systemLogEnabled_.load() : 1; }

int CKoLog::SetLogEnabled(int value, uint32_t index) {
  if (index != 0) return ERR_KL_BADLOG;
  systemLogEnabled_ = value;
  return 0;
}

int CKoLog::AddTechnologyExtensionEvent(const char* technology, uint64_t time1, uint64_t time2, uint32_t type,
                                        uint32_t length, const void* data) {
  // The daemon creates the map before its plug-ins run and releases it after
  // they stopped.
  ITechnologyExtensionMap* map = map_;
  if (!map) return ERR_KL_NOEXTMAP;
  ITechnologyExtension* extension = nullptr;
  int rc = map->FindExtension(technology, &extension);
  if (rc != 0) return rc;
  // A lookup that succeeds without an extension drops the event and still reports success.
  if (!extension) return 0;
  return extension->AddEvent(time1, time2, type, length, data);
}

int CKoLog::CreateTechnologyExtensions(const char** names, int count, const char* directory) {
  KOLOG_HOLD(lock_);
  Debug("creating tech extension map");
  auto* map = new (std::nothrow) CTechnologyExtensionMap();
  if (!map) {
    Debug("err: failed to create the tech extension map");
    return ERR_KL_NOMEMORY;
  }
  // The new map is visible before it is filled, and pointers to the old one are dead from here on.
  // If an extension fails below, the map stays in place with those already added.
  delete map_.exchange(map);
  std::string dir = directory ? directory : "";
  for (int i = 0; names && i < count; ++i) {
    const char* name = names[i] ? names[i] : "";
    // No separator is added, so directory has to end in a slash: "/tmp/x/" and "Fz" give
    // "/tmp/x/Fz.log".
    std::string fileName = dir + name + ".log";
    auto* extension = new (std::nothrow) CTechnologyExtension(name, fileName.c_str(), this, debugLog_);
    std::string line = std::string("creating tech extension ") + name;
    Debug(line.c_str());
    if (!extension) {
      line = std::string("err: failed to create tech extension ") + name;
      Debug(line.c_str());
      return ERR_KL_EXTENSION;
    }
    if (map->AddExtension(name, extension) != TECH_EXT_OK) {
      // Not in the map: nothing else refers to it.
      delete extension;
      line = std::string("err: failed to add tech extension ") + name + " to the map";
      Debug(line.c_str());
      return ERR_KL_EXTENSION;
    }
  }
  return 0;
}

void CKoLog::ReleaseTechnologyExtensions() {
  KOLOG_HOLD(lock_);
  delete map_.exchange(nullptr);
}

// The map stays owned by this object: the pointer holds only until the next create or release
// call. On failure *out is not written.
int CKoLog::GetTechnologyExtensionMap(ITechnologyExtensionMap** out) {
  if (!out) {
    Debug("Invalid address to get Tech Extension map");
    return ERR_KL_NOEXTMAP;
  }
  KOLOG_HOLD(lock_);
  ITechnologyExtensionMap* map = map_.load();
  if (!map) {
    Debug("Tech Extension Map pointer is NULL");
    return ERR_KL_NOEXTMAP;
  }
  *out = map;
  return 0;
}

}  // namespace kor::kolog
