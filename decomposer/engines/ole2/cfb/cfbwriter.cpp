// The compound-file writer: renumbers the reachable entries breadth first,
// lays out the big streams, the mini stream, the directory, the mini FAT,
// the DIFAT and the FAT in that order, and writes them in one pass.
#include "decomposer/engines/ole2/cfb/cfbwriter.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

namespace KorCfb {

namespace {

// Builds a new compound file with 512-byte sectors and sends it to a host front to back. The
// header comes first and names sectors that come much later, so the whole layout is computed
// before the first byte is written. The order in which chains are allocated must therefore match
// the order in which the data is written; changing one without the other makes the tables point at
// the wrong sectors. Output passes through a buffer that needs a final Flush. Checksum helpers and
// a patch for a record's length field follow at the end.
constexpr uint32_t kSector = 512;
constexpr uint32_t kWriterMiniSector = 64;
constexpr uint32_t kCutoff = 4096;
constexpr uint32_t kPerFatSector = kSector / 4;  // 128
constexpr uint32_t kHeaderDifat = 109;
constexpr uint32_t kPerDifatSector = kPerFatSector - 1;  // 127 and the link
constexpr uint32_t kTransfer = 65536;

uint64_t RoundUp(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

// A table of chains: every chain is a run of consecutive numbers.
struct ChainTable {
  std::vector<uint32_t> entries;
  // With 10 entries present, a count of 3 adds 11, 12 and the end marker and returns 10. A count
  // of 0 adds nothing and returns the end marker, which suits an empty chain.
  uint32_t Allocate(uint64_t count) {
    if (count == 0) return kEndOfChain;
    uint32_t first = static_cast<uint32_t>(entries.size());
    for (uint64_t k = 1; k < count; ++k) entries.push_back(static_cast<uint32_t>(first + k));
    entries.push_back(kEndOfChain);
    return first;
  }
};

struct Copy {
  uint8_t raw[kEntrySize];
  // raw is renumbered for the new file, so the old start sector has to be taken from here when the
  // data is copied.
  const CSSDirectoryEntry* entry;  // the list entry the copy was made from
};

const char16_t kRootName[] = u"Root Entry";

}  // namespace

// Bytes reach the host only when the buffer is full or Flush is called. written_ counts what was
// accepted, not what the host has taken.
uint32_t CompoundFileWriter::Write(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    size_t room = kCapacity - buffer_.size();
    if (room == 0) {
      uint32_t rc = Flush();
      if (rc) return rc;
      continue;
    }
    size_t piece = std::min(room, length);
    buffer_.insert(buffer_.end(), p, p + piece);
    p += piece;
    length -= piece;
    written_ += piece;
  }
  return 0;
}

uint32_t CompoundFileWriter::WriteU16(uint16_t v) {
  uint8_t b[2];
  StoreU16(b, v);
  return Write(b, 2);
}

uint32_t CompoundFileWriter::WriteU32(uint32_t v) {
  uint8_t b[4];
  StoreU32(b, v);
  return Write(b, 4);
}

uint32_t CompoundFileWriter::Fill(uint64_t count, uint8_t byte) {
  uint8_t block[512];
  std::memset(block, byte, sizeof block);
  while (count > 0) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(count, sizeof block));
    uint32_t rc = Write(block, piece);
    if (rc) return rc;
    count -= piece;
  }
  return 0;
}

uint32_t CompoundFileWriter::Flush() {
  if (buffer_.empty()) return 0;
  uint32_t put = 0;
  int rc = out_->Write(buffer_.data(), static_cast<uint32_t>(buffer_.size()), &put);
  // Cleared on failure as well, so the bytes are not kept for another try and the caller has to
  // stop.
  buffer_.clear();
  return rc == 0 ? 0 : kWriteOutput;
}

namespace {

// Writes one stream's data, padded with zeros to its unit.
uint32_t CopyData(CompoundFileWriter& out, const CSSDirectoryEntry& entry, CSSStorage* storage, SSHost* replacement,
                  bool rebuild, std::vector<uint8_t>& buffer) {
  const uint32_t size = EntrySize(entry.raw);
  if (rebuild && entry.state == 4) {
    if (!replacement || replacement->Seek(static_cast<int64_t>(entry.replacementOffset), 0, nullptr) != 0)
      return kWriteReplacementRead;
    for (uint32_t done = 0; done < size;) {
      uint32_t want = std::min(size - done, kTransfer), got = 0;
      if (replacement->Read(buffer.data(), want, &got) != 0 || got != want) return kWriteReplacementRead;
      if (uint32_t rc = out.Write(buffer.data(), got)) return rc;
      done += got;
    }
  } else {
    const CSSDirectoryEntry* from = entry.source ? entry.source : &entry;
    std::unique_ptr<CSSStream> stream;
    if (!storage || CSSStream::Create(storage, &stream, CSSStream::kWithRunMap) != 0) return kWriteOutOfMemory;
    stream->Bind(from->index, from->raw);
    for (uint32_t done = 0; done < size;) {
      uint32_t want = std::min(size - done, kTransfer), got = 0;
      // A read that brings nothing ends the copy: the chain is shorter
      // than the size the directory states.
      if (stream->ReadAt(done, buffer.data(), want, &got) != 0 || got == 0) return kWriteSourceRead;
      if (uint32_t rc = out.Write(buffer.data(), got)) return rc;
      done += got;
    }
  }
  // The unit has to follow the same cutoff as the sector allocation: 100 bytes are padded with 28
  // zeros to 128, and 5000 bytes with 120 to 5120.
  uint64_t unit = size < kCutoff ? kWriterMiniSector : kSector;
  return out.Fill(RoundUp(size, unit) - size, 0);
}

}  // namespace

uint32_t EmbeddedOLEObject::Write(SSHost* host, bool rebuild) const {
  if (sourceEntries.empty() || !host) return kWriteBadEntry;
  // Where each entry number sits in the list; a number given twice keeps
  // its first place.
  std::unordered_map<uint32_t, size_t> place;
  place.reserve(sourceEntries.size());
  // Starts at 1, so the top entry's place is not offered as the target of a link.
  for (size_t i = 1; i < sourceEntries.size(); ++i) place.emplace(sourceEntries[i]->index, i);
  std::vector<uint8_t> visited(sourceEntries.size(), 0);
  std::vector<Copy> copies;
  // An entry is copied at most once, so the list's size is enough. Without reallocation,
  // copies[0].raw stays put while link() appends during the StoreU32 call for the root's child.
  copies.reserve(sourceEntries.size());

  // 1. The top entry becomes the root.
  Copy root{};
  std::memcpy(root.raw, sourceEntries[0]->raw, kEntrySize);
  root.entry = sourceEntries[0];
  root.raw[66] = kTypeRoot;
  for (int i = 0; i < 11; ++i) StoreU16(root.raw + 2 * i, static_cast<uint16_t>(kRootName[i]));
  StoreU16(root.raw + 64, 22);
  StoreU32(root.raw + 120, 0);
  StoreU32(root.raw + 124, 0);
  StoreU32(root.raw + 68, kNoId);
  StoreU32(root.raw + 72, kNoId);
  visited[0] = 1;
  copies.push_back(root);

  // A link to the entry numbered id: its copy's new number, NOSTREAM for a
  // deleted entry, or a failure for a number not in the list or met before.
  uint32_t failure = 0;
  auto link = [&](uint32_t id) -> uint32_t {
    auto it = place.find(id);
    if (it == place.end() || visited[it->second]) {
      failure = kWriteBadEntry;
      return kNoId;
    }
    const CSSDirectoryEntry* e = sourceEntries[it->second];
    if (rebuild && e->state == 3) return kNoId;
    visited[it->second] = 1;
    Copy c{};
    std::memcpy(c.raw, e->raw, kEntrySize);
    c.entry = e;
    copies.push_back(c);
    return static_cast<uint32_t>(copies.size() - 1);
  };
  uint32_t child = EntryChild(copies[0].raw);
  if (child != kNoId) StoreU32(copies[0].raw + 76, link(child));
  // The vector is also the queue: link() appends while the loop runs, and a copy's position is its
  // new number. The result goes into n first, and copies[v] is looked up again afterwards.
  for (size_t v = 1; v < copies.size() && !failure; ++v) {
    uint32_t id = EntryChild(copies[v].raw);
    if (EntryTypeOf(copies[v].raw) == kTypeStorage && id != kNoId) {
      uint32_t n = link(id);
      StoreU32(copies[v].raw + 76, n);
    }
    if ((id = EntryRight(copies[v].raw)) != kNoId) {
      uint32_t n = link(id);
      StoreU32(copies[v].raw + 72, n);
    }
    if ((id = EntryLeft(copies[v].raw)) != kNoId) {
      uint32_t n = link(id);
      StoreU32(copies[v].raw + 68, n);
    }
  }
  if (failure) return failure;

  // 2. Sectors: big streams, the mini stream, the directory, the mini FAT.
  ChainTable fat, miniFat;
  uint64_t rootSize = 0;
  std::vector<uint8_t> big(copies.size(), 0);
  for (size_t v = 1; v < copies.size(); ++v) {
    uint8_t* raw = copies[v].raw;
    uint32_t size = EntrySize(raw);
    if (EntryTypeOf(raw) != kTypeStream || size == 0) continue;
    // A 100-byte stream takes 2 mini sectors and adds 128 to rootSize, while a 5000-byte one takes
    // 10 sectors of its own. Because rootSize counts whole mini sectors, mini sector numbers
    // translate directly into offsets in the mini stream.
    if (size < kCutoff) {
      StoreU32(raw + 116, miniFat.Allocate((size + kWriterMiniSector - 1) / kWriterMiniSector));
      rootSize += RoundUp(size, kWriterMiniSector);
    } else {
      big[v] = 1;
      StoreU32(raw + 116, fat.Allocate((uint64_t{size} + kSector - 1) / kSector));
    }
  }
  if (rootSize > UINT32_MAX) return kWriteGeneric;
  // The mini stream is the root's data and follows the big streams as one chain. With no small
  // streams its size is 0 and its start is the end marker.
  StoreU32(copies[0].raw + 116, fat.Allocate((rootSize + kSector - 1) / kSector));
  StoreU32(copies[0].raw + 120, static_cast<uint32_t>(rootSize));
  const uint32_t dirSectors = static_cast<uint32_t>((copies.size() + 3) / 4);
  const uint32_t firstDirectory = fat.Allocate(dirSectors);
  const uint32_t miniFatSectors = static_cast<uint32_t>((4 * uint64_t{miniFat.entries.size()} + kSector - 1) / kSector);
  const uint32_t firstMiniFat = miniFatSectors ? fat.Allocate(miniFatSectors) : kFreeSector;

  // 3. The FAT's own sectors and the DIFAT sectors that list them.
  const uint64_t n = fat.entries.size();
  // FAT and DIFAT sectors need FAT entries too, so the counts are repeated until they settle. For
  // n = 128 the first round gives 1 FAT sector; its own entry makes 129, which needs 2, and 130
  // entries still fit in 2.
  uint64_t F = 0, D = 0;
  while (true) {
    uint64_t f = (n + D + F + kPerFatSector - 1) / kPerFatSector;
    uint64_t d = f <= kHeaderDifat ? 0 : (f - kHeaderDifat + kPerDifatSector - 1) / kPerDifatSector;
    if (f == F && d == D) break;
    F = f;
    D = d;
  }
  if (n + D + F >= kFirstSpecial) return kWriteGeneric;
  uint32_t firstDifat = kEndOfChain;
  for (uint64_t k = 0; k < D; ++k) {
    if (k == 0) firstDifat = static_cast<uint32_t>(fat.entries.size());
    fat.entries.push_back(kDifatSector);
  }
  const uint32_t firstFat = static_cast<uint32_t>(fat.entries.size());
  for (uint64_t k = 0; k < F; ++k) fat.entries.push_back(kFatSector);
  std::vector<uint32_t> extraDifat;
  // A placeholder is pushed after each 127 numbers to keep the link slot clear. With F = 237 there
  // are 128 extra numbers: 127 fill the first DIFAT sector, slot 127 waits for its link, and the
  // last number lands at index 128, in the second sector.
  for (uint64_t k = kHeaderDifat; k < F; ++k) {
    extraDifat.push_back(static_cast<uint32_t>(firstFat + k));
    if (extraDifat.size() % kPerFatSector == kPerDifatSector) extraDifat.push_back(kFreeSector);
  }
  extraDifat.resize(RoundUp(extraDifat.size(), kPerFatSector), kFreeSector);
  for (uint64_t j = 0; j < D; ++j) {
    extraDifat[j * kPerFatSector + kPerDifatSector] =
        j + 1 < D ? static_cast<uint32_t>(firstDifat + j + 1) : kEndOfChain;
  }

  // 4. The file, front to back.
  CompoundFileWriter out(host);
  uint8_t header[512] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  StoreU16(header + 24, 0x003E);
  StoreU16(header + 26, 3);
  StoreU16(header + 28, 0xFFFE);
  // The shifts must agree with the constants above: 1 << 9 is kSector and 1 << 6 is
  // kWriterMiniSector.
  StoreU16(header + 30, 9);
  StoreU16(header + 32, 6);
  StoreU32(header + 44, static_cast<uint32_t>(F));
  StoreU32(header + 48, firstDirectory);
  StoreU32(header + 56, kCutoff);
  StoreU32(header + 60, firstMiniFat);
  StoreU32(header + 64, miniFatSectors);
  StoreU32(header + 68, firstDifat);
  StoreU32(header + 72, static_cast<uint32_t>(D));
  for (uint32_t k = 0; k < kHeaderDifat; ++k)
    StoreU32(header + 76 + 4 * k, k < F ? static_cast<uint32_t>(firstFat + k) : kFreeSector);
  uint32_t rc = out.Write(header, sizeof header);

  std::vector<uint8_t> buffer;
  try {
    buffer.resize(kTransfer);
  } catch (const std::bad_alloc&) {
    return kWriteOutOfMemory;
  }
  // Big streams go out first, then the small ones that make up the mini stream. Within a pass v
  // ascends as it did during allocation, so the data meets its sector numbers.
  for (int pass = 0; pass < 2 && !rc; ++pass) {
    for (size_t v = 1; v < copies.size() && !rc; ++v) {
      const uint8_t* raw = copies[v].raw;
      if (EntryTypeOf(raw) != kTypeStream || EntrySize(raw) == 0 || big[v] != (pass == 0 ? 1 : 0)) continue;
      rc = CopyData(out, *copies[v].entry, sourceStorage, replacementFile, rebuild, buffer);
    }
  }
  if (!rc) rc = out.Fill(RoundUp(rootSize, kSector) - rootSize, 0);
  for (size_t v = 0; v < copies.size() && !rc; ++v) rc = out.Write(copies[v].raw, kEntrySize);
  if (!rc) rc = out.Fill((uint64_t{dirSectors} * 4 - copies.size()) * kEntrySize, 0);
  // The 0xFF padding makes the unused slots of the last sector read as free. An empty table writes
  // nothing.
  auto table = [&](const std::vector<uint32_t>& entries) -> uint32_t {
    for (uint32_t v : entries)
      if (uint32_t r = out.WriteU32(v)) return r;
    return out.Fill((RoundUp(entries.size(), kPerFatSector) - entries.size()) * 4, 0xFF);
  };
  if (!rc) rc = table(miniFat.entries);
  if (!rc) rc = table(extraDifat);
  if (!rc) rc = table(fat.entries);
  if (!rc) rc = out.Flush();
  return rc;
}

// crc is the bare running value, so a result can be passed back in to continue with the next
// piece.
uint32_t Crc32Update(uint32_t length, const uint8_t* data, uint32_t crc) {
  // zlib inverts before and after; undoing both leaves the bare update.
  return ~static_cast<uint32_t>(crc32(~crc & 0xFFFFFFFFu, data, length));
}

// The final inversion is left out, so the result is the complement of what zlib's crc32(0, data,
// length) returns.
uint32_t Crc32(uint32_t length, const uint8_t* data) { return Crc32Update(length, data, 0xFFFFFFFFu); }

// Folds only ASCII capitals, so 'A' (65) counts as 97 and bytes from 128 up stay as they are.
// Working in blocks of 256 does not alter the result, because the running value is carried over.
uint32_t Crc32NoCase(uint32_t length, const uint8_t* data) {
  uint32_t crc = 0xFFFFFFFFu;
  uint8_t block[256];
  for (uint32_t done = 0; done < length;) {
    uint32_t piece = std::min<uint32_t>(length - done, sizeof block);
    for (uint32_t i = 0; i < piece; ++i) {
      uint8_t c = data[done + i];
      block[i] = c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c;
    }
    crc = Crc32Update(piece, block, crc);
    done += piece;
  }
  return crc;
}

// By the Adler-32 definition, a new sum starts from 1, not 0.
uint32_t Adler32Update(uint32_t adler, const uint8_t* data, uint32_t length) {
  return static_cast<uint32_t>(adler32(adler, data, length));
}

// Replaces bytes 4 to 7 of the 8-byte header at position and writes the first four back as read.
// If fewer than 8 bytes remain in the stream, it returns false before writing. The record's data
// and the stream's size are not touched.
bool PatchRecordLength(CSSStream* stream, uint32_t position, uint32_t length) {
  uint8_t header[8];
  uint32_t got = 0, put = 0;
  if (!stream || stream->ReadAt(position, header, 8, &got) != 0 || got != 8) return false;
  StoreU32(header + 4, length);
  return stream->WriteAt(position, header, 8, &put) == 0 && put == 8;
}

}  // namespace KorCfb
