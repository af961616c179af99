// Arbitrary bytes as a whole file, probed for a ZIP at its end as a scan
// probes a file of another type: the probe ends, reads only inside the file,
// and the bytes it says follow the archive lie within the tail it was given.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decomposer/core/ziptail.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
};

bool ReadAt(void* context, uint64_t offset, uint8_t out[4]) {
  const Input* input = static_cast<const Input*>(context);
  if (offset > input->size || input->size - offset < 4) abort();  // the probe read outside the file
  memcpy(out, input->data + offset, 4);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The window a scan reads: the end record and the longest comment.
  constexpr size_t kWindow = 22 + 65535;
  const size_t length = std::min(size, kWindow);
  Input input{data, size};
  uint32_t after = 0;
  const bool found = DecTailHoldsZip(data + (size - length), uint32_t(length), uint64_t(size), ReadAt, &input, &after);
  if (found && after > length) abort();
  return 0;
}
