// The decoders of the gzip engine for compress (.Z, LZW) and LZH (1F A0)
// files, written here: no Debian library decodes .Z, and liblhasa's
// decoder is driven by an output length these files do not carry. Both
// read the container from behind its two signature bytes and hand their
// output to one block writer that applies the engine's limits.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "decomposer/io/fileops.h"

namespace decomposer {

enum GzDecodeResult : int {
  GZ_DECODE_OK = 0,
  GZ_DECODE_FAILED = 1,
  GZ_DECODE_SIZE_LIMIT = 16,
  GZ_DECODE_ABORT = 17,
  GZ_DECODE_RATIO = 18,
};

// The limits every block of output is checked against.
struct GzLimits {
  const std::atomic<uint8_t>* abort = nullptr;
  uint32_t sizeLimit = 0;   // 0: none
  uint32_t ratioLimit = 0;  // 0: no ratio check
  uint32_t ratioThreshold = 0;
  std::string containerPath;  // stat'ed for the ratio check
};

// Writes decoded blocks to the member's file and checks the limits after
// each block.
class GzBlockWriter {
 public:
  GzBlockWriter(DecFile target, const GzLimits& limits) : target_(target), limits_(limits) {}
  // Writes a block and then tests the limits: GZ_DECODE_OK or the
  // failure.
  int Write(const uint8_t* data, size_t n);
  // The parts of Write: the bytes written of `n` (all, or up to a write
  // that failed), and the limits tested with a block of `n` bytes more.
  size_t WriteBytes(const uint8_t* data, size_t n);
  int Count(size_t n);
  uint64_t total() const { return total_; }

 private:
  // The container's size (0: unknown), stat'ed once when first needed.
  uint64_t ContainerSize();

  DecFile target_;
  const GzLimits& limits_;
  uint64_t total_ = 0;
  uint64_t containerSize_ = 0;
  bool containerSizeKnown_ = false;
};

// The source stands behind the signature (offset 2).
int DecodeCompress(DecFile source, GzBlockWriter& out);
int DecodeLzh(DecFile source, GzBlockWriter& out);

}  // namespace decomposer
