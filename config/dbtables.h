// The four tables of the configuration database: keys, values, data chunks
// and strings. Records are addressed by index; index 0 is never used and a
// link of 0 means "none". The tables grow in steps but never past what the
// loader accepts again, so every table the service holds can be saved and
// loaded back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kor::config {

// Sizes of the records in the database file.
inline constexpr uint32_t kKeyRecordSize = 40;
inline constexpr uint32_t kValueRecordSize = 24;
inline constexpr uint32_t kDataRecordSize = 40;
inline constexpr uint32_t kChunkSize = 32;

// Load limits (the names the tree dump prints).
inline constexpr uint32_t kMaxAllowedKeys = 2000;
inline constexpr uint32_t kMaxAllowedValues = 20000;
inline constexpr uint32_t kMaxAllowedData = 40000;
inline constexpr uint32_t kMaxAllowedStrings = 30000;     // highest string index
inline constexpr uint32_t kMaxAllowedStringSize = 1024;   // NUL included
inline constexpr uint32_t kKeyLen = 128, kValLen = 128, kDataLen = 256, kKeyPathLen = 32;

// Largest table byte counts a file may announce.
inline constexpr uint32_t kMaxKeyTableBytes = kMaxAllowedKeys * kKeyRecordSize + kKeyRecordSize - 1;
inline constexpr uint32_t kMaxValueTableBytes = kMaxAllowedValues * kValueRecordSize + kValueRecordSize - 1;
inline constexpr uint32_t kMaxDataTableBytes = kMaxAllowedData * kDataRecordSize + kDataRecordSize - 1;

inline constexpr uint32_t kRootKey = 1;
inline constexpr const char* kRootKeyName = "LOCAL MACHINE";

struct KeyRecord {
  uint32_t name = 0;
  uint8_t inUse = 0;
  int8_t openCount = 0;
  uint8_t deleteOnClose = 0;
  uint8_t changed = 0;
  uint32_t firstValue = 0;
  uint32_t nextSibling = 0;
  uint32_t firstChild = 0;
  uint32_t parent = 0;
  int32_t keySemId = 0;
  int32_t keySemNum = 0;
  int32_t subtreeSemId = 0;
  int32_t subtreeSemNum = 0;
};

struct ValueRecord {
  uint32_t name = 0;
  uint32_t nextValue = 0;
  uint8_t inUse = 0;
  uint8_t changed = 0;
  uint32_t type = 0;
  uint32_t length = 0;
  uint32_t firstData = 0;
};

struct DataRecord {
  uint32_t next = 0;
  uint8_t inUse = 0;
  uint8_t changed = 0;
  uint8_t data[kChunkSize] = {};
};

// A growable table of records. Capacity grows by `step` records up to
// `limit`; a new record is the lowest free index from 1 upward.
template <typename Record>
class RecordTable {
 public:
  RecordTable(uint32_t initial, uint32_t step, uint32_t limit)
      : records_(initial), step_(step), limit_(limit) {}

  uint32_t capacity() const { return static_cast<uint32_t>(records_.size()); }
  uint32_t limit() const { return limit_; }
  Record& operator[](uint32_t i) { return records_[i]; }
  const Record& operator[](uint32_t i) const { return records_[i]; }
  bool InUse(uint32_t i) const { return i != 0 && i < records_.size() && records_[i].inUse != 0; }
  // Records that can still be taken without passing the limit.
  uint32_t Available() const { return limit_ - 1 - used_; }
  // Takes a zero-filled record marked in use and changed; 0 at the limit.
  // Throws std::bad_alloc when memory runs out (nothing is changed then).
  uint32_t Allocate();
  // Zeroes the record.
  void Free(uint32_t i);
  // Sets the capacity for a load (never below the current one).
  void Reserve(uint32_t capacity);
  // Counts the records in use after they were filled from a file.
  void Recount();

 private:
  std::vector<Record> records_;
  uint32_t step_;
  uint32_t limit_;
  uint32_t used_ = 0;
  uint32_t hint_ = 1;  // no free record below this index
};

// The string table: key and value names. Slot 0 is never used.
class StringTable {
 public:
  uint32_t capacity() const { return static_cast<uint32_t>(slots_.size()); }
  // The text at an index, or null for a free or out-of-range slot.
  const std::string* Get(uint32_t i) const;
  uint32_t Available() const { return kMaxAllowedStrings - used_; }
  // Stores a copy of the text in the lowest free slot; 0 at the limit.
  uint32_t Allocate(const std::string& text);
  void Free(uint32_t i);
  // Places a text loaded from a file at its index (index within the limit).
  void Put(uint32_t i, std::string text);

 private:
  std::vector<std::optional<std::string>> slots_ = std::vector<std::optional<std::string>>(64);
  uint32_t used_ = 0;
  uint32_t hint_ = 1;
};

struct Tables {
  RecordTable<KeyRecord> keys{32, 32, kMaxAllowedKeys};
  RecordTable<ValueRecord> values{32, 32, kMaxAllowedValues};
  RecordTable<DataRecord> data{32, 32, kMaxAllowedData};
  StringTable strings;
};

// Number of data records a value of `length` bytes occupies.
inline uint32_t ChunksFor(uint64_t length) { return static_cast<uint32_t>((length + kChunkSize - 1) / kChunkSize); }

// Frees a value's data chain, zeroing every record.
void FreeDataChain(Tables& t, uint32_t first);
// Frees a value with its data chain and name (it must be unlinked already).
void FreeValue(Tables& t, uint32_t value);
// Frees a key's values, their data and the key's name, then zeroes the key
// record. Subkeys are not visited; semaphore sets are the caller's.
void FreeKeyRecord(Tables& t, uint32_t key);
// Takes record 1 as the root key "LOCAL MACHINE" (tables just created).
bool MakeRoot(Tables& t);
// Follows a key's value list or a data chain for at most the table's
// capacity steps; fills `out` and returns false on a loop or a bad link.
bool ValueList(const Tables& t, uint32_t key, std::vector<uint32_t>* out);
bool DataChain(const Tables& t, uint32_t first, std::vector<uint32_t>* out);

}  // namespace kor::config
