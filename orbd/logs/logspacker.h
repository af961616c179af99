// One upload request of the log provider turned into one upload pack: the
// system-log section, the extension-log section (each present only when its
// packer wrote one), then a 140-byte packfile header that tells the server
// where each section lies and how many records it holds. The pack is built
// in an anonymous temporary file and read back whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/xml/records.h"
#include "eventlog/kolog.h"
#include "orbd/logs/uploadpositions.h"

namespace orb {

inline constexpr uint32_t kPackfileHeaderSize = 140;
inline constexpr uint32_t kSysLogFlag = 0x01;
inline constexpr uint32_t kExtLogFlag = 0x40;
inline constexpr uint32_t kSysLogEntryOffset = 24;
inline constexpr uint32_t kExtLogEntryOffset = 128;
inline constexpr uint32_t kSignatureOffset = 108;

// The packfile header as it is written: unsigned 32-bit little-endian words.
struct PackfileHeader {
  uint8_t bytes[kPackfileHeaderSize];

  void Init();
  uint32_t Word(uint32_t offset) const;
  void SetWord(uint32_t offset, uint32_t value);
  // Records a section written at the current end of the sections.
  void AddSection(uint32_t entryOffset, uint32_t flag, uint32_t size, uint32_t count);
  uint32_t SectionsSize() const { return Word(4); }
};

// Records of an extension log that were read from the ring but whose
// upload the server has not confirmed yet. The extension's own read
// position has moved past them, so they are kept here until a posting
// succeeds and packed again first after a failed one. Shared with the
// remaining-log count of the local socket.
class PendingExtRecords {
 public:
  struct Record {
    uint64_t slot;
    std::string text;  // the stored record text as the extension gave it
  };

  static PendingExtRecords* Process();

  std::mutex lock;
  std::deque<Record> records;
  bool haveCursor = false;  // false until this process read the ring
  uint64_t cursor = 0;      // the next slot to read

  size_t Count() {
    std::lock_guard<std::mutex> hold(lock);
    return records.size();
  }
};

// The log packer contract; the share-out rule is common.
class ILogPacker {
 public:
  virtual ~ILogPacker() = default;
  virtual bool IsEnabled() = 0;
  virtual bool Init(int logTypes, int maxRecords, const cve::CVEContext* context, IKoLog* eventLog) = 0;
  virtual int CountToPack() = 0;
  // Scales count_to_pack_ to this packer's share of the request.
  virtual void NormalizeSendCount(int totalCount);
  // The section's size in bytes, 0 for no section, -1 on failure.
  virtual int Pack(FILE* file, int totalCount) = 0;
  virtual void UpdatePackfileHeader(PackfileHeader* header, int sectionSize) = 0;
  virtual void PostUpload(bool success) = 0;

 protected:
  int logTypes_ = 0;
  int maxrecords_ = 0;
  const cve::CVEContext* context_ = nullptr;
  IKoLog* eventLog_ = nullptr;
  uint64_t lastSent_ = 0;
  int count_to_pack_ = 0;
  int packed_ = 0;
};

class LogsPacker {
 public:
  explicit LogsPacker(UploadPositions* positions = UploadPositions::Registry(),
                      PendingExtRecords* pending = PendingExtRecords::Process());
  ~LogsPacker();
  LogsPacker(const LogsPacker&) = delete;
  LogsPacker& operator=(const LogsPacker&) = delete;

  // The pack's length (> 0) with `out` holding it; 0 for nothing to send or
  // a failed read-back; -1 when the request cannot be served.
  int PackToMemory(int logTypes, int maxRecords, const cve::CVEContext* context, IKoLog* eventLog,
                           std::vector<unsigned char>& out);
  void UploadResult(bool success);

 private:
  int InitPackfileHeader(int totalCount);
  int FileToMemory(std::vector<unsigned char>& out);
  void CloseFile();

  int logTypes_ = 0;
  int maxrecords_ = 0;
  const cve::CVEContext* context_ = nullptr;
  IKoLog* eventLog_ = nullptr;
  FILE* file_ = nullptr;
  PackfileHeader header_{};
  std::vector<std::unique_ptr<ILogPacker>> packers_;
  UploadPositions* positions_;
  PendingExtRecords* pending_;
};

// FILETIME (100 ns since 1601) as milliseconds since 1970, unsigned.
inline uint64_t FileTimeToUnixMs(uint64_t fileTime) { return fileTime / 10000 - 11644473600000ULL; }

inline constexpr char kPackerCategory[] = "orb.LogsPacker";

}  // namespace orb
