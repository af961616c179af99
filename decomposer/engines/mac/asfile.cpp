/*
 * Reads an AppleSingle container and writes a changed one anew. The header read checks magic,
 * version and each entry against the file size, and stores the table only when all of it passes; a
 * filled table is what marks the reader as open. Fork positions and child names are answered from
 * that table. The rebuild applies the recorded changes to a copy, while the original keeps the old
 * offsets for bytes still to be fetched from the input.
 */
#include "decomposer/engines/mac/asfile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "decomposer/io/deccalls.h"

using namespace decomposer;

namespace {

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace

DECRESULT CASFile::ReadHeader(DecFile input, uint64_t size) {
  uint8_t head[26];
  if (dec_fread(head, 1, sizeof head, input) != sizeof head) return 1;
  if (Be32(head) != kMagic || Be32(head + 4) != kVersion) return 1;
  // The count is big-endian: bytes 0 and 3 give 3 entries, so 36 bytes of table follow and the sum
  // below starts at 26 + 36 = 62. In a 100-byte file that leaves 38 bytes for the lengths of all
  // entries together.
  const uint32_t n = uint32_t(head[24]) << 8 | head[25];
  if (n < 1 || n > kMaxEntries) return 1;
  std::vector<uint8_t> raw(12 * n);
  if (dec_fread(raw.data(), 1, raw.size(), input) != raw.size()) return 1;
  memcpy(header_, head, sizeof header_);
  uint64_t sum = 26 + 12 * n;
  std::vector<ASDescriptor> table(n);
  for (uint32_t i = 0; i < n; ++i) {
    ASDescriptor& d = table[i];
    d.id = Be32(&raw[12 * i]);
    d.offset = Be32(&raw[12 * i + 4]);
    d.length = Be32(&raw[12 * i + 8]);
    // Lengths and offsets are signed 32-bit values in the files we accept;
    // every entry lies inside the file, and together they fit in it.
    if (d.length > 0x7FFFFFFF || d.offset == 0 || d.offset > 0x7FFFFFFF) return 1;
    sum += d.length;
    if (sum > size || uint64_t(d.offset) + d.length > size || uint64_t(d.offset) + d.length > 0x7FFFFFFF) return 1;
  }
  table_ = std::move(table);
  return 0;
}

// The first entry wins when an id repeats. The pointer reaches into table_ and is dead once the
// table is replaced or cleared.
const ASDescriptor* CASFile::Find(uint32_t id) const {
  for (const ASDescriptor& d : table_)
    if (d.id == id) return &d;
  return nullptr;
}

uint64_t CASFile::ForkOffset(int fork) const {
  const ASDescriptor* d = Find(uint32_t(fork));
  return d ? d->offset : 0;
}

uint64_t CASFile::ForkLength(int fork) const {
  const ASDescriptor* d = Find(uint32_t(fork));
  return d ? d->length : 0;
}

DECRESULT CASFile::GetForkName(char* buffer, size_t size) {
  if (!buffer || size == 0) return DecErr(DECERR_INVALID_PARAMS);
  if (fork_ > 2) return DecErr(DECERR_CONTAINER_ACCESS);
  if (fork_ < 1) return DecErr(DECERR_SIZE_UNKNOWN);
  if (const ASDescriptor* d = Find(3)) {
    const size_t n = d->length < kPathSize - 1 ? d->length : kPathSize - 1;
    std::string name(n, '\0');
    if (dec_fseek64(input_, d->offset, SEEK_SET) != 0) return DecErr(DECERR_CHILD_EXTRACT);
    if (n && dec_fread(name.data(), 1, n, input_) != n) return DecErr(DECERR_CHILD_EXTRACT);
    // Going through c_str ends the name at its first zero byte, whatever length the entry gives.
    name_.assign(name.c_str());
  } else {
    name_ = "NONAME";
  }
  // Keeps room for the 9 characters of "_rsc_" and ".rsc" plus the terminator. With size 12 and
  // the name "Read", usable is 2: the data fork becomes "Re", the resource fork "_rsc_Read.r", 11
  // characters and the zero.
  const size_t usable = size < 10 ? 0 : std::min(name_.size(), size - 10);
  std::string child = fork_ == 1 ? name_.substr(0, usable) : ("_rsc_" + name_.substr(0, 256) + ".rsc").substr(0, usable + 9);
  snprintf(buffer, size, "%s", child.c_str());
  return 0;
}

bool CASFile::Rebuild(DecFile out) {
  std::vector<ASDescriptor> table = table_;
  auto setLength = [&](uint32_t id, uint32_t length) {
    for (ASDescriptor& d : table)
      if (d.id == id) {
        d.length = length;
        break;
      }
  };
  if (flags_ & kDataDeleted) setLength(1, 0);
  if (flags_ & kRsrcDeleted) setLength(2, 0);
  for (int fork = 1; fork <= 2; ++fork) {
    if (!(flags_ & (fork == 1 ? kDataReplaced : kRsrcReplaced))) continue;
    uint64_t size = 0;
    // A replaced fork without an entry would be lost: no rebuild.
    if (!Find(uint32_t(fork))) return false;
    if (!FileSize(replacement_[fork - 1], &size) || size > 0x7FFFFFFF) return false;
    setLength(uint32_t(fork), uint32_t(size));
  }
  const bool rename = (flags_ & kNewName) && Find(3);
  if (rename) setLength(3, uint32_t(newName_.size()));

  // Descending ids put the lowest last, so when the data fork of a file with ids 3, 2 and 1 is
  // deleted, entry 1 is the one that stays, with length 0.
  std::stable_sort(table.begin(), table.end(), [](const ASDescriptor& a, const ASDescriptor& b) { return a.id > b.id; });
  // Emptied entries go, but the table never becomes empty: the last one
  // stays whatever its length.
  std::vector<ASDescriptor> kept;
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i].length != 0 || i + 1 == table.size()) kept.push_back(table[i]);
  // Two kept entries put the first data at 26 + 24 = 50; if that entry has 10 bytes, the next
  // starts at 60.
  uint64_t at = 26 + 12 * kept.size();
  for (ASDescriptor& d : kept) {
    if (at + d.length > 0x7FFFFFFF) return false;
    d.offset = uint32_t(at);
    at += d.length;
  }

  std::vector<uint8_t> head(26 + 12 * kept.size());
  memcpy(head.data(), header_, sizeof header_);
  head[24] = uint8_t(kept.size() >> 8);
  head[25] = uint8_t(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    PutBe32(&head[26 + 12 * i], kept[i].id);
    PutBe32(&head[26 + 12 * i + 4], kept[i].offset);
    PutBe32(&head[26 + 12 * i + 8], kept[i].length);
  }
  if (dec_fwrite(head.data(), 1, head.size(), out) != head.size()) return false;
  for (const ASDescriptor& d : kept) {
    if (d.length == 0) continue;
    const bool replaced = (d.id == 1 && (flags_ & kDataReplaced)) || (d.id == 2 && (flags_ & kRsrcReplaced));
    if (replaced) {
      DecStream in(dec_fopen(replacement_[d.id - 1].c_str(), "rb"));
      if (!in || !CopyBytes(in.get(), out, d.length)) return false;
    } else if (d.id == 3 && rename) {
      if (dec_fwrite(newName_.data(), 1, newName_.size(), out) != newName_.size()) return false;
    } else {
      // The lookup goes to table_, not to the rebuilt copy, because only table_ still has the
      // offset in the input.
      const ASDescriptor* old = Find(d.id);
      if (dec_fseek64(input_, old ? old->offset : 0, SEEK_SET) != 0 || !CopyBytes(input_, out, d.length)) return false;
    }
  }
  return true;
}
