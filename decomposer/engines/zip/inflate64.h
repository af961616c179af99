// Deflate64 ("enhanced deflate", ZIP method 9) decoder: deflate with a
// 64 KiB window, length code 285 carrying 16 extra bits from base 3, and
// distance codes 30 and 31. No Debian library carries one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace zipcodec {

// Results in zlib's terms, which the ZIP decompressor maps to its codes.
enum Inflate64Result : int {
  kInflate64End = 1,          // the final block ended
  kInflate64DataError = -3,   // a malformed stream
  kInflate64BufError = -5,    // in() gave nothing (input ended) or out() refused
  kInflate64MemError = -4,
};

// in(&p) gives the next input bytes (0 when there are none); out(p, n)
// takes produced bytes and answers false to stop. inputEnded tells the
// caller which of the two caused kInflate64BufError.
int Inflate64(const std::function<size_t(const uint8_t**)>& in,
              const std::function<bool(const uint8_t*, size_t)>& out, bool* inputEnded);

}  // namespace zipcodec
