/*
 * Decodes a raw Deflate range by feeding a stream to zlib in 512-byte pieces and handing the
 * output to the sink. Output is passed on when its buffer fills, at a block boundary and at the
 * end. The sink may therefore have received data before an error is answered, and its own nonzero
 * code ends the decoding.
 */
#include "decomposer/engines/ole2/cfb/cfbinflate.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>

namespace KorCfb {

int CSSInflateRange(CSSStream* stream, uint32_t offset, uint32_t length, const InflateSink& out) {
  z_stream z{};
  // Negative window bits select raw Deflate, without zlib header or checksum, with a window of
  // 2^15 = 32768 bytes.
  if (inflateInit2(&z, -15) != Z_OK) return 1;
  // Neither buffer is cleared: only bytes read or decoded into them are used.
  constexpr uint32_t kInput = 512, kOutput = 32768;
  uint8_t input[kInput];
  std::unique_ptr<uint8_t[]> output;
  try {
    output = std::make_unique_for_overwrite<uint8_t[]>(kOutput);
  } catch (const std::bad_alloc&) {
    inflateEnd(&z);
    return 1;
  }
  uint64_t position = offset;
  const uint64_t end = uint64_t{offset} + length;
  int rc = 1;
  bool atBoundary = true;  // no block started yet
  z.next_out = output.get();
  z.avail_out = static_cast<uInt>(kOutput);
  while (true) {
    if (z.avail_in == 0 && position < end) {
      uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kInput, end - position)), got = 0;
      if (stream->ReadAt(static_cast<uint32_t>(position), input, want, &got) != 0 || got != want) break;
      position += want;
      z.next_in = input;
      z.avail_in = want;
    }
    if (z.avail_in == 0 && position >= end) {
      // The input ended: the data ends here when the last block did.
      if (atBoundary) rc = 0;
      break;
    }
    // Z_BLOCK makes zlib return at block boundaries, where it sets bit 128 of data_type. Without
    // these stops the loop could not tell whether the input ended between blocks or inside one.
    int zr = inflate(&z, Z_BLOCK);
    if (zr != Z_OK && zr != Z_STREAM_END && zr != Z_BUF_ERROR) break;
    atBoundary = (z.data_type & 128) != 0;
    size_t filled = kOutput - z.avail_out;
    if (zr == Z_STREAM_END || z.avail_out == 0 || (atBoundary && filled)) {
      if (filled) {
        int sunk = out(output.get(), filled);
        if (sunk != 0) {
          rc = sunk;
          break;
        }
      }
      z.next_out = output.get();
      z.avail_out = static_cast<uInt>(kOutput);
    }
    if (zr == Z_STREAM_END) {
      rc = 0;
      break;
    }
    // With input and output room both at hand, a buffer error means that no progress is possible.
    if (zr == Z_BUF_ERROR && z.avail_in != 0 && z.avail_out != 0) break;
  }
  if (rc == 0) {
    size_t filled = kOutput - z.avail_out;
    if (filled) rc = out(output.get(), filled);
  }
  inflateEnd(&z);
  return rc;
}

}  // namespace KorCfb
