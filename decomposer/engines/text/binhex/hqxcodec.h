// CHQXCodec: BinHex 4.0 data. Checks the header at the start of a data
// section, decodes the data and resource forks into work files, and writes
// a new encoded section when the host replaced or deleted a fork.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decomposer/core/deccodes.h"
#include "decomposer/io/deccalls.h"

class CHQXCodec {
 public:
  CHQXCodec(bool enforceCrc, uint64_t containerSize) : enforceCrc_(enforceCrc), containerSize_(containerSize) {}
  ~CHQXCodec();
  void SetContainerSize(uint64_t size) { containerSize_ = size; }

  // 0 when the text opens with a BinHex header whose CRC matches.
  DECRESULT IdentifyHeader(const char* text, uint32_t length);
  // Each fork's result into *dataResult / *resourceResult; the offset of
  // the character that ends the encoded data into *dataEnd (0 when the
  // resource fork failed).
  DECRESULT ExtractForks(DecFile input, uint64_t dataStart, const char* dataPath, const char* resourcePath,
                         DECRESULT* dataResult, DECRESULT* resourceResult, uint64_t* dataEnd);
  DECRESULT GetForkName(uint32_t fork, char* buffer, uint32_t size) const;
  DECRESULT GetForkLength(uint32_t fork, uint64_t* out) const;
  DECRESULT SetReplacement(uint32_t fork, const char* path, const char* newName);
  DECRESULT MarkDeleted(uint32_t fork);
  // Writes the new section into `output` when a fork changed; removes the
  // work and replacement files in every case.
  DECRESULT Rebuild(const char* output);
  bool changed() const { return changed_; }

  // The run-length and text layers of the encoder, for the rebuild and
  // the tests: `bytes` encoded and appended to `text` (column counted).
  struct Encoder {
    std::string text;
    uint32_t column = 1;
    uint8_t pending[3];
    int pendingCount = 0;
    void Byte(uint8_t b);
    void Finish();
  };
  static void RunLengthBlock(const uint8_t* data, size_t n, Encoder* out);

 private:
  struct Source;
  bool ReadByte(uint8_t* out, bool crc);
  bool Group();
  bool ReadHeader();
  DECRESULT ExtractFork(int fork, const char* path);
  void Reset();

  bool enforceCrc_;
  uint64_t containerSize_;
  bool changed_ = false;
  // Decoder state.
  DecFile input_ = nullptr;
  const uint8_t* memory_ = nullptr;
  size_t memoryLength_ = 0, memoryPosition_ = 0;
  std::vector<uint8_t> buffer_;
  size_t bufferLength_ = 0, bufferPosition_ = 0;
  uint64_t bufferBase_ = 0;
  uint8_t group_[3] = {};
  int groupPosition_ = -1;
  bool groupEnded_ = false;  // a colon closed the data
  uint16_t crc_ = 0;
  uint8_t last_ = 0;
  uint32_t runLeft_ = 0;
  bool error_ = false;
  // Header.
  uint8_t nameLength_ = 0;
  char name_[65] = {};
  uint32_t type_ = 0, creator_ = 0;
  uint16_t flags_ = 0;
  uint32_t dataLength_ = 0, resourceLength_ = 0;
  // Edits.
  uint32_t edits_ = 0;
  std::string dataReplacement_, resourceReplacement_, newName_;
  std::string dataWork_, resourceWork_;
};
