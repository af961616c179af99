// Header records of the three RAR formats and the buffer through which a
// block header is read and decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decomposer/engines/rar/rarhash.h"

namespace DecRarEngine {

enum Format : uint8_t { kFormatNone = 0, kFormat14 = 1, kFormat15 = 2, kFormat50 = 3, kFormatLater = 4 };

// Common header type numbers; RAR 1.5 to 4.x blocks without one keep their
// type byte (0x75 comment, 0x76 .. 0x79 and others).
enum HeaderType : uint32_t {
  kHeadMarker = 0,
  kHeadMain = 1,
  kHeadFile = 2,
  kHeadService = 3,
  kHeadCrypt = 4,
  kHeadEnd = 5,
  kHeadNone = 255,
};

enum HostType : uint8_t { kHostWindows = 0, kHostUnix = 1, kHostUnknown = 2 };

// 100-nanosecond intervals since 1601-01-01 UTC.
using EntryTime = int64_t;
inline EntryTime EntryTimeFromUnix(int64_t t) { return t * 10000000 + 116444736000000000LL; }

inline constexpr int64_t kUnknownUnpackedSize = 0x7FFFFFFF7FFFFFFFLL;

struct EntryRecord {
  uint32_t headerType = 0;
  uint32_t flags = 0;
  uint32_t headerSize = 0;
  uint8_t hostSystem = 0;
  uint8_t hostType = kHostWindows;
  uint8_t unpackVersion = 0;
  uint8_t method = 0;
  std::wstring name;
  uint32_t attributes = 0;
  int64_t packedSize = 0;
  int64_t unpackedSize = 0;
  bool unknownSize = false;
  HashValue hash;
  bool splitBefore = false, splitAfter = false, encrypted = false, solid = false, directory = false;
  bool largeFile = false, inherited = false, child = false, saltPresent = false, versionSuffix = false;
  uint64_t windowSize = 0;
  uint8_t cipherMethod = 0;
  // Cipher parameters: salt (8 bytes for RAR 2.9, 16 for RAR 5.0), RAR 5.0
  // vector, iteration exponent, password check value and keyed checksums.
  uint8_t salt[16] = {};
  uint8_t iv[16] = {};
  uint32_t kdfExponent = 0;
  bool checkPresent = false;
  uint8_t check[8] = {};
  bool useMac = false;
  uint32_t redirectionType = 0;
  bool hasModificationTime = false;
  EntryTime modificationTime = 0;
  uint32_t dosTime = 0;  // RAR 1.x to 4.x store one
  std::vector<uint8_t> serviceData;
};

struct MainRecord {
  uint32_t flags = 0;
  uint32_t headerSize = 0;
  bool commentInHeader = false;
  bool packedComment = false;
};

struct EndRecord {
  bool nextVolume = false;
};

// One block header's bytes and a read position over them.
class BlockBuffer {
 public:
  void Reset() {
    data_.clear();
    pos_ = 0;
  }
  std::vector<uint8_t>& data() { return data_; }
  size_t size() const { return data_.size(); }
  size_t position() const { return pos_; }
  void SetPosition(size_t p) { pos_ = p; }
  size_t Left() const { return pos_ < data_.size() ? data_.size() - pos_ : 0; }
  // 0, position unchanged, when fewer bytes are left.
  uint8_t Get1();
  uint16_t Get2();
  uint32_t Get4();
  uint64_t Get8();
  // 0 when the data ends before the last byte of the value; more than ten
  // bytes never make a value.
  uint64_t GetVint();
  size_t VintLength(size_t at) const;
  // Copies what is left up to n and zero-fills the rest.
  void GetBytes(void* out, size_t n);
  // The inverted CRC-32 of the bytes from offset 2, low 16 bits.
  uint16_t Crc16(bool processedOnly) const;
  // The inverted CRC-32 of the bytes from offset 4.
  uint32_t Crc32() const;

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace DecRarEngine
