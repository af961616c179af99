/*
 * Turns the stored bytes of a quarantine item into a header in memory, converts file status
 * records between their two forms, and masks item content. Parsing picks a layout by the leading
 * size word, and both layouts end in the same text termination, so callers can treat the fields as
 * C strings. The functions share no state and need no call order.
 */
#include "daemon/actions/quarheader.h"

#include <cstring>

namespace {

template <size_t N>
void Terminate(char (&text)[N]) {
  // Overwrites the last byte even of a full field, so a text keeps at most N - 1 characters.
  text[N - 1] = 0;
}

void TerminateTexts(QuarantineItemHeader* h) {
  Terminate(h->displayName);
  Terminate(h->logLine);
  Terminate(h->storageName);
  Terminate(h->nodePath);
  Terminate(h->sourcePath);
}

}  // namespace

// Clears the header first, so a failed parse leaves it all zero rather than holding an earlier
// item's values.
DWORD ParseQuarantineHeader(const void* bytes, size_t size, QuarantineItemHeader* header) {
  std::memset(static_cast<void*>(header), 0, sizeof *header);
  if (!bytes || size < sizeof(uint32_t)) return kQuarUnreadable;
  uint32_t sizeWord;
  std::memcpy(&sizeWord, bytes, sizeof sizeWord);
  if (sizeWord == kQuarantineHeaderSize) {
    if (size < kQuarantineHeaderSize) return kQuarUnreadable;
    std::memcpy(static_cast<void*>(header), bytes, kQuarantineHeaderSize);
    TerminateTexts(header);
    return 0;
  }
  if (sizeWord != kQuarantineOldHeaderSize) return kQuarBadHeaderSize;
  if (size < kQuarantineOldHeaderSize) return kQuarUnreadable;
  QuarantineOldItemHeader old;
  std::memcpy(static_cast<void*>(&old), bytes, sizeof old);
  header->headerSize = kQuarantineHeaderSize;
  std::memcpy(header->displayName, old.displayName, sizeof old.displayName);
  std::memcpy(header->logLine, old.logLine, sizeof old.logLine);
  // TerminateTexts only guards the end of the larger current field; this caps an old line at 639
  // characters.
  header->logLine[kQuarantineOldLogLineSize - 1] = 0;
  header->mode = old.mode;
  header->itemNumber = old.itemNumber;
  // The 512 bytes deliberately run past the 68-byte fileInfo and fill the 444 bytes of
  // fileInfoSpare.
  std::memcpy(static_cast<void*>(&header->fileInfo), old.fileInfo, sizeof old.fileInfo);
  std::memcpy(header->storageName, old.storageName, sizeof old.storageName);
  header->volumeId = old.volumeId;
  std::memcpy(header->nodePath, old.nodePath, sizeof old.nodePath);
  // Copies 100 bytes across several fields, from statBlockSize at 9880 through reserved2, ending
  // where sourcePath starts at 9980.
  std::memcpy(&header->statBlockSize, old.statBlock, sizeof old.statBlock);
  std::memcpy(header->sourcePath, old.sourcePath, sizeof old.sourcePath);
  TerminateTexts(header);
  return 0;
}

QuarantineFileStat ToQuarantineStat(const FileStat& r) {
  QuarantineFileStat q{};
  q.device = r.device;
  // The record has 32 bits here, so only the low half of a wider inode survives a round trip.
  q.inode = static_cast<uint32_t>(r.inode);
  q.mode = r.mode;
  q.links = r.links;
  q.uid = r.owner;
  q.gid = r.group;
  q.specialDevice = r.specialDevice;
  q.size = static_cast<uint32_t>(r.size);
  q.accessTime = r.accessTime;
  q.modificationTime = r.modificationTime;
  q.changeTime = r.changeTime;
  q.accessTimeAgain = r.accessTimeAgain;
  q.attributes = r.attributes;
  q.blockSize = r.blockSize;
  q.blocks = r.blocks;
  return q;
}

FileStat FromQuarantineStat(const QuarantineFileStat& q) {
  FileStat r{};
  r.device = q.device;
  r.inode = q.inode;
  r.mode = q.mode;
  r.links = q.links;
  r.owner = q.uid;
  r.group = q.gid;
  r.specialDevice = q.specialDevice;
  r.size = q.size;
  r.accessTime = q.accessTime;
  r.modificationTime = q.modificationTime;
  r.changeTime = q.changeTime;
  r.accessTimeAgain = q.accessTimeAgain;
  r.attributes = q.attributes;
  r.blockSize = q.blockSize;
  r.blocks = q.blocks;
  return r;
}

void ScrambleQuarantineBytes(void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  // Eight bytes at a time: the store copies in large blocks.
  constexpr uint64_t wide = 0x0101010101010101ull * kQuarantineScramble;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= wide;
    std::memcpy(p + i, &w, 8);
  }
  // Handles the last size % 8 bytes: of 20, two words cover 16 and this loop covers 4.
  for (; i < size; ++i) p[i] ^= kQuarantineScramble;
}
