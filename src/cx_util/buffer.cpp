/*
 * Allocation funnels into one vector resize in ReAlloc, which turns its exceptions into a logged
 * null; load turns that null back into std::bad_alloc.
 */
#include "src/cx_util/buffer.h"

#include <new>
#include <stdexcept>

#include "src/cx_util/debuglog.h"
#include "src/cx_util/serialize.h"

namespace cx::Util {

namespace {
constexpr const char* kSource = "src/cx_util/cxutil_buffer";
}

uint8_t* CBuffer::Alloc(uint32_t size) {
  // With the old bytes gone first, the resize zero-fills the whole block; a failure then leaves
  // the buffer empty.
  Free();
  return ReAlloc(size);
}

uint8_t* CBuffer::ReAlloc(uint32_t size) {
  if (size == 0) {
    Free();
    return nullptr;
  }
  try {
    // Growing 4 bytes to 10 keeps 4 and zeroes 6, but may move the block, so earlier pointers go
    // stale.
    bytes_.resize(size, 0);
  } catch (const std::bad_alloc&) {
    CX_LOG(kSource, 2, "std::bad_alloc caught trying to allocate %d bytes", static_cast<int>(size));
    return nullptr;
  } catch (const std::length_error&) {
    CX_LOG(kSource, 2, "std::bad_alloc caught trying to allocate %d bytes", static_cast<int>(size));
    return nullptr;
  }
  return bytes_.data();
}

void CBuffer::save(COutputArchive& archive) const {
  archive << GetSize();
  if (!bytes_.empty()) archive.Write(bytes_.data(), GetSize());
}

void CBuffer::load(CInputArchive& archive, uint8_t version) {
  if (version != 1) throw std::runtime_error("Unknown object version");
  // A saved size of 0 thus leaves the buffer empty.
  Free();
  uint32_t size = 0;
  archive >> size;
  if (size == 0) return;
  archive.Require(size);  // checked against the input before it is allocated
  if (!ReAlloc(size)) throw std::bad_alloc();
  archive.Read(bytes_.data(), size);
}

}  // namespace cx::Util
