/*
 * Converts the tables to and from their byte image and decides whether loaded tables can be used.
 * DecodeImage reads through a DigestingSource, so the checksum is built while the records are
 * parsed, and then compares it with the trailer; it checks sizes and framing but not links.
 * FinishLoad comes next: it supplies a missing root, has CheckLinks prove the links and only then
 * walks and changes records. EncodeImage writes the same layout from the tables, so each Encode
 * function and its Decode partner must change together. A failed allocation surfaces as kNoMemory
 * in the two load steps, apart from damage.
 */
#include "config/dbimage.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace kor::config {
namespace {

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A SHA-256 digest fed piece by piece.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) {
    // A failure in OpenSSL is thrown as bad_alloc, so a load reports kNoMemory and does not blame
    // the file.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  }
  void Add(const void* data, size_t size) {
    if (size != 0 && EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw std::bad_alloc();
  }
  void Finish(uint8_t out[kDigestSize]) {
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out, &length) != 1 || length != kDigestSize) throw std::bad_alloc();
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx_;
};

// Passes reads through and digests every byte they return.
class DigestingSource : public ByteSource {
 public:
  explicit DigestingSource(ByteSource& inner) : inner_(inner) {}
  bool Read(void* buffer, size_t size) override {
    if (!inner_.Read(buffer, size)) return false;
    digest_.Add(buffer, size);
    return true;
  }
  size_t ReadUpTo(void* buffer, size_t size, bool* failed) override {
    size_t n = inner_.ReadUpTo(buffer, size, failed);
    digest_.Add(buffer, n);
    return n;
  }
  Digest& digest() { return digest_; }

 private:
  // Borrowed, so it must outlive this object. DecodeImage also reads the trailer from it directly,
  // past the digest.
  ByteSource& inner_;
  Digest digest_;
};

constexpr uint8_t kHeader[8] = {'Q', 'V', 'R', 'G', 0, 0, 0, 1};

uint32_t Get32(const uint8_t* p) {
  // Built byte by byte, so neither the host's byte order nor alignment matters: 28 00 00 00 gives
  // 40.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// The bytes FF FF FF FF give -1, the id that means no semaphore.
int32_t GetS32(const uint8_t* p) { return static_cast<int32_t>(Get32(p)); }

void Put32(std::string& out, uint32_t v) {
  char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  out.append(b, 4);
}
void Put16(std::string& out, uint16_t v) {
  char b[2] = {char(v), char(v >> 8)};
  out.append(b, 2);
}
void Put8(std::string& out, uint8_t v) { out.push_back(char(v)); }

bool ReadU32(ByteSource& s, uint32_t* v) {
  uint8_t b[4];
  if (!s.Read(b, 4)) return false;
  *v = Get32(b);
  return true;
}

// Key record: name, in use, open count, delete on close, changed, first
// value, next sibling, first child, parent, key semaphore id and number,
// subtree semaphore id and number.
void DecodeKey(const uint8_t* p, KeyRecord& r) {
  r.name = Get32(p);
  r.inUse = p[4];
  r.openCount = static_cast<int8_t>(p[5]);
  r.deleteOnClose = p[6];
  r.changed = p[7];
  r.firstValue = Get32(p + 8);
  r.nextSibling = Get32(p + 12);
  r.firstChild = Get32(p + 16);
  r.parent = Get32(p + 20);
  r.keySemId = GetS32(p + 24);
  r.keySemNum = GetS32(p + 28);
  r.subtreeSemId = GetS32(p + 32);
  r.subtreeSemNum = GetS32(p + 36);
}

void EncodeKey(std::string& out, const KeyRecord& r) {
  Put32(out, r.name);
  Put8(out, r.inUse);
  Put8(out, static_cast<uint8_t>(r.openCount));
  Put8(out, r.deleteOnClose);
  Put8(out, r.changed);
  Put32(out, r.firstValue);
  Put32(out, r.nextSibling);
  Put32(out, r.firstChild);
  Put32(out, r.parent);
  Put32(out, static_cast<uint32_t>(r.keySemId));
  Put32(out, static_cast<uint32_t>(r.keySemNum));
  Put32(out, static_cast<uint32_t>(r.subtreeSemId));
  Put32(out, static_cast<uint32_t>(r.subtreeSemNum));
}

// Value record: name, next value, in use, changed, 2 padding bytes, type,
// length, first data.
void DecodeValue(const uint8_t* p, ValueRecord& r) {
  r.name = Get32(p);
  r.nextValue = Get32(p + 4);
  r.inUse = p[8];
  r.changed = p[9];
  r.type = Get32(p + 12);
  r.length = Get32(p + 16);
  r.firstData = Get32(p + 20);
}

void EncodeValue(std::string& out, const ValueRecord& r) {
  Put32(out, r.name);
  Put32(out, r.nextValue);
  Put8(out, r.inUse);
  Put8(out, r.changed);
  // Without this padding the type would start at offset 10 instead of 12 and a record would take
  // 22 bytes instead of 24.
  Put16(out, 0);
  Put32(out, r.type);
  Put32(out, r.length);
  Put32(out, r.firstData);
}

// Data record: next, in use, changed, 2 padding bytes, 32 data bytes.
void DecodeData(const uint8_t* p, DataRecord& r) {
  r.next = Get32(p);
  r.inUse = p[4];
  r.changed = p[5];
  memcpy(r.data, p + 8, kChunkSize);
}

void EncodeData(std::string& out, const DataRecord& r) {
  Put32(out, r.next);
  Put8(out, r.inUse);
  Put8(out, r.changed);
  Put16(out, 0);
  out.append(reinterpret_cast<const char*>(r.data), kChunkSize);
}

// Reads one table: its byte count (a whole number of records, at most
// `maxBytes`) and its records; the table grows when the file holds more.
template <typename Record, typename Decode>
bool ReadTable(ByteSource& s, RecordTable<Record>& table, uint32_t recordSize, uint32_t maxBytes,
               Decode decode) {
  uint32_t bytes = 0;
  // The limit is tested before the buffer is allocated, so a corrupt count cannot ask for a huge
  // one. With 40-byte records, 80 bytes are two records, while 100 are refused because 20 are left
  // over. A count of 0 is accepted.
  if (!ReadU32(s, &bytes) || bytes > maxBytes || bytes % recordSize != 0) return false;
  std::vector<uint8_t> buffer(bytes);
  if (bytes != 0 && !s.Read(buffer.data(), bytes)) return false;
  uint32_t count = bytes / recordSize;
  table.Reserve(count);
  for (uint32_t i = 0; i < count; ++i) decode(buffer.data() + size_t(i) * recordSize, table[i]);
  return true;
}

}  // namespace

bool MemorySource::Read(void* buffer, size_t size) {
  // A request for more than is left consumes nothing.
  if (size > left_) return false;
  memcpy(buffer, data_, size);
  data_ += size;
  left_ -= size;
  return true;
}

size_t MemorySource::ReadUpTo(void* buffer, size_t size, bool* failed) {
  *failed = false;
  // Capped at what is left, so the Read below cannot fail.
  size_t n = std::min(size, left_);
  Read(buffer, n);
  return n;
}

// On a result other than kOk the tables may hold part of the image and must not be used. `cause`
// is written only for damage.
LoadStatus DecodeImage(ByteSource& source, Tables& t, std::string* cause) {
  std::string ignored;
  std::string& why = cause ? *cause : ignored;
  auto damaged = [&why](const char* text) {
    why = text;
    return LoadStatus::kDamaged;
  };
  try {
    DigestingSource s(source);
    uint8_t header[8];
    if (!s.Read(header, sizeof header)) return damaged("it is shorter than its header");
    if (memcmp(header, kHeader, sizeof header) != 0) return damaged("its header is not \"QVRG\" of format version 1");
    if (!ReadTable(s, t.keys, kKeyRecordSize, kMaxKeyTableBytes, DecodeKey))
      return damaged("its key table is cut off or of an impossible size");
    // Semaphore ids in the file belong to the process that saved it. With -1, DbWatchKey creates a
    // new semaphore and sets its number to 0. The loop runs to the capacity, so records beyond
    // those in the file are reset too.
    for (uint32_t i = 0; i < t.keys.capacity(); ++i) {
      t.keys[i].keySemId = -1;
      t.keys[i].subtreeSemId = -1;
    }
    if (!ReadTable(s, t.values, kValueRecordSize, kMaxValueTableBytes, DecodeValue))
      return damaged("its value table is cut off or of an impossible size");
    if (!ReadTable(s, t.data, kDataRecordSize, kMaxDataTableBytes, DecodeData))
      return damaged("its data table is cut off or of an impossible size");
    t.keys.Recount();
    t.values.Recount();
    t.data.Recount();

    uint32_t count = 0;
    if (!ReadU32(s, &count)) return damaged("it ends before its string entries");
    if (count == 0) return damaged("it holds no string entries");
    char text[kMaxAllowedStringSize];
    for (uint32_t n = 0; n < count; ++n) {
      uint32_t index = 0;
      uint8_t len[2];
      if (!ReadU32(s, &index) || !s.Read(len, 2)) return damaged("it ends inside its string entries");
      // Index 0 is kept for "no string": it is what callers of Allocate take as failure, and
      // EncodeImage starts at 1.
      if (index == 0 || index > kMaxAllowedStrings) return damaged("a string entry has an impossible index");
      uint32_t length = uint32_t(len[0]) | uint32_t(len[1]) << 8;
      // Every entry ends with its NUL, so it holds at least that byte.
      if (length == 0 || length > kMaxAllowedStringSize) return damaged("a string entry has an impossible length");
      // The length check keeps this read inside `text`, and the NUL check after it bounds the scan
      // that builds the std::string.
      if (!s.Read(text, length)) return damaged("it ends inside its string entries");
      if (text[length - 1] != '\0') return damaged("a string entry does not end with its NUL");
      t.strings.Put(index, std::string(text));
    }

    // The trailer, when there is one, must be whole, alone and agree with
    // every byte before it.
    uint8_t expected[kDigestSize];
    // Finished before the trailer is read, since the digest covers only the bytes ahead of it.
    s.digest().Finish(expected);
    // One byte larger than the trailer, so extra bytes show up: a whole trailer gives 40, a longer
    // tail 41.
    uint8_t trailer[kTrailerSize + 1];
    bool failed = false;
    size_t n = source.ReadUpTo(trailer, sizeof trailer, &failed);
    if (failed) return damaged("it cannot be read to its end");
    if (n == 0) return LoadStatus::kOk;
    // Only the bytes present are compared, so a tail of just "QVD" is reported as a cut-off
    // trailer, not as unknown bytes.
    if (memcmp(trailer, kTrailerMagic, std::min(n, sizeof kTrailerMagic)) != 0)
      return damaged("unknown bytes follow its string entries");
    if (n < kTrailerSize) return damaged("its checksum trailer is cut off");
    if (n > kTrailerSize) return damaged("unknown bytes follow its checksum trailer");
    if (memcmp(trailer + sizeof kTrailerMagic, expected, kDigestSize) != 0)
      return damaged("its checksum does not match its contents (the file was changed or damaged)");
    return LoadStatus::kOk;
  } catch (const std::bad_alloc&) {
    return LoadStatus::kNoMemory;
  }
}

// The order of the passes matters: the first three loops bound the indexes, and the walks after
// them follow links without testing ranges again. Loops start at 1 because 0 is the link that ends
// a list.
bool CheckLinks(const Tables& t) {
  const uint32_t kc = t.keys.capacity(), vc = t.values.capacity(), dc = t.data.capacity();

  // Indexes within their tables; every name present and owned by one record.
  std::vector<uint8_t> nameSeen(t.strings.capacity());
  auto claimName = [&](uint32_t i) {
    // `nameSeen` is indexed only after Get has returned a string for that index.
    if (t.strings.Get(i) == nullptr || nameSeen[i]) return false;
    nameSeen[i] = 1;
    return true;
  };
  for (uint32_t k = 1; k < kc; ++k) {
    if (!t.keys.InUse(k)) continue;
    const KeyRecord& r = t.keys[k];
    if (!claimName(r.name) || r.firstValue >= vc || r.nextSibling >= kc || r.firstChild >= kc || r.parent >= kc)
      return false;
  }
  for (uint32_t v = 1; v < vc; ++v) {
    if (!t.values.InUse(v)) continue;
    const ValueRecord& r = t.values[v];
    if (!claimName(r.name) || r.nextValue >= vc || r.firstData >= dc) return false;
  }
  for (uint32_t d = 1; d < dc; ++d) {
    if (t.data.InUse(d) && t.data[d].next >= dc) return false;
  }

  // The tree from the root: each key reached once, from its own parent. A
  // key deleted while open is unlinked, so none of them may be in the tree.
  if (!t.keys.InUse(kRootKey) || t.keys[kRootKey].parent != 0 || t.keys[kRootKey].deleteOnClose) return false;
  std::vector<uint8_t> inTree(kc);
  // An explicit stack, so a deep key tree cannot exhaust the call stack.
  std::vector<uint32_t> pending{kRootKey};
  inTree[kRootKey] = 1;
  while (!pending.empty()) {
    uint32_t k = pending.back();
    pending.pop_back();
    for (uint32_t c = t.keys[k].firstChild; c != 0; c = t.keys[c].nextSibling) {
      // Keys are marked when first reached, so a sibling list that returns to an earlier key fails
      // on the second visit, and no key is pushed twice.
      if (!t.keys.InUse(c) || inTree[c] || t.keys[c].parent != k || t.keys[c].deleteOnClose) return false;
      inTree[c] = 1;
      pending.push_back(c);
    }
  }

  // Keys outside the tree (subkeys made below a key deleted while open):
  // their parent chains, which notification walks, must end.
  for (uint32_t k = 1; k < kc; ++k) {
    if (!t.keys.InUse(k) || inTree[k]) continue;
    uint32_t p = k;
    // The walk ends at 0, at a free record or at a key of the tree. If records 2 and 3 are each
    // other's parent and the capacity is 4, the fifth step fails the check.
    for (uint32_t steps = 0; p != 0 && t.keys.InUse(p) && !inTree[p]; p = t.keys[p].parent) {
      if (++steps > kc) return false;
    }
  }

  // Value lists and data chains: no loops, no record in two lists, and
  // every chain exactly as long as its value's length needs.
  std::vector<uint8_t> valueSeen(vc), dataSeen(dc);
  for (uint32_t k = 1; k < kc; ++k) {
    if (!t.keys.InUse(k)) continue;
    for (uint32_t v = t.keys[k].firstValue; v != 0; v = t.values[v].nextValue) {
      if (!t.values.InUse(v) || valueSeen[v]) return false;
      valueSeen[v] = 1;
    }
  }
  // Runs over the values in use whether or not a key lists them.
  for (uint32_t v = 1; v < vc; ++v) {
    if (!t.values.InUse(v)) continue;
    uint32_t chunks = 0;
    for (uint32_t d = t.values[v].firstData; d != 0; d = t.data[d].next) {
      if (!t.data.InUse(d) || dataSeen[d]) return false;
      dataSeen[d] = 1;
      ++chunks;
    }
    // A value of 40 bytes needs two chunks of 32. The NUL repair in FinishLoad computes the fill
    // of the last chunk from this rule.
    if (chunks != ChunksFor(t.values[v].length)) return false;
  }
  return true;
}

LoadStatus FinishLoad(Tables& t, bool* repaired) {
  *repaired = false;
  try {
    // The root is made first because CheckLinks fails without one.
    if (!t.keys.InUse(kRootKey) && !MakeRoot(t)) return LoadStatus::kDamaged;
    // Must precede the repair and the removals below, which follow links without checks of their
    // own.
    if (!CheckLinks(t)) return LoadStatus::kDamaged;

    // String values must end with a NUL: append one where it is missing.
    std::vector<uint32_t> chain;
    for (uint32_t v = 1; v < t.values.capacity(); ++v) {
      if (!t.values.InUse(v)) continue;
      ValueRecord& value = t.values[v];
      // An empty value has no chain, and `chain.back()` needs at least one record.
      if (value.type != 1 || value.length == 0) continue;
      DataChain(t, value.firstData, &chain);
      uint32_t last = chain.back();
      // Bytes used in the last chunk, 1 to 32: a length of 40 over two chunks gives 40 - 32 = 8,
      // so the last character is at index 7.
      uint32_t used = value.length - (uint32_t(chain.size()) - 1) * kChunkSize;
      if (t.data[last].data[used - 1] == '\0') continue;
      // With 8 bytes used, the NUL goes to index 8 and the length becomes 41.
      if (used < kChunkSize) {
        t.data[last].data[used] = '\0';
        t.data[last].changed = 1;
      } else {
        // The last chunk is full: a length of 64 gets a third record and becomes 65. No byte is
        // written into that record, so the NUL relies on Allocate handing out zeroed data.
        uint32_t added = t.data.Allocate();
        if (added == 0) return LoadStatus::kDamaged;  // no room for the NUL within the limits
        t.data[last].next = added;
      }
      value.length += 1;
      value.changed = 1;
      *repaired = true;
    }

    // No handle survives a restart: keys deleted while open go now, and
    // every open count and mark starts again from 0.
    for (uint32_t k = 1; k < t.keys.capacity(); ++k) {
      // CheckLinks refused marked keys inside the tree, so there is no sibling link to mend here.
      // No semaphore needs removing either, as DecodeImage set the ids to -1.
      if (t.keys.InUse(k) && t.keys[k].deleteOnClose) FreeKeyRecord(t, k);
    }
    // Starts at 0 and includes free records, because EncodeImage writes those out as well.
    for (uint32_t k = 0; k < t.keys.capacity(); ++k) {
      t.keys[k].openCount = 0;
      t.keys[k].deleteOnClose = 0;
    }
    return LoadStatus::kOk;
  } catch (const std::bad_alloc&) {
    return LoadStatus::kNoMemory;
  }
}

// A record's number is its position in the table, so free records and record 0 are written too;
// leaving them out would make links point at the wrong records.
std::string EncodeImage(const Tables& t) {
  std::string out;
  uint32_t strings = 0;
  // Counted ahead because the count stands before the entries in the image.
  for (uint32_t i = 1; i < t.strings.capacity(); ++i) strings += t.strings.Get(i) != nullptr;
  // The 24 is the 8-byte header plus four 4-byte counts. The 32 per string is only an estimate;
  // longer names make the buffer grow.
  out.reserve(24 + kTrailerSize + size_t(t.keys.capacity()) * kKeyRecordSize + size_t(t.values.capacity()) * kValueRecordSize +
              size_t(t.data.capacity()) * kDataRecordSize + size_t(strings) * 32);
  out.append(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  Put32(out, t.keys.capacity() * kKeyRecordSize);
  for (uint32_t i = 0; i < t.keys.capacity(); ++i) EncodeKey(out, t.keys[i]);
  Put32(out, t.values.capacity() * kValueRecordSize);
  for (uint32_t i = 0; i < t.values.capacity(); ++i) EncodeValue(out, t.values[i]);
  Put32(out, t.data.capacity() * kDataRecordSize);
  for (uint32_t i = 0; i < t.data.capacity(); ++i) EncodeData(out, t.data[i]);
  Put32(out, strings);
  for (uint32_t i = 1; i < t.strings.capacity(); ++i) {
    const std::string* s = t.strings.Get(i);
    if (s == nullptr) continue;
    Put32(out, i);
    // The length includes the NUL, so "abc" is stored as 4. SetValue refuses names whose length
    // would exceed what DecodeImage accepts.
    Put16(out, static_cast<uint16_t>(s->size() + 1));
    out.append(s->c_str(), s->size() + 1);
  }
  Digest digest;
  // Taken before the trailer magic is appended, the same point at which DecodeImage finishes its
  // digest.
  digest.Add(out.data(), out.size());
  uint8_t sum[kDigestSize];
  digest.Finish(sum);
  out.append(reinterpret_cast<const char*>(kTrailerMagic), sizeof kTrailerMagic);
  out.append(reinterpret_cast<const char*>(sum), kDigestSize);
  return out;
}

}  // namespace kor::config
