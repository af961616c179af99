// The byte layout of "QVREGDB.DAT" and the checks a loaded image must pass.
//
//   "QVRG" 00 00 00 01
//   u32 K, key table (K / 40 records of 40 bytes)
//   u32 V, value table (V / 24 records of 24 bytes)
//   u32 D, data table (D / 40 records of 40 bytes)
//   u32 S, then S string entries: u32 index, u16 length with NUL, text, NUL
//   the trailer: "QVDG" 00 00 00 01 and the SHA-256 digest of every byte
//   before the trailer
//
// The trailer lets a load tell a damaged file (a flipped bit, a cut-off
// end) from a good one. A reader that stops after the string entries never
// sees it; a file written without one (an older release) loads as before.
// Anything else after the string entries, or a trailer whose digest does
// not match, makes the file damaged.
//
// Every integer is little-endian; records are written field by field in the
// layout of the original 32-bit process, free records included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/dbtables.h"

namespace kor::config {

// Exact reads from a file or a buffer; false when fewer bytes remain or the
// read fails.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual bool Read(void* buffer, size_t size) = 0;
  // Up to `size` bytes: fewer only at the end of the source (or on a read
  // error, with `*failed` set).
  virtual size_t ReadUpTo(void* buffer, size_t size, bool* failed) = 0;
};

class MemorySource : public ByteSource {
 public:
  MemorySource(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), left_(size) {}
  bool Read(void* buffer, size_t size) override;
  size_t ReadUpTo(void* buffer, size_t size, bool* failed) override;

 private:
  const uint8_t* data_;
  size_t left_;
};

enum class LoadStatus { kOk, kDamaged, kNoMemory };

// The trailer: magic and version, then the 32-byte digest.
inline constexpr uint8_t kTrailerMagic[8] = {'Q', 'V', 'D', 'G', 0, 0, 0, 1};
inline constexpr size_t kDigestSize = 32;
inline constexpr size_t kTrailerSize = sizeof kTrailerMagic + kDigestSize;

// Fills fresh tables from an image: the header, the three tables (semaphore
// ids reset to -1), the strings, with every count and length checked
// against its limit, and the trailer when there is one. For a damaged
// image `cause` (when given) says what is wrong, in words.
LoadStatus DecodeImage(ByteSource& source, Tables& t, std::string* cause = nullptr);

// What follows the read: the root when record 1 is free, the check of every
// link, the NUL repair of string values, and the removal of keys marked
// delete-on-close with every open count and mark cleared (no handle
// survives a restart). `repaired` tells whether a string value was repaired.
LoadStatus FinishLoad(Tables& t, bool* repaired);

// True when every link of the tables is sound: indexes within their tables
// and naming records in use, names present and owned by one record, the key
// tree, every value list, data chain and parent chain free of loops and
// shared records, and every value's chain as long as its length needs.
bool CheckLinks(const Tables& t);

// The image of the tables, ended by its trailer.
std::string EncodeImage(const Tables& t);

}  // namespace kor::config
