// The URI parser over arbitrary addresses: every field stays inside the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tfman/settings/uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  bex::URI uri(text);
  if (uri.GetHost().size() > size || uri.GetPath().size() > size || uri.GetQuery().size() > size ||
      uri.GetProtocol().size() > size)
    __builtin_trap();
  return 0;
}
