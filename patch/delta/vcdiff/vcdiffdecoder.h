// A VCDIFF (RFC 3284) decoder for what xdelta3 writes: the default code
// table, source and target segments, the Adler-32 window checksum of xdelta3
// and LZMA secondary compression of the three sections. It reads the delta
// in chunks, the source in blocks on demand, and builds one target window
// (at most 16 MiB) at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace KorDelta {

// What the decoder reads from and writes to.
class VcdiffIo {
 public:
  virtual ~VcdiffIo() = default;
  // Up to `max` delta bytes into `buffer`: the count read, 0 at the end of
  // the delta, negative on a read failure.
  virtual int64_t ReadDelta(uint8_t* buffer, size_t max) = 0;
  // Delta bytes not yet read.
  virtual uint64_t DeltaLeft() = 0;
  virtual uint64_t SourceSize() = 0;
  // Exactly `count` source bytes from `offset`.
  virtual bool ReadSource(uint64_t offset, uint8_t* buffer, size_t count) = 0;
  virtual bool WriteTarget(const uint8_t* data, size_t count) = 0;
  // Exactly `count` bytes of the target written so far, from `offset`.
  virtual bool ReadTarget(uint64_t offset, uint8_t* buffer, size_t count) = 0;
};

class VcdiffDecoder {
 public:
  explicit VcdiffDecoder(VcdiffIo& io);
  ~VcdiffDecoder();
  VcdiffDecoder(const VcdiffDecoder&) = delete;
  VcdiffDecoder& operator=(const VcdiffDecoder&) = delete;

  // Decodes the whole delta: 0 when the target is complete, else a result
  // code of the library with the reason in Error().
  int32_t Run();
  const std::string& Error() const { return error_; }
  uint64_t Written() const { return written_; }
  uint32_t Windows() const { return windows_; }

  // One entry of the instruction code table.
  struct Code {
    uint8_t type1, size1, mode1, type2, size2, mode2;
  };
  static const Code* DefaultCodeTable();

 private:
  struct Section {
    std::vector<uint8_t> bytes;
    size_t at = 0;
    size_t Left() const { return bytes.size() - at; }
  };

  int32_t Fail(int32_t code, std::string message);
  // Exactly `count` delta bytes; a short delta is a truncated one.
  int32_t Take(uint8_t* out, size_t count);
  size_t ReadAheadSize();
  int32_t TakeByte(uint8_t& out);
  int32_t TakeVarint(uint64_t& out);
  int32_t ReadHeader();
  int32_t ReadWindow(bool& done);
  int32_t Decompress(int kind, Section& section, const char* name, uint64_t limit);
  int32_t Execute(Section& data, Section& inst, Section& addr);
  int32_t CopySegment(uint64_t offset, uint8_t* out, size_t count);
  int32_t SourceBytes(uint64_t offset, uint8_t* out, size_t count);

  VcdiffIo& io_;
  std::string error_;

  std::vector<uint8_t> in_;  // delta read-ahead
  size_t inAt_ = 0;
  size_t inEnd_ = 0;
  uint64_t consumed_ = 0;  // delta bytes taken so far

  bool secondary_ = false;
  // xdelta3 compresses each kind of section (data, instructions, addresses)
  // as one xz stream running across the windows: one decoder each.
  struct LzmaState;
  std::unique_ptr<LzmaState> lzma_[3];
  uint64_t written_ = 0;
  uint32_t windows_ = 0;

  // The current window.
  uint8_t winIndicator_ = 0;
  uint64_t segLength_ = 0;
  uint64_t segPosition_ = 0;
  std::vector<uint8_t> target_;
  size_t targetAt_ = 0;

  // Source blocks read on demand, a bounded number kept.
  struct Block {
    uint64_t number = UINT64_MAX;
    std::vector<uint8_t> bytes;
  };
  std::vector<Block> blocks_;
  size_t nextVictim_ = 0;
};

}  // namespace KorDelta
