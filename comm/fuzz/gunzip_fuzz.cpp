// Gzip answer bodies and percent-encoded registration values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "comm/messages/urlcode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (unsigned long capacity : {0ul, 16ul, 4096ul, 1ul << 16}) {
    // The extra byte keeps the buffer non-empty for capacity 0. The length goes in as the capacity
    // and comes back as the size produced, which must not exceed it.
    std::vector<unsigned char> out(capacity + 1);
    unsigned long length = capacity;
    int result = util::gzuncompress(out.data(), &length, data, size);
    if (result == 0 && length > capacity) __builtin_trap();
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  // Encoding followed by decoding must restore any bytes.
  if (cve::UrlDecode(cve::UrlEncode(text)) != text) __builtin_trap();
  (void)cve::UrlDecode(text);
  return 0;
}
