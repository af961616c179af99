// The memory object: a reference-counted component around one byte buffer.
#pragma once

#include "src/cx_util/buffer.h"
#include "src/cx_util/cxbaseimpl.h"
#include "src/cx_util/serialize.h"

namespace cx::Foundation {

// Wraps a CBuffer as a reference-counted object with interfaces for memory access, cloning and
// serialization. Allocation calls pass straight to the buffer, while SetMemory and the copying
// methods add checks of their own. The class names itself as the argument of CSerializeImpl, so
// that base can reach save and load without their being virtual.
class CMemoryImpl : public cx::CKorImpl<IMemory, IClone, ISerialize>,
                    public cx::Util::CSerializeImpl<CMemoryImpl> {
 public:
  CMemoryImpl() = default;
  // Copies the block; an empty or unallocatable source throws bad_alloc.
  CMemoryImpl(const CMemoryImpl& other);
  CMemoryImpl& operator=(const CMemoryImpl& other);

  static IKorBase* CreateObject();

  KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const override;

  void* Alloc(uint32_t size) override { return buffer_.Alloc(size); }
  void* ReAlloc(uint32_t size) override { return buffer_.ReAlloc(size); }
  void Free() override {
    buffer_.Free();
    m_bDirty = false;
  }
  uint32_t GetSize() const override { return buffer_.GetSize(); }
  // The method is const, yet callers get a writable pointer to the object's own block. They must
  // not free it, and must fetch it again after a call that reallocates or frees the block.
  void* GetMemory() const override { return const_cast<uint8_t*>(buffer_.GetBuffer()); }
  void* SetMemory(const void* source, uint32_t length) override;

  bool Copy(const IKorBase* source) override;
  bool Clone(IKorBase*& out) const override;

  CX_SERIALIZE_SLOTS(OBJID_MEMORY)

  void save(cx::Util::COutputArchive& archive) const;
  void load(cx::Util::CInputArchive& archive, uint8_t version);

 private:
  cx::Util::CBuffer buffer_;
};

}  // namespace cx::Foundation
