// Compressed RTF ("LZFu"): the body and RTF attachments of TNEF messages.
// Decompression takes the sizes from the stream's header and stops by them
// alone; compression writes the header, the tokens and a CRC (initial 0, no
// final inversion, over the bytes after the header), without an end marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class LZMSCompressor {
 public:
  struct Output {
    std::vector<uint8_t> data;  // empty when nothing was decoded
    bool hasData = false;
    uint32_t length = 0;        // RAWSIZE once the header was read, else 0
    bool tooLarge = false;      // RAWSIZE above the limit or above 8 x COMPSIZE
  };
  // `limit` 0: no size limit (the 8 x COMPSIZE bound still holds).
  Output Decompress(const uint8_t* source, size_t available, uint64_t limit) const;
  // The capacity a source of n bytes may need, header included.
  static size_t Capacity(size_t n) { return 16 + n + n / 8 + 1; }
  // The stream's length, or 0 when it does not fit into `capacity`.
  size_t Compress(const uint8_t* source, size_t length, uint8_t* destination, size_t capacity) const;
};
