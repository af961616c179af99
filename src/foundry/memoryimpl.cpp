/*
 * Implements a component that owns one block of bytes and can copy, clone and archive it. The copy
 * constructor, assignment and Copy all go through SetMemory, which refuses an empty source, so an
 * object without contents cannot be copied or cloned. Loading replaces the block only after the
 * new one has been read completely.
 */
#include "src/foundry/memoryimpl.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace cx::Foundation {

namespace {
constexpr const char* kMemoryimplSource = "src/foundry/cxmemoryimpl";
}

// The CSerializeImpl base is built afresh and takes no state from the source.
CMemoryImpl::CMemoryImpl(const CMemoryImpl& other)
    : cx::CKorImpl<IMemory, IClone, ISerialize>(other), cx::Util::CSerializeImpl<CMemoryImpl>() {
  if (!SetMemory(other.GetMemory(), other.GetSize())) throw std::bad_alloc();
}

CMemoryImpl& CMemoryImpl::operator=(const CMemoryImpl& other) {
  if (this != &other && !SetMemory(other.GetMemory(), other.GetSize())) throw std::bad_alloc();
  return *this;
}

IKorBase* CMemoryImpl::CreateObject() {
  try {
    auto* object = new CMemoryImpl();
    object->AddRef();
    return static_cast<IMemory*>(object);
  } catch (const std::bad_alloc&) {
    CX_LOG(kMemoryimplSource, 2, "std::bad_alloc caught.");
    return nullptr;
  }
}

KORCXRESULT CMemoryImpl::QueryInterface(const _KORCXGUID& iid, void** out) const {
  if (!out) return KORCX_E_INVALIDARG;
  const void* p = nullptr;
  if (KorCXIsEqualGUID(iid, IID_KorBase) || KorCXIsEqualGUID(iid, IID_Memory))
    p = static_cast<const IMemory*>(this);
  else if (KorCXIsEqualGUID(iid, IID_Clone))
    p = static_cast<const IClone*>(this);
  else if (KorCXIsEqualGUID(iid, IID_Serialize))
    p = static_cast<const ISerialize*>(this);
  return Give(p, out);
}

// A null source or zero length is refused before the block is touched, so the old contents remain.
void* CMemoryImpl::SetMemory(const void* source, uint32_t length) {
  if (!source || length == 0) {
    CX_LOG(kMemoryimplSource, 2, "pMemory == NULL\n");
    return nullptr;
  }
  // The source may lie inside this object's own block, which Alloc discards:
  // copy it aside first.
  const uint8_t* begin = static_cast<const uint8_t*>(buffer_.GetBuffer());
  const uint8_t* src = static_cast<const uint8_t*>(source);
  std::vector<uint8_t> aside;
  // With a 16-byte block, a source 4 bytes past its start falls in this range and is copied aside,
  // while one at the end address is treated as foreign.
  if (begin && src >= begin && src < begin + buffer_.GetSize()) {
    try {
      aside.assign(src, src + length);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    src = aside.data();
  }
  void* block = Alloc(length);
  if (block) std::memcpy(block, src, length);
  return GetMemory();
}

bool CMemoryImpl::Copy(const IKorBase* source) {
  if (!source) return false;
  CKorPtr<IMemory> memory;
  if (source->QueryInterface(IID_Memory, memory.out()) < 0 || !memory) return false;
  // Copying an object onto itself needs no special test, as SetMemory recognises its own block.
  return SetMemory(memory->GetMemory(), memory->GetSize()) != nullptr;
}

bool CMemoryImpl::Clone(IKorBase*& out) const {
  try {
    auto* copy = new CMemoryImpl(*this);
    copy->AddRef();
    out = static_cast<IMemory*>(copy);
    return true;
  } catch (const std::bad_alloc&) {
    CX_LOG(kMemoryimplSource, 2, "std::bad_alloc caught.");
    return false;
  }
}

void CMemoryImpl::save(cx::Util::COutputArchive& archive) const {
  // This byte is the version of the buffer data, separate from the object version passed to load.
  // The two methods must agree on it and on its place before the bytes.
  archive << static_cast<uint8_t>(1);
  buffer_.save(archive);
}

void CMemoryImpl::load(cx::Util::CInputArchive& archive, uint8_t version) {
  if (version != 1) throw std::runtime_error("Unknown object version");
  uint8_t bufferVersion = 0;
  archive >> bufferVersion;
  // Reading into a local buffer means that an exception in the middle of the archive leaves
  // buffer_ as it was.
  cx::Util::CBuffer loaded;
  loaded.load(archive, bufferVersion);
  buffer_ = loaded;
}

}  // namespace cx::Foundation
