// The byte layout of "QVREGDB.DAT" and the checks a loaded image must pass.
//
//   "QVRG" 00 00 00 01
//   u32 K, key table (K / 40 records of 40 bytes)
//   u32 V, value table (V / 24 records of 24 bytes)
//   u32 D, data table (D / 40 records of 40 bytes)
//   u32 S, then S string entries: u32 index, u16 length with NUL, text, NUL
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
};

class MemorySource : public ByteSource {
 public:
  MemorySource(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), left_(size) {}
  bool Read(void* buffer, size_t size) override;

 private:
  const uint8_t* data_;
  size_t left_;
};

enum class LoadStatus { kOk, kDamaged, kNoMemory };

// Fills fresh tables from an image: the header, the three tables (semaphore
// ids reset to -1) and the strings, with every count and length checked
// against its limit.
LoadStatus DecodeImage(ByteSource& source, Tables& t);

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

// The image of the tables.
std::string EncodeImage(const Tables& t);

}  // namespace kor::config
