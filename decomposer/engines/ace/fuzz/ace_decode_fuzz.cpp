// Runs the ACE decoders straight over fuzzed packed data: the first byte
// picks the method (LZ77 or blocked, whose stream reaches every block mode
// through its mode changes) and the window, the next three the declared
// size; two members in a row share the window as in a solid archive.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decomposer/engines/ace/aceformat.h"
#include "decomposer/engines/ace/acelz77.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const bool blocked = data[0] & 1;
  const uint32_t bits = 10 + ((data[0] >> 1) & 7);
  const uint64_t declared = uint64_t(data[1]) | uint64_t(data[2]) << 8 | uint64_t(data[3] & 0x3F) << 16;
  data += 4;
  size -= 4;
  static KorACE::AceLz77* decoder = [] {
    auto* d = new KorACE::AceLz77();
    d->SetBudget(1 << 20);
    return d;
  }();
  if (!decoder->SetWindow(bits)) return 0;
  std::vector<uint8_t> out(8192 + KorACE::AceLz77::kMaxMatch);
  for (int member = 0; member < 2; ++member) {
    size_t at = 0;
    decoder->StartMember([&](uint8_t* buffer, size_t count) {
      const size_t n = count < size - at ? count : size - at;
      memcpy(buffer, data + at, n);
      at += n;
      return n;
    }, member > 0, declared);
    uint64_t written = 0;
    int32_t status = 0;
    while (written < declared && status == 0) {
      size_t n = blocked ? decoder->DecodeBlocked(out.data(), out.size(), &status)
                         : decoder->Decode(out.data(), out.size(), declared - written, &status);
      if (n == 0) break;
      written += n;
    }
  }
  return 0;
}
