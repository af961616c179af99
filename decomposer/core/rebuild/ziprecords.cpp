#include "decomposer/core/rebuild/ziprecords.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "decomposer/io/deccalls.h"

namespace {

uint32_t Le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t Le32(const uint8_t* p) { return Le16(p) | Le16(p + 2) << 16; }
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

struct Closer {
  void operator()(DecFile f) const {
    if (f) dec_fclose(f);
  }
};
using File = std::unique_ptr<decABICompatibleClasses::IDecomposerFileHandle, Closer>;

bool ReadAt(DecFile f, uint64_t offset, void* out, size_t n) {
  return dec_fseek64(f, int64_t(offset), SEEK_SET) == 0 && dec_fread(out, 1, n, f) == n;
}

constexpr uint64_t kMaxRecords = 1000000;

// The member's stored bytes and the record's fields that a raw copy keeps.
void Digest(DecFile f, uint64_t fileSize, const uint8_t* fixed, uint64_t compressed, uint64_t uncompressed,
            DecZipRecord* record) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return;
  // The method, the CRC and both sizes (a copy may write them in another
  // form, never with other values).
  uint8_t fields[22];
  memcpy(fields, fixed + 10, 2);
  memcpy(fields + 2, fixed + 16, 4);
  memcpy(fields + 6, &compressed, 8);
  memcpy(fields + 14, &uncompressed, 8);
  EVP_DigestUpdate(context.get(), fields, sizeof fields);
  uint8_t local[30];
  record->readable = false;
  if (record->localOffset + 30 <= fileSize && ReadAt(f, record->localOffset, local, 30) && Le32(local) == 0x04034b50) {
    const uint64_t start = record->localOffset + 30 + Le16(local + 26) + Le16(local + 28);
    if (start <= fileSize && compressed <= fileSize - start && dec_fseek64(f, int64_t(start), SEEK_SET) == 0) {
      uint8_t block[1 << 15];
      uint64_t left = compressed;
      bool ok = true;
      while (ok && left) {
        const size_t n = left < sizeof block ? size_t(left) : sizeof block;
        ok = dec_fread(block, 1, n, f) == n && EVP_DigestUpdate(context.get(), block, n) == 1;
        left -= n;
      }
      record->readable = ok;
    }
  }
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), record->digest.data(), &length);
}

}  // namespace

bool DecReadZipRecords(const char* path, std::vector<DecZipRecord>* records) {
  records->clear();
  File f(dec_fopen(path, "rb"));
  if (!f || dec_fseek64(f.get(), 0, SEEK_END) != 0) return false;
  const int64_t end = dec_ftell64(f.get());
  if (end < 22) return false;
  const uint64_t size = uint64_t(end);
  const uint64_t window = size < 65557 ? size : 65557;
  std::vector<uint8_t> tail(window);
  if (!ReadAt(f.get(), size - window, tail.data(), tail.size())) return false;
  size_t at = window - 22 + 1;
  while (at-- > 0) {
    if (tail[at] == 'P' && tail[at + 1] == 'K' && tail[at + 2] == 5 && tail[at + 3] == 6) break;
  }
  if (at == size_t(-1)) return false;
  const uint64_t where = size - window + at;
  uint64_t count = Le16(&tail[at + 10]), dirSize = Le32(&tail[at + 12]), dirOffset = Le32(&tail[at + 16]);
  if (count == 0xffff || dirSize == 0xffffffffu || dirOffset == 0xffffffffu) {
    uint8_t locator[20], zip64[56];
    if (where < 20 || !ReadAt(f.get(), where - 20, locator, 20) || Le32(locator) != 0x07064b50) return false;
    if (!ReadAt(f.get(), Le64(locator + 8), zip64, 56) || Le32(zip64) != 0x06064b50) return false;
    dirSize = Le64(zip64 + 40);
    dirOffset = Le64(zip64 + 48);
  }
  // A directory larger than what lies before its end record: no directory
  // (Python's zipfile refuses such a file).
  if (dirSize > where) return false;
  // Data in front of the archive: the directory ends where the end record
  // (or the ZIP64 end record) starts, and every offset moves with it.
  uint64_t shift = 0;
  uint8_t sig[4];
  if (!(ReadAt(f.get(), dirOffset, sig, 4) && Le32(sig) == 0x02014b50) && dirSize <= where &&
      ReadAt(f.get(), where - dirSize, sig, 4) && Le32(sig) == 0x02014b50) {
    shift = where - dirSize - dirOffset;
    dirOffset = where - dirSize;
  }
  if (dirOffset > size || dirSize > size - dirOffset) dirSize = size > dirOffset ? size - dirOffset : 0;
  std::vector<uint8_t> directory(dirSize);
  if (dirSize && !ReadAt(f.get(), dirOffset, directory.data(), directory.size())) return false;
  for (size_t p = 0; p + 46 <= directory.size() && records->size() < kMaxRecords;) {
    const uint8_t* r = &directory[p];
    if (Le32(r) != 0x02014b50) break;
    const size_t n = Le16(r + 28), e = Le16(r + 30), c = Le16(r + 32);
    if (p + 46 + n + e + c > directory.size()) break;
    DecZipRecord record;
    record.name.assign(reinterpret_cast<const char*>(r + 46), n);
    uint64_t compressed = Le32(r + 20), uncompressed = Le32(r + 24), offset = Le32(r + 42);
    // The extra blocks as the engine reads them: a block longer than what
    // is left is cut to it.
    for (size_t x = 0; x + 4 <= e;) {
      const uint8_t* b = r + 46 + n + x;
      const size_t id = Le16(b);
      size_t length = Le16(b + 2);
      if (length > e - x - 4) length = e - x - 4;
      if (id >= 0x8000 && length == 0) break;
      if (id == 1) {
        size_t v = 4;
        if (uncompressed == 0xffffffffu && v + 8 <= 4 + length) uncompressed = Le64(b + v), v += 8;
        if (compressed == 0xffffffffu && v + 8 <= 4 + length) compressed = Le64(b + v), v += 8;
        if (offset == 0xffffffffu && v + 8 <= 4 + length) offset = Le64(b + v);
      } else if (id == 0x7075 && length >= 5) {
        // The Unicode Path name stands for the record's, as the engine takes it.
        record.name.assign(reinterpret_cast<const char*>(b + 9), length - 5);
      }
      x += 4 + length;
    }
    // All ones with no ZIP64 value: no offset at all, as the engine takes it.
    record.localOffset = offset == 0xffffffffu ? UINT64_MAX : offset + shift;
    Digest(f.get(), size, r, compressed, uncompressed, &record);
    // Names as the engine hands them out: up to the first zero byte.
    record.name.resize(strnlen(record.name.c_str(), record.name.size()));
    records->push_back(std::move(record));
    p += 46 + n + e + c;
  }
  return true;
}
