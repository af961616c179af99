/*
 * Keeps index-addressed tables of records and names, and frees whole values and keys across them.
 * Each table holds a count of taken slots and a hint where the search for a free one starts.
 * Records written straight into a table bypass both, so Recount must follow before the next
 * Allocate. Freeing reads a record's links before zeroing it.
 */
#include "config/dbtables.h"

#include <algorithm>

namespace kor::config {

template <typename Record>
uint32_t RecordTable<Record>::Allocate() {
  // Index 0 is never handed out, so a limit of 2000 allows 1999 records.
  if (used_ >= limit_ - 1) return 0;
  uint32_t i = hint_;
  while (i < records_.size() && records_[i].inUse) ++i;
  if (i >= records_.size()) {
    // Grow by one step, but never past what a load accepts again.
    uint32_t grown = std::min<uint32_t>(capacity() + step_, limit_);
    // With step 32, a capacity of 32 grows to 64, and 1984 grows to the limit of 2000 instead of
    // 2016.
    if (grown <= i) return 0;
    records_.resize(grown);  // may throw; the table is unchanged then
  }
  records_[i] = Record{};
  records_[i].inUse = 1;
  records_[i].changed = 1;
  ++used_;
  hint_ = i + 1;
  return i;
}

template <typename Record>
void RecordTable<Record>::Free(uint32_t i) {
  if (i == 0 || i >= records_.size()) return;
  if (records_[i].inUse) --used_;
  records_[i] = Record{};
  hint_ = std::min(hint_, i);
}

template <typename Record>
void RecordTable<Record>::Reserve(uint32_t capacity) {
  if (capacity > records_.size()) records_.resize(capacity);
}

template <typename Record>
void RecordTable<Record>::Recount() {
  used_ = 0;
  hint_ = 0;
  for (uint32_t i = 1; i < records_.size(); ++i) {
    if (records_[i].inUse) {
      ++used_;
    } else if (hint_ == 0) {
      hint_ = i;
    }
  }
  // A full table points the hint past its end, so the next Allocate goes straight to growing.
  if (hint_ == 0) hint_ = capacity();
}

template class RecordTable<KeyRecord>;
template class RecordTable<ValueRecord>;
template class RecordTable<DataRecord>;

const std::string* StringTable::Get(uint32_t i) const {
  if (i == 0 || i >= slots_.size() || !slots_[i]) return nullptr;
  return &*slots_[i];
}

uint32_t StringTable::Allocate(const std::string& text) {
  if (used_ >= kMaxAllowedStrings) return 0;
  uint32_t i = hint_;
  while (i < slots_.size() && slots_[i]) ++i;
  // The slots grow by 64 and can outnumber the limit, so the index itself is checked too.
  if (i > kMaxAllowedStrings) return 0;
  if (i >= slots_.size()) slots_.resize(slots_.size() + 64);
  slots_[i] = text;
  ++used_;
  hint_ = i + 1;
  return i;
}

void StringTable::Free(uint32_t i) {
  if (i == 0 || i >= slots_.size() || !slots_[i]) return;
  slots_[i].reset();
  --used_;
  hint_ = std::min(hint_, i);
}

void StringTable::Put(uint32_t i, std::string text) {
  while (slots_.size() <= i) slots_.resize(slots_.size() + 64);
  if (!slots_[i]) ++used_;
  slots_[i] = std::move(text);
  // Loads place strings in any order: restart the free-slot search at 1.
  hint_ = 1;
}

void FreeDataChain(Tables& t, uint32_t first) {
  // Bounded by the capacity so a damaged link can never loop.
  for (uint32_t i = first, n = 0; t.data.InUse(i) && n < t.data.capacity(); ++n) {
    uint32_t next = t.data[i].next;
    t.data.Free(i);
    i = next;
  }
}

void FreeValue(Tables& t, uint32_t value) {
  if (!t.values.InUse(value)) return;
  FreeDataChain(t, t.values[value].firstData);
  t.strings.Free(t.values[value].name);
  t.values.Free(value);
}

void FreeKeyRecord(Tables& t, uint32_t key) {
  if (!t.keys.InUse(key)) return;
  std::vector<uint32_t> list;
  // A broken list still yields the values before the bad link, which are freed. A looping one
  // repeats indices, which FreeValue skips once free.
  ValueList(t, key, &list);
  for (uint32_t v : list) FreeValue(t, v);
  t.strings.Free(t.keys[key].name);
  t.keys.Free(key);
}

bool MakeRoot(Tables& t) {
  // Taken first, so a full string table leaves the keys untouched.
  uint32_t name = t.strings.Allocate(kRootKeyName);
  if (name == 0) return false;
  t.keys.Free(kRootKey);
  t.keys.Reserve(kRootKey + 1);
  KeyRecord& root = t.keys[kRootKey];
  root = KeyRecord{};
  root.name = name;
  root.inUse = 1;
  root.keySemId = -1;
  root.subtreeSemId = -1;
  t.keys.Recount();
  return true;
}

bool ValueList(const Tables& t, uint32_t key, std::vector<uint32_t>* out) {
  out->clear();
  if (!t.keys.InUse(key)) return false;
  for (uint32_t v = t.keys[key].firstValue; v != 0; v = t.values[v].nextValue) {
    // Checked before the loop step reads this record's link. More entries than the table has
    // records means a loop; `out` keeps those collected so far.
    if (!t.values.InUse(v) || out->size() >= t.values.capacity()) return false;
    out->push_back(v);
  }
  return true;
}

bool DataChain(const Tables& t, uint32_t first, std::vector<uint32_t>* out) {
  out->clear();
  for (uint32_t d = first; d != 0; d = t.data[d].next) {
    if (!t.data.InUse(d) || out->size() >= t.data.capacity()) return false;
    out->push_back(d);
  }
  return true;
}

}  // namespace kor::config
