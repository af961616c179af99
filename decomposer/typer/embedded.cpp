/*
 * Works out at which file offset data appended to an executable would begin. The 64-byte DOS
 * header leads to a second header, whose signature selects the PE, NE, LE or LX arithmetic; the PE
 * case runs in its own function, which can also be called directly. When no branch settles the
 * answer, the size given in the DOS header is used. The helpers share the stream and its position,
 * so the order of reads and seeks is part of the logic. At the end an offset past the end of the
 * file is turned into not found.
 */
#include "decomposer/typer/embedded.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "decomposer/io/deccalls.h"

namespace decomposer {
namespace {

constexpr uint32_t kPESignature = 0x00004550;
constexpr uint16_t kNESignature = 0x454E, kLESignature = 0x454C, kLXSignature = 0x584C, kMZ = 0x5A4D;
constexpr uint32_t kPEHeadersSize = 248;  // signature, file header, optional header
constexpr uint32_t kOptional = 24;        // the optional header within those
constexpr uint32_t kSectionSize = 40;
constexpr uint32_t kDebugEntrySize = 28;
constexpr uint32_t kStubDistance = 2254;
constexpr uint32_t kMaxResourceEntries = 31;

// Values are put together byte by byte, so neither the buffer's alignment nor the host's byte
// order matters.
uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool Read(DecFile stream, void* buffer, size_t n) { return dec_fread(buffer, 1, n, stream) == n; }
bool SeekTo(DecFile stream, uint64_t offset) { return dec_fseek64(stream, int64_t(offset), SEEK_SET) == 0; }

// Bytes left behind the stream's position; all of them when unknown.
uint64_t Left(DecFile stream, uint64_t fileSize) {
  // With an unknown size or position the answer is UINT64_MAX, so the table checks that use it let
  // the read go ahead and fail by itself.
  int64_t at = dec_ftell64(stream);
  if (fileSize == 0 || at < 0) return UINT64_MAX;
  return uint64_t(at) < fileSize ? fileSize - uint64_t(at) : 0;
}

// Reads one level of a resource tree at `at`: the header, then `count` of
// its entries as chosen by `which` (0: named, 1: ID). Picks the offset of
// the entry whose name or id is `want` (or `alternative`).
bool ResourceLevel(DecFile stream, uint64_t at, int which, uint32_t want, uint32_t alternative, uint32_t* offset) {
  uint8_t header[16];
  if (!SeekTo(stream, at) || !Read(stream, header, sizeof header)) return false;
  uint32_t count = which == 0 ? U16(header + 12) : U16(header + 14);
  // The limit keeps the read inside the stack buffer of 31 * 8 = 248 bytes; an empty level counts
  // as not found.
  if (count == 0 || count > kMaxResourceEntries) return false;
  uint8_t entries[kMaxResourceEntries * 8];
  if (!Read(stream, entries, size_t(count) * 8)) return false;
  // The whole level is searched for the first choice before the alternative is tried, so the first
  // choice wins even when it stands later.
  for (uint32_t pass = 0; pass < 2; ++pass) {
    uint32_t wanted = pass == 0 ? want : alternative;
    if (pass == 1 && alternative == want) break;
    for (uint32_t i = 0; i < count; ++i) {
      // The result is the low 16 bits of the entry's second word, which drops the top bit marking
      // a subdirectory: 0x80000018 becomes 0x18.
      if (U32(entries + 8 * i) == wanted) {
        *offset = U32(entries + 8 * i + 4) & 0xFFFF;
        return true;
      }
    }
  }
  return false;
}

// The RCDATA / 0x800001A8 (or 0x800006A0) / 1033 resource: where its data
// lies in the file.
void ResourceStart(DecFile stream, uint32_t raw, uint32_t virtualAddress, uint32_t* start) {
  uint32_t offset = 0;
  // The levels are type, name and language, each offset counted from the start of the resource
  // section. Any failure returns with *start as the section loop left it.
  if (!ResourceLevel(stream, raw, 1, 10, 10, &offset)) return;
  if (!ResourceLevel(stream, uint64_t(raw) + offset, 0, 0x800001A8u, 0x800006A0u, &offset)) return;
  if (!ResourceLevel(stream, uint64_t(raw) + offset, 1, 1033, 1033, &offset)) return;
  uint8_t data[4];
  if (!SeekTo(stream, uint64_t(raw) + offset) || !Read(stream, data, 4)) return;
  // The data entry holds a memory address. With the section at address 0x5000 and file offset
  // 0x3000, address 0x5100 becomes file offset 0x3100.
  uint32_t a = U32(data);
  *start = a > virtualAddress ? raw + (a - virtualAddress) : raw + (virtualAddress - a);
}

}  // namespace

int32_t FindArchiveInPEImage(DecFile stream, uint32_t* start, uint32_t sizeLow, uint32_t sizeHigh, uint8_t* sfx) {
  *start = 0;
  *sfx = 0;
  // A size of 0 means unknown and switches off the comparisons with the file size below.
  const uint64_t fileSize = uint64_t(sizeHigh) << 32 | sizeLow;
  uint8_t h[kPEHeadersSize];
  if (!Read(stream, h, sizeof h) || U32(h) != kPESignature) return kEmbeddedNotFound;
  const uint32_t sections = U16(h + 6);
  const uint32_t alignment = U32(h + kOptional + 36);
  const uint32_t debugAddress = U32(h + kOptional + 144);
  const uint32_t debugSize = U32(h + kOptional + 148);
  *start = U32(h + kOptional + 60);
  uint32_t debugRaw = 0;
  uint8_t s[kSectionSize] = {};
  // The section table is read on from where the headers ended, without a seek. *start begins as
  // the size of the headers and grows to the furthest section end accepted.
  for (uint32_t i = 0; i < sections; ++i) {
    if (!Read(stream, s, sizeof s)) return kEmbeddedNotFound;
    const uint32_t address = U32(s + 12), rawSize = U32(s + 16), raw = U32(s + 20);
    if (alignment != 0 && raw % alignment != 0) continue;
    // A section of this name settles the search at once: the archive is the section's own data.
    if (memcmp(s, "_winzip_", 8) == 0) {
      *sfx = 1;
      *start = raw;
      return 0;
    }
    // The 64-bit sum cannot wrap. Raw offset 0x400 with size 0x600 moves *start to 0xA00 if that
    // is further than before and lies before the end of the file.
    const uint64_t end = uint64_t(raw) + rawSize;
    if ((fileSize == 0 || (raw < fileSize && end < fileSize)) && end > *start && end <= UINT32_MAX)
      *start = uint32_t(end);
    if (debugAddress == address && raw != 0 && rawSize != 0) debugRaw = raw;
  }
  // The buffer still holds the last section read, even one skipped for its alignment, so resources
  // are looked up only when their section comes last.
  if (sections != 0 && memcmp(s, ".rsrc", 5) == 0) ResourceStart(stream, U32(s + 20), U32(s + 12), start);
  if (debugSize >= kDebugEntrySize && debugRaw != 0) {
    uint8_t entry[kDebugEntrySize];
    // Takes the last debug entry: a size of 56 means two entries, so the read starts 28 bytes into
    // the data.
    uint64_t at = uint64_t(debugRaw) + uint64_t(kDebugEntrySize) * (debugSize / kDebugEntrySize) - kDebugEntrySize;
    if (!SeekTo(stream, at) || !Read(stream, entry, sizeof entry)) return kEmbeddedNotFound;
    const uint32_t e = U32(entry + 24) + U32(entry + 16);
    // Debug data ending at or past the end of the file leaves the earlier answer in place.
    // Otherwise its end moves to the next multiple of the alignment: with 512, 1000 becomes 1024
    // and 1024 becomes 1536.
    if (fileSize != 0 && fileSize <= UINT32_MAX && e >= fileSize) return 0;
    *start = (alignment != 0 && e < ~alignment) ? alignment * (e / alignment + 1) : 0;
  }
  return 0;
}

int32_t FindEmbeddedArchive(DecFile stream, uint32_t* start, uint8_t* sfx, int32_t /*mode*/) {
  *start = 0;
  *sfx = 0;
  const int64_t position = dec_ftell64(stream);
  if (position == -1) return kEmbeddedNotFound;
  struct stat64 st;
  // An unknown size becomes 0, and the last check then turns any nonzero start into not found.
  const uint64_t fileSize = dec_fstat64(stream, &st) == 0 ? uint64_t(st.st_size) : 0;
  uint8_t dos[64];
  if (!Read(stream, dos, sizeof dos) || U16(dos) != kMZ) return kEmbeddedNotFound;

  int32_t result = 0;
  // Stays true until a branch has an answer of its own; a failed PE search or a short LE header
  // thus falls back on the DOS size.
  bool dosSize = true;
  const uint32_t newHeader = U32(dos + 60);
  uint8_t signature[4];
  // The signature is only peeked at: the step back of 4 bytes lets each branch read its header
  // from the beginning.
  if (newHeader != 0 && SeekTo(stream, newHeader) && Read(stream, signature, 4) &&
      dec_fseek64(stream, -4, SEEK_CUR) == 0) {
    if (U32(signature) == kPESignature) {
      uint32_t found = 0;
      if (FindArchiveInPEImage(stream, &found, uint32_t(fileSize), uint32_t(fileSize >> 32), sfx) == 0) {
        dosSize = false;
        *start = found;
        uint8_t mark[8];
        // A marker 2254 bytes behind the offset found moves it by that distance plus the marker's
        // 16-bit length: 1000 with length 50 gives 3304.
        if (!*sfx && SeekTo(stream, uint64_t(found) + kStubDistance) && Read(stream, mark, 8) &&
            memcmp(mark, "MPV2", 4) == 0 && U16(mark + 4) == 3)
          *start = found + kStubDistance + U16(mark + 6);
      }
    } else if (U16(signature) == kNESignature) {
      // Only the flag can be set here; the start offset stays 0.
      dosSize = false;
      *sfx = 0;
      uint8_t ne[64];
      if (Read(stream, ne, sizeof ne) && U16(ne) == kNESignature && U32(ne + 44) > 0 && SeekTo(stream, U32(ne + 44))) {
        uint8_t names[257];
        size_t got = dec_fread(names, 1, sizeof names, stream);
        if (got >= 1) {
          // The first byte is the name's length. It is used only when below the bytes that were
          // read, so the comparisons stay inside them.
          size_t length = got - 1;
          if (names[0] != 0 && names[0] < length) length = names[0];
          static const char kPkSfx[] = "PKSFX\xAE for Windows";
          if ((length >= 6 && memcmp(names + 1, "WinZip", 6) == 0) ||
              (length >= 18 && memcmp(names + 1, kPkSfx, 18) == 0))
            *sfx = 1;
        }
      }
    } else if (U16(signature) == kLESignature) {
      uint8_t le[196];
      if (Read(stream, le, sizeof le)) {
        dosSize = false;
        // Full pages plus the used part of the last one: data at 4096 with 3 pages of 4096 and 100
        // bytes in the last gives 12388.
        const uint32_t pages = U32(le + 20), pageSize = U32(le + 40), last = U32(le + 44), data = U32(le + 128);
        *start = last != 0 ? data + (pages - 1) * pageSize + last : data + pages * pageSize;
      }
    } else if (U16(signature) == kLXSignature) {
      uint8_t lx[196];
      dosSize = false;
      if (Read(stream, lx, sizeof lx)) {
        const uint32_t pages = U32(lx + 20), shift = U32(lx + 44), objects = U32(lx + 68);
        const uint32_t data = U32(lx + 128), names = U32(lx + 140), debug = U32(lx + 156);
        // Tables that cannot fit in what is left of the file are not read.
        bool ok = uint64_t(objects) * 24 <= Left(stream, fileSize);
        uint64_t counted = 0;
        for (uint32_t i = 0; ok && i < objects; ++i) {
          uint8_t object[24];
          ok = Read(stream, object, sizeof object);
          counted += ok ? U32(object + 16) : 0;
        }
        // The objects' page counts must add up to the header's count, or the DOS size is used
        // instead.
        ok = ok && counted == pages && uint64_t(pages) * 8 <= Left(stream, fileSize);
        uint32_t value = 0;
        for (uint32_t i = 0; ok && i < pages; ++i) {
          uint8_t page[8];
          ok = Read(stream, page, sizeof page);
          // Each turn overwrites the value, so the last page decides: page offset 5, shift 9, data
          // at 1000 and 200 bytes give 3760. The lengths of the names and debug data are added
          // after the loop.
          value = uint32_t((uint64_t(U32(page)) << (shift & 63)) + data + U16(page + 4));
        }
        if (ok)
          *start = value + names + debug;
        else
          dosSize = true;
      }
    }
  }
  if (dosSize) {
    // The size is counted in 512-byte pages, with the bytes used in the last: 3 pages and 100 give
    // 1124, 3 pages and 0 give 1536.
    const uint32_t last = U16(dos + 2), pages = U16(dos + 4);
    *start = last != 0 ? last + (pages - 1) * 512 : pages * 512;
    if (dos[7] != 0x1A && dos[29] == 1) *start += 1;
    result = 0;
  }
  // A start exactly at the end of the file is still accepted. Only this failure puts the stream
  // back where it stood on entry.
  if (fileSize <= UINT32_MAX && fileSize < *start) {
    dec_fseek64(stream, position, SEEK_SET);
    *start = 0;
    return kEmbeddedNotFound;
  }
  return result;
}

}  // namespace decomposer
