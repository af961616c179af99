// An extension log held in memory (a ring of record texts with a read and a
// write position, answering as the event-log library's extensions do), and
// an event log that holds only it: the fuzz target and the tests that need
// more records than a ring file keeps.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "eventlog/kolog.h"

namespace orbmem {

// Two slot indexes drive the ring: the last one read and the last one written. When they are equal
// nothing waits to be read, which is also the starting state with both at -1.
class MemExtension : public ITechnologyExtension {
 public:
  // The slots start as empty strings. At least one is needed, since Add takes a remainder by their
  // number.
  explicit MemExtension(std::string name, size_t slots) : name_(std::move(name)), slots_(slots) {}

  // Appends a stored record text at the next slot.
  void Add(const std::string& text) {
    // Nothing checks for unread text. With three slots and slot 0 read last, a third Add lands on
    // slot 0 again and the ring looks empty, so callers must keep fewer records waiting.
    lastWritten_ = (lastWritten_ + 1) % int64_t(slots_.size());
    slots_[size_t(lastWritten_)] = text;
  }

  // Records enter through Add alone; the library's own way in is refused.
  int AddEvent(uint64_t, uint64_t, uint32_t, uint32_t, const void*) override { return ERR_KL_FAIL; }
  // `outSize` is the room in `out` on entry and the digits written on return; no terminator is
  // added. Encoding stops before the first CR or LF, so "da\r\n" gives "6461" and a size of 4.
  int EncodeHex(char* out, uint64_t* outSize, const void* source, uint64_t* sourceLength) override {
    if (!out || !outSize || !source || !sourceLength) return TECH_EXT_BAD_ARG;
    static const char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(source);
    uint64_t n = 0;
    while (n < *sourceLength && bytes[n] != '\r' && bytes[n] != '\n') ++n;
    // Tested before the first digit is written, so a short buffer stays untouched.
    if (*outSize < 2 * n) return ERR_KL_NOMEMORY;
    for (uint64_t i = 0; i < n; ++i) {
      out[2 * i] = kDigits[bytes[i] >> 4];
      out[2 * i + 1] = kDigits[bytes[i] & 0xf];
    }
    *outSize = 2 * n;
    return TECH_EXT_OK;
  }
  // Gives the slot last read, -1 before any read. GetRecordRange is what counts waiting records.
  int64_t GetRecordCount() override { return lastRead_; }
  bool GetRecordRange(uint64_t, uint64_t* records, uint64_t* bytes) override {
    if (!records || !bytes) return false;
    *records = 0;
    *bytes = 0;
    // Walks from the slot after the last read up to the last written. With three slots, last read
    // 1 and last written 0, it visits 2 and 0 and counts two.
    for (int64_t i = lastRead_; i != lastWritten_;) {
      i = (i + 1) % int64_t(slots_.size());
      ++*records;
      *bytes += slots_[size_t(i)].size();
    }
    return true;
  }
  const char* GetName() override { return name_.c_str(); }
  bool IsOpen() override { return true; }
  // `size` is the buffer's room on entry and the text's length, without its terminator, on
  // success. Success alone moves the read position, so a call that failed for lack of room can be
  // repeated.
  int ReadRecord(uint64_t index, char* buffer, uint64_t* size) override {
    if (!buffer || !size) return ERR_KL_BADARG;
    // Comes before the index test, so an empty ring answers the same for any index.
    if (lastRead_ == lastWritten_) {
      *size = 0;
      return TECH_EXT_EMPTY;
    }
    if (index >= slots_.size()) return ERR_KL_INDEX;
    const std::string& text = slots_[size_t(index)];
    // One byte more for the terminator: a text of 5 needs room for 6.
    if (*size < text.size() + 1) return ERR_KL_NOTENOUGHSPACE;
    memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    *size = text.size();
    // The index is taken as given, so a caller can move the read position to any slot, not just
    // the next.
    lastRead_ = int64_t(index);
    return 0;
  }
  int SetName(const char*) override { return 0; }
  int SetFileName(const char*, const char*) override { return 0; }

 private:
  std::string name_;
  std::vector<std::string> slots_;
  int64_t lastRead_ = -1;
  int64_t lastWritten_ = -1;
};

// Holds a pointer it does not own; the extension must outlive the map.
class MemExtensionMap : public ITechnologyExtensionMap {
 public:
  explicit MemExtensionMap(ITechnologyExtension* only) : only_(only) {}
  int AddExtension(const char*, ITechnologyExtension*) override { return TECH_EXT_DUPLICATE; }
  int GetCount() override { return 1; }
  // The name is not compared, so any lookup finds the one extension.
  int FindExtension(const char*, ITechnologyExtension** out) override {
    *out = only_;
    return 0;
  }
  int GetExtensionAt(int index, ITechnologyExtension** out) override {
    if (index != 0 || !out) return TECH_EXT_NOT_FOUND;
    *out = only_;
    return 0;
  }

 private:
  ITechnologyExtension* only_;
};

// An event log with an empty system log and one extension.
class MemKoLog : public IKoLog {
 public:
  // The extension stays the caller's and has to live as long as this log.
  explicit MemKoLog(ITechnologyExtension* extension) : map_(extension) {}
  uint32_t GetMaxLogAge(uint32_t) override { return 0; }
  uint32_t GetMaxLogSize(uint32_t) override { return 0; }
  void Flush() override {}
  int SetMaxLogSize(uint32_t, uint32_t) override { return 0; }
  int SetMaxLogAge(uint32_t, uint32_t) override { return 0; }
  int ClearLog(uint32_t) override { return 0; }
  int GetLogInfo(void*, uint32_t) override { return 0; }
  uint32_t GetRecordCount(uint32_t) override { return 0; }
  // Succeeds although there are no records; SysLogPacker::CountToPack then stops at the record
  // count of 0.
  int GetFirstRecordNumber(uint32_t, uint64_t* out) override {
    *out = 0;
    return 0;
  }
  int WriteSystemEvent(uint32_t, uint32_t, const char*, uint32_t, const char*, const void*, uint32_t) override {
    return ERR_KL_FAIL;
  }
  int AddTechnologyExtensionEvent(const char*, uint64_t, uint64_t, uint32_t, uint32_t, const void*) override {
    return ERR_KL_FAIL;
  }
  int ReadRecord(uint64_t, KoLogEventRecord*) override { return ERR_KL_INVALID_INDEX; }
  int ReloadIndex(uint32_t) override { return 0; }
  int GetFileSize(uint32_t, uint32_t*) override { return 0; }
  int IsLogEnabled(uint32_t) override { return 1; }
  int SetLogEnabled(int, uint32_t) override { return 0; }
  int CreateTechnologyExtensions(const char**, int, const char*) override { return 0; }
  void ReleaseTechnologyExtensions() override {}
  // Hands out the log's own member, valid while the log exists.
  int GetTechnologyExtensionMap(ITechnologyExtensionMap** out) override {
    *out = &map_;
    return 0;
  }

 private:
  MemExtensionMap map_;
};

}  // namespace orbmem
