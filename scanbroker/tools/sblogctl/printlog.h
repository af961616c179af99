// An event log that writes nothing: it prints each event it is given (or
// only counts them), for sblogctl and its tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "eventlog/kolog.h"
#include "scanbroker/logpipe/results.h"

namespace kor::sblogctl {

// Only the two event methods do any work. The others answer for an enabled log without records:
// changes report success and do nothing, and reads fail.
class PrintingKoLog : public IKoLog {
 public:
  PrintingKoLog(FILE* out, bool quiet) : out_(out), quiet_(quiet) {}
  uint64_t events() const { return events_; }

  uint32_t GetMaxLogAge(uint32_t) override { return 0; }
  uint32_t GetMaxLogSize(uint32_t) override { return 0; }
  void Flush() override {}
  int SetMaxLogSize(uint32_t, uint32_t) override { return 0; }
  int SetMaxLogAge(uint32_t, uint32_t) override { return 0; }
  int ClearLog(uint32_t) override { return 0; }
  // The failing getters leave their output untouched, so a caller has to check the result before
  // it uses the value.
  int GetLogInfo(void*, uint32_t) override { return ERR_KL_FAIL; }
  uint32_t GetRecordCount(uint32_t) override { return 0; }
  int GetFirstRecordNumber(uint32_t, uint64_t*) override { return ERR_KL_FAIL; }
  int WriteSystemEvent(uint32_t eventId, uint32_t category, const char* source, uint32_t severity, const char* text,
                       const void* data, uint32_t dataLength) override;
  int AddTechnologyExtensionEvent(const char* technology, uint64_t time1, uint64_t time2, uint32_t type,
                                  uint32_t length, const void* data) override;
  int ReadRecord(uint64_t, KoLogEventRecord*) override { return ERR_KL_FAIL; }
  int ReloadIndex(uint32_t) override { return 0; }
  int GetFileSize(uint32_t, uint32_t*) override { return ERR_KL_FAIL; }
  // Answers yes for every log, so a caller that asks first still sends its events.
  int IsLogEnabled(uint32_t) override { return 1; }
  int SetLogEnabled(int, uint32_t) override { return 0; }
  int CreateTechnologyExtensions(const char**, int, const char*) override { return 0; }
  void ReleaseTechnologyExtensions() override {}
  // The pointer is not set; the result code alone says that there is no map.
  int GetTechnologyExtensionMap(ITechnologyExtensionMap**) override { return ERR_KL_NOEXTMAP; }

 private:
  // Borrowed: the class neither closes nor flushes it, so the stream must outlive the log and the
  // caller flushes.
  FILE* out_;
  bool quiet_;
  // Grows in quiet mode too, since it is the total that drain reports.
  uint64_t events_ = 0;
};

// Debug texts to stderr.
class StderrSink : public logpipe::IVelDebugSink {
 public:
  void Log(const char* text) override;
};

// Settings given on the command line; everything else at its default.
class MapSettings : public logpipe::ILogSettings {
 public:
  // The last value for a path wins: --count 5 --count 7 leaves 7.
  void Set(const std::string& path, uint32_t value) { values_[path] = value; }
  uint32_t GetDword(const char* path, uint32_t defaultValue) override;

 private:
  // Keyed by the full path with its backslashes, compared exactly and with regard to case.
  std::map<std::string, uint32_t> values_;
};

}  // namespace kor::sblogctl
