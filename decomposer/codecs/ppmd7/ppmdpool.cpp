#include <cstdlib>

#include "decomposer/codecs/ppmd7/ppmdshared.h"
#include "decomposer/foundation/hugepages.h"

namespace DecPpmd7 {

void ModelPool::FreeDeleter::operator()(uint8_t* p) const { free(p); }

bool ModelPool::Allocate(uint64_t bytes) {
  if (memory_ && bytes_ == bytes) return true;
  Free();
  if (bytes == 0 || bytes > SIZE_MAX) return false;
  if (!reservation_.Reserve(bytes)) return false;
  // calloc: large blocks come zeroed from the system, touched only as used.
  // The model is read all over: huge pages keep its translations cached.
  memory_.reset(static_cast<uint8_t*>(decomposer::DecCallocLarge(size_t(bytes))));
  if (!memory_) {
    reservation_.Release();
    return false;
  }
  bytes_ = bytes;
  return true;
}

void ModelPool::Free() {
  memory_.reset();
  reservation_.Release();
  bytes_ = 0;
}

}  // namespace DecPpmd7
