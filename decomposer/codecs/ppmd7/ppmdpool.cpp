#include <cstdint>

#include "decomposer/codecs/ppmd7/ppmdshared.h"

namespace DecPpmd7 {

bool ModelPool::Allocate(uint64_t bytes) {
  if (memory_ && bytes_ == bytes) return true;
  Free();
  if (bytes == 0 || bytes > SIZE_MAX) return false;
  if (!reservation_.Reserve(bytes)) return false;
  // Zeroed by the system and touched only as the model grows; the model is
  // read all over, and huge pages keep its translations cached.
  if (!memory_.Allocate(size_t(bytes))) {
    reservation_.Release();
    return false;
  }
  bytes_ = bytes;
  return true;
}

void ModelPool::Free() {
  memory_.Free();
  reservation_.Release();
  bytes_ = 0;
}

}  // namespace DecPpmd7
