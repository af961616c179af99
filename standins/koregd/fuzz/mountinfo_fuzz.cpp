// libFuzzer target of the mount table reader: whatever the bytes, every
// entry read has an absolute root and mount point, and placing a path below
// a mount point yields a path from the file system's root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "standins/koregd/mounts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [id, entry] : koregd::ParseMountInfo(text)) {
    if (entry.root.empty() || entry.root[0] != '/' || entry.point.empty() || entry.point[0] != '/') abort();
    auto place = koregd::FileSystemPath(entry, entry.point + "/x");
    if (!place || (*place)[0] != '/' || !koregd::InTree(entry.root, *place)) abort();
  }
  return 0;
}
