// The 7z filter coders, decoding side: the branch converters (x86, PowerPC,
// IA-64, ARM, ARM Thumb, SPARC) that turn absolute call targets back into
// relative ones, the Delta filter, and the four-stream BCJ2 decoder. A
// converter keeps its position (and the x86 one its state) between calls,
// so a file can be converted in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace sevenzip {

class SzConverter {
 public:
  virtual ~SzConverter() = default;
  // Converts a prefix of the bytes in place and answers its length; the
  // rest (a few bytes at most) must be offered again with what follows,
  // or left as they are at the end of the data.
  virtual size_t Convert(uint8_t* data, size_t size) = 0;
};

// The converter of a filter method id (Delta with its distance), or null
// for a method that is not a one-stream filter.
std::unique_ptr<SzConverter> SzMakeConverter(uint64_t methodId, uint32_t deltaDistance);
bool SzIsFilterMethod(uint64_t methodId);

// BCJ2: main, call and jump streams and the range-coded selector stream
// rebuild `outSize` bytes. The main stream is pulled through `readMain`
// (answers the count read, 0 at its end); output goes through `write`
// (false stops with a write failure).
struct Bcj2Input {
  std::function<size_t(uint8_t* buffer, size_t size)> readMain;
  const uint8_t* call;
  size_t callSize;
  const uint8_t* jump;
  size_t jumpSize;
  const uint8_t* rc;
  size_t rcSize;
};
// 0 ok, 1 data error, 2 write failure. `consumed` tells whether every
// stream was used up exactly.
int SzBcj2Decode(const Bcj2Input& in, uint64_t outSize, const std::function<bool(const uint8_t*, size_t)>& write,
                 bool* consumedAll);

}  // namespace sevenzip
