// CACEArchive: one ACE archive from recognition to the end of its
// extraction pass. Every archive holds one process-wide recursive lock for
// its whole life, so threads extract ACE archives one after another while
// an archive nested in a member (same thread) takes the lock again with its
// own state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "decomposer/engines/ace/acecrypt.h"
#include "decomposer/engines/ace/aceformat.h"
#include "decomposer/engines/ace/acelz77.h"

namespace KorACE {

// A member as the extractor describes it to the engine.
struct FileInfo {
  std::string name;  // UTF-8, '/' separators
  uint64_t size = 0, packedSize = 0;
  uint32_t attributes = 0;
  uint32_t day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
};

// Before a member: clears *extract to skip it, else names the output file.
// A non-zero answer ends the pass with it.
using AceBeforeMember = int32_t (*)(void* context, const FileInfo& info, bool* extract, std::string* output);
// After a member with its status; *stop ends the pass with the answer.
using AceAfterMember = int32_t (*)(void* context, int32_t status, bool* stop);
// The password of an encrypted member into `buffer` (room for `size`
// bytes and a NUL); negative when there is none.
using AcePasswordNeeded = int32_t (*)(void* context, char* buffer, uint32_t size);

struct AceLimits {
  uint32_t maxRatio = 0;         // 0: no write-time ratio test
  uint64_t threshold = 0;        // the ratio is tested past this many bytes
  int64_t maxExtract = INT64_MAX;
  bool enforceCrc = false;
};

// Raised from any thread; read before each member and between chunks.
std::atomic<uint32_t>& AceAbortFlag();

class CACEArchive {
 public:
  explicit CACEArchive(const char* path);
  ~CACEArchive();
  CACEArchive(const CACEArchive&) = delete;
  CACEArchive& operator=(const CACEArchive&) = delete;

  // True when recognised; *code 0 then, else the mapped result.
  bool IsACE(int32_t* code) const;
  // The extraction pass; the mapped result of its final status.
  int32_t Extract(void* context, const AceLimits& limits, AceBeforeMember before, AceAfterMember after,
                  AcePasswordNeeded password = nullptr);
  int32_t LastStatus() const { return status_; }
  const AceMainHeader& Main() const { return main_; }

  static int32_t MapStatus(int32_t status);

 private:
  struct Member;
  int32_t ListingWalk(uint32_t* members, uint32_t* dictionaryBits);
  // Decodes a member into `output`, or without output when it is empty
  // (a member a solid archive still needs for the ones behind it).
  int32_t ExtractMember(const AceRecord& record, const std::string& output, const AceLimits& limits);
  int32_t Unpack(const AceRecord& record, DecFile out, const AceLimits& limits);
  // The member's packed data, decrypted when the member is encrypted.
  size_t ReadPacked(uint8_t* buffer, size_t count);

  bool recognised_ = false;
  int32_t code_ = 0;
  int32_t status_ = 0;
  std::string path_;
  AceMainHeader main_;
  AceReader reader_;
  bool outermost_ = false;
  std::unique_ptr<AceLz77> lz_;
  bool windowUsed_ = false;
  void* context_ = nullptr;
  AcePasswordNeeded password_ = nullptr;
  AceCipher cipher_;
  bool encrypted_ = false;
  uint8_t spare_[8] = {};
  size_t spareAt_ = 0, spareLeft_ = 0;
};

}  // namespace KorACE
