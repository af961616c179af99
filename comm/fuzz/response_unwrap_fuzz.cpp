// An answer body through the channel's unwrapping (decryption with a fixed
// key, then gzip inflation), for each combination of the message flags.
// Whatever the bytes, the result is either the unwrapped body or the body
// as it was at a step, never more than the inflation cap.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "comm/channel/payload.h"
#include "comm/store/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static log4cpp::Category& category = cve::logline::Category("cve.commchannel");
  static const bool capped = [] {
    cve::SetMaxInflatedBytes(8u << 20);
    return true;
  }();
  (void)capped;
  for (int flags = 0; flags < 4; ++flags) {
    std::vector<unsigned char> body(data, data + size);
    cve::UnwrapResponse(body, "00112233445566778899aabbccddeeff", flags & 1, flags & 2, category);
    if (body.size() > (8u << 20) && body.size() > size) __builtin_trap();
  }
  return 0;
}
