// The event-log object behind IKoLog: the system and security logs, the
// technology extension map, the debug-log sink and one owner-recording lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "eventlog/kolog.h"
#include "eventlog/kologlock.h"
#include "eventlog/logfile.h"

namespace kor::kolog {

// The IKoLog methods check the log index before using it on the arrays below. Writing events,
// reading records and switching a log off concern the system log only.
class CKoLog : public IKoLog {
 public:
  CKoLog(const char* systemLogPath, const char* securityLogPath, IDebugLog* debugLog, int autoReset);
  ~CKoLog() override;

  uint32_t GetMaxLogAge(uint32_t index) override;
  uint32_t GetMaxLogSize(uint32_t index) override;
  void Flush() override {}
  int SetMaxLogSize(uint32_t size, uint32_t index) override;
  int SetMaxLogAge(uint32_t days, uint32_t index) override;
  int ClearLog(uint32_t index) override;
  int GetLogInfo(void* out, uint32_t outSize) override;
  uint32_t GetRecordCount(uint32_t index) override;
  int GetFirstRecordNumber(uint32_t index, uint64_t* out) override;
  int WriteSystemEvent(uint32_t eventId, uint32_t category, const char* source, uint32_t severity,
                       const char* text, const void* data, uint32_t dataLength) override;
  int AddTechnologyExtensionEvent(const char* technology, uint64_t time1, uint64_t time2, uint32_t type,
                                  uint32_t length, const void* data) override;
  int ReadRecord(uint64_t recordNumber, KoLogEventRecord* out) override;
  int ReloadIndex(uint32_t index) override;
  int GetFileSize(uint32_t index, uint32_t* out) override;
  int IsLogEnabled(uint32_t index) override;
  int SetLogEnabled(int value, uint32_t index) override;
  int CreateTechnologyExtensions(const char** names, int count, const char* directory) override;
  void ReleaseTechnologyExtensions() override;
  int GetTechnologyExtensionMap(ITechnologyExtensionMap** out) override;

  // For tests and diagnosis.
  EventLogFile& log(uint32_t index) { return *logs_[index]; }
  KoLogLock& lock() { return lock_; }

 private:
  void Debug(const char* text) const;

  // Grows only: ClearLog leaves it alone, so it is not the number of records in the log.
  std::atomic<uint64_t> events_{0};  // log information words 0-1
  KoLogLock lock_{__FILE__, __LINE__};
  std::string paths_[2];
  // Filled by the constructor and reset only by the destructor, so the methods use them without a
  // null check.
  std::unique_ptr<EventLogFile> logs_[2];
  // Limits are read without the lock.
  std::atomic<uint32_t> maxSize_[2];
  std::atomic<uint32_t> maxAge_[2];
  // Owned by this object and swapped under lock_. AddTechnologyExtensionEvent reads it without the
  // lock, so no event may be under way while the map is replaced or released.
  std::atomic<ITechnologyExtensionMap*> map_{nullptr};
  // For the system log only; IsLogEnabled hands back the stored value, which need not be 0 or 1.
  std::atomic<int> systemLogEnabled_{1};
  IDebugLog* debugLog_;
  // Nonzero lets WriteSystemEvent empty a damaged system log and try again.
  int autoReset_;
};

}  // namespace kor::kolog
