// The archive handle of the RAR library: open, read the next entry header,
// extract or skip the current entry, close. Every function catches the
// library's exit exception and allocation failures and answers a library
// code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "decomposer/engines/rar/rarextract.h"

namespace DecRarEngine {

// What the engine learns of one entry.
struct EntryInfo {
  std::string name;  // UTF-8, at most 1023 bytes, never cut inside a character
  std::wstring wideName;
  uint32_t flags = 0;  // 0x01 continued, 0x02 continues, 0x04 encrypted, 0x10 solid, 0x20 directory
  uint64_t packedSize = 0;
  uint64_t unpackedSize = 0;
  uint32_t hostSystem = 0;  // 2 Windows, 3 other
  uint32_t crc = 0;
  uint32_t dosTime = 0;
  uint32_t unpackVersion = 0;
  uint32_t method = 0;
  uint32_t attributes = 0;
  uint32_t dictionaryKB = 0;
  uint32_t hashType = 0;  // 0 none, 1 CRC-32, 2 BLAKE2sp
  uint8_t hash[32] = {};
  uint32_t linkType = 0;
  uint32_t nameCharset = 10;
};

enum Operation { kOpSkip = 0, kOpTest = 1, kOpExtract = 2 };

class ArchiveHandle {
 public:
  ArchiveHandle(const ExtractLimits& limits) : archive(&exit), extractor(&archive, &exit, limits) {
    extractor.SetPasswordSource([this](std::string* out) { return TakePassword(out); });
    archive.SetPasswordSource([this](std::string* out) { return TakePassword(out); });
  }
  ~ArchiveHandle() { WipePassword(); }
  // The handle's password, or else one from the callback.
  bool TakePassword(std::string* out);
  void WipePassword();
  std::string password;
  std::function<bool(std::string*)> passwordCallback;
  ExitState exit;
  Archive archive;
  Extractor extractor;
  int lastResult = 0;
  bool sizeMarkPending = false;
};

// Null with the reason in *result: 13 not an archive, 15 not opened, 11 out
// of memory.
std::unique_ptr<ArchiveHandle> OpenArchive(const char* path, uint32_t startOffset, const ExtractLimits& limits,
                                           int* result);
int ReadEntryHeader(ArchiveHandle* handle, EntryInfo* info);
// Operation 2 extracts into path; operation 0 skips (in a solid archive by
// decoding with the output discarded, so later entries stay readable).
int ProcessEntry(ArchiveHandle* handle, Operation operation, const char* path);
int CloseArchive(std::unique_ptr<ArchiveHandle> handle);
// The password for encrypted entries (at most 127 bytes are kept).
void SetPassword(ArchiveHandle* handle, const char* password);
// Asked when an encrypted entry needs a password the handle lacks.
void SetPasswordCallback(ArchiveHandle* handle, std::function<bool(std::string*)> callback);

// A DOS date-time word from 100-nanosecond intervals since 1601 (UTC).
uint32_t DosTimeFromEntryTime(EntryTime time);

}  // namespace DecRarEngine
