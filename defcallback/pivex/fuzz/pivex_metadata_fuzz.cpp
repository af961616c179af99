// The engine's metadata text and moniker text: every parameter in its three
// forms, and moniker text read back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "defcallback/pivex/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (uint32_t id = 0; id <= 9; ++id) {
    std::string value;
    if (pivexcallback::FindMetaDataValue(text, id, &value)) {
      bool flag = false;
      pivexcallback::ParseMetaDataBool(value, &flag);
      pivexcallback::ParseMetaDataNumber(value);
    }
  }
  _KORCXGUID id{};
  if (pivexcallback::ParseMoniker(text, &id) && pivexcallback::MonikerText(id).size() != 38) __builtin_trap();
  return 0;
}
