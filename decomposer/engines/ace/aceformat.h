// The ACE archive format as the extractor reads it: the search for the main
// header (behind a self-extractor stub), header records with their CRC, the
// 32-bit layouts widened to the 64-bit ones, the creator string checks, and
// a member's packed data. Numbers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decomposer/io/deccalls.h"

namespace KorACE {

// Extractor status numbers; the engine maps them to result codes.
enum : int32_t {
  kAceOk = 0,
  kAceNoMemory = 10,
  kAceOpenFailed = 40,
  kAceSeekFailed = 50,
  kAceOutputCreate = 60,
  kAceOutputOpen = 70,
  kAceOutputWrite = 80,
  kAceBadCrc = 100,
  kAceUnsupported = 110,
  kAceBadPassword = 120,
  kAceRatio = 130,
  kAceMalformed = 140,
  kAceVolumeFirst = 150,
  kAceVolumeLater = 155,
  kAceDecoderFault = 160,
  kAceAborted = 255,
};

inline constexpr uint32_t kAceMaxRecord = 32779;
// The signature must start within this many 512-byte blocks.
inline constexpr uint32_t kAceSearchBlocks = 1024;

enum : uint16_t {
  kAceFlagAddSize = 0x0001,
  kAceFlagComment = 0x0002,
  kAceFlagWide = 0x0004,
  kAceMainSfx = 0x0200,
  kAceMainMultiVolume = 0x0800,
  kAceMainCreatorChecked = 0x1000,
  kAceMainSolid = 0x8000,
  kAceFileFromPrevious = 0x1000,
  kAceFileToNext = 0x2000,
  kAceFileEncrypted = 0x4000,
};

enum : uint8_t { kAceTypeMain = 0, kAceTypeFile32 = 1, kAceTypeRecovery32 = 2, kAceTypeFile = 3, kAceTypeRecovery = 4 };
enum : uint8_t { kAceMethodStored = 0, kAceMethodLz77 = 1, kAceMethodBlocked = 2 };

// The CRC-32 register (reflected, preset 0xFFFFFFFF, no final complement).
uint32_t AceCrc(uint32_t reg, const uint8_t* data, size_t length);

struct AceMainHeader {
  uint16_t flags = 0;
  uint8_t versionNeeded = 0, versionMade = 0, host = 0, volume = 0;
  uint32_t time = 0;
  int64_t offset = 0;
};

struct AceRecord {
  uint8_t type = 0;
  uint16_t flags = 0;
  uint64_t dataSize = 0;  // the data area behind the header
  // File records (type 3 after widening):
  uint64_t packedSize = 0, size = 0;
  uint32_t time = 0, attributes = 0, crc = 0;
  uint8_t method = 0, quality = 0;
  uint16_t parameters = 0;
  std::string name;  // UTF-8, '/' separators
  bool IsFile() const { return type == kAceTypeFile; }
};

// Widens a record (4-byte CRC and size fields, then the body) in place as
// the 64-bit layout and checks it: false when it is malformed.
bool AceParseRecord(std::vector<uint8_t>& bytes, AceRecord* out);
// The main header's fields and its creator checks: kAceOk, kAceMalformed
// (creator flag with a wrong second check word) or kAceUnsupported (the
// first check word does not match the creator string).
int32_t AceParseMain(const std::vector<uint8_t>& bytes, AceMainHeader* out);

// The archive file, its records and its members' packed data. Failures set
// `Status()`.
class AceReader {
 public:
  AceReader() = default;
  ~AceReader() { Close(); }
  AceReader(const AceReader&) = delete;
  AceReader& operator=(const AceReader&) = delete;

  bool Open(const char* path);
  void Close();
  int32_t Status() const { return status_; }
  void SetStatus(int32_t status) { status_ = status; }

  // The main header within the first `blocks` blocks of 512 bytes.
  bool FindMainHeader(uint32_t blocks, AceMainHeader* main);
  bool Seek(int64_t offset);
  // The next record after the rest of the current data area: 1 a record,
  // 0 the end of the archive (or a failure, with the status set).
  int Next(AceRecord* record);
  // Up to `count` bytes of the current record's data area.
  size_t ReadData(uint8_t* buffer, size_t count);
  uint64_t DataLeft() const { return dataLeft_; }
  // The volume number, for the status of a member that runs on into the
  // next volume (which is never opened).
  void SetVolume(uint8_t volume) { volume_ = volume; }

 private:
  // 1 a whole record with a good CRC, 0 nothing left, -1 malformed.
  int ReadRecord(std::vector<uint8_t>* bytes);

  DecFile file_ = nullptr;
  int32_t status_ = kAceOk;
  uint64_t dataLeft_ = 0;
  uint16_t recordFlags_ = 0;
  uint8_t volume_ = 0;
  std::vector<uint8_t> record_;
};

}  // namespace KorACE
