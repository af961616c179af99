// The event-log library libKoLog: the system and security event logs and one
// extension log per plug-in ("technology"). Callers see only these abstract
// interfaces; KlCreateKoLog and KlDeleteKoLog are the library's entry points.
#pragma once

#include <cstdint>

#include "eventlog/idebuglog.h"

// Results of the event-log library (32-bit signed).
inline constexpr int ERR_KL_FAIL = -1;
inline constexpr int ERR_KL_CORRUPT = -101;
inline constexpr int ERR_KL_NOTENOUGHSPACE = -102;
inline constexpr int ERR_KL_BADLOG = -103;
inline constexpr int ERR_KL_INVALID_INDEX = -104;
inline constexpr int ERR_KL_BADSIZE = -105;
inline constexpr int ERR_KL_TEMPFILE = -106;
inline constexpr int ERR_KL_INDEX = -107;
inline constexpr int ERR_KL_NOFILE = -108;
inline constexpr int ERR_KL_NOMEMORY = -109;
inline constexpr int ERR_KL_EXTENSION = -110;
inline constexpr int ERR_KL_NOEXTMAP = -111;
inline constexpr int ERR_KL_BADARG = -112;
inline constexpr int ERR_KL_NULLARG = -113;

// Results of the extension operations (positive; negative ones as above).
inline constexpr int TECH_EXT_OK = 0;
inline constexpr int TECH_EXT_NOT_OPEN = 1;
inline constexpr int TECH_EXT_EMPTY_NAME = 2;
inline constexpr int TECH_EXT_NAME_TOO_LONG = 3;
inline constexpr int TECH_EXT_BAD_ARG = 4;
inline constexpr int TECH_EXT_DUPLICATE = 5;
inline constexpr int TECH_EXT_NOT_FOUND = 6;
inline constexpr int TECH_EXT_ENCODE_FAILED = 7;
inline constexpr int TECH_EXT_EMPTY = 8;

// Limits of one system or security log record.
inline constexpr uint32_t KL_MAX_SOURCE = 32;
inline constexpr uint32_t KL_MAX_TEXT = 1024;
inline constexpr uint32_t KL_MAX_DATA = 65536;

// One record as passed to writing and read back (an in-memory form; the file
// holds it as a text line).
struct KoLogEventRecord {
  uint64_t time;  // FILETIME; filled by reading, stamped by writing
  uint32_t reserved;
  uint32_t eventId;
  uint32_t category;
  char source[KL_MAX_SOURCE + 1];
  uint32_t severity;
  char text[KL_MAX_TEXT + 1];
  uint32_t dataLength;
  uint8_t data[KL_MAX_DATA];
};

class ITechnologyExtension {
 public:
  virtual ~ITechnologyExtension() = default;
  virtual int AddEvent(uint64_t time1, uint64_t time2, uint32_t type, uint32_t length,
                       const void* data) = 0;
  virtual int EncodeHex(char* out, uint64_t* outSize, const void* source,
                        uint64_t* sourceLength) = 0;
  // Index of the entry read most recently, -1 when none.
  virtual int64_t GetRecordCount() = 0;
  virtual bool GetRecordRange(uint64_t ignored, uint64_t* recordCount, uint64_t* byteCount) = 0;
  virtual const char* GetName() = 0;
  virtual bool IsOpen() = 0;
  virtual int ReadRecord(uint64_t index, char* buffer, uint64_t* size) = 0;
  virtual int SetName(const char* name) = 0;
  virtual int SetFileName(const char* name, const char* fileName) = 0;
};

// Technology name to extension, in byte order of the names; owns its
// extensions.
class ITechnologyExtensionMap {
 public:
  virtual ~ITechnologyExtensionMap() = default;
  virtual int AddExtension(const char* name, ITechnologyExtension* extension) = 0;
  virtual int GetCount() = 0;
  virtual int FindExtension(const char* name, ITechnologyExtension** out) = 0;
  virtual int GetExtensionAt(int index, ITechnologyExtension** out) = 0;
};

// Log indexes: 0 the system log, 1 the security log.
class IKoLog {
 public:
  virtual ~IKoLog() = default;
  virtual uint32_t GetMaxLogAge(uint32_t index) = 0;
  virtual uint32_t GetMaxLogSize(uint32_t index) = 0;
  virtual void Flush() = 0;
  virtual int SetMaxLogSize(uint32_t size, uint32_t index) = 0;
  virtual int SetMaxLogAge(uint32_t days, uint32_t index) = 0;
  virtual int ClearLog(uint32_t index) = 0;
  virtual int GetLogInfo(void* out, uint32_t outSize) = 0;
  virtual uint32_t GetRecordCount(uint32_t index) = 0;
  virtual int GetFirstRecordNumber(uint32_t index, uint64_t* out) = 0;
  virtual int WriteSystemEvent(uint32_t eventId, uint32_t category, const char* source,
                               uint32_t severity, const char* text, const void* data,
                               uint32_t dataLength) = 0;
  virtual int AddTechnologyExtensionEvent(const char* technology, uint64_t time1, uint64_t time2,
                                          uint32_t type, uint32_t length, const void* data) = 0;
  virtual int ReadRecord(uint64_t recordNumber, KoLogEventRecord* out) = 0;
  virtual int ReloadIndex(uint32_t index) = 0;
  virtual int GetFileSize(uint32_t index, uint32_t* out) = 0;
  virtual int IsLogEnabled(uint32_t index) = 0;
  virtual int SetLogEnabled(int value, uint32_t index) = 0;
  virtual int CreateTechnologyExtensions(const char** names, int count, const char* directory) = 0;
  virtual void ReleaseTechnologyExtensions() = 0;
  virtual int GetTechnologyExtensionMap(ITechnologyExtensionMap** out) = 0;
};

extern "C" {
// Opens (or creates) both logs; the object is returned even when a file could
// not be opened. debugLog may be null. autoReset: a failed system-event append
// of a damaged log clears the log and is tried once more.
__attribute__((visibility("default"))) IKoLog* KlCreateKoLog(const char* systemLogPath,
                                                             const char* securityLogPath,
                                                             IDebugLog* debugLog, int autoReset);
// Destroys a log object made by KlCreateKoLog; null is ignored.
__attribute__((visibility("default"))) void KlDeleteKoLog(IKoLog* log);
}
