// File and memory streams with 64-bit sizes and positions.
#pragma once

#include "src/cx_util/buffer.h"
#include "src/cx_util/cxbaseimpl.h"

namespace cx::Foundation {

class CFileStreamImpl : public cx::CKorImpl<IFileStream> {
 public:
  CFileStreamImpl() = default;
  ~CFileStreamImpl() override;
  // Copying is disabled because a second object would carry the same descriptor number in fd_ as
  // the first.
  CFileStreamImpl(const CFileStreamImpl&) = delete;
  CFileStreamImpl& operator=(const CFileStreamImpl&) = delete;

  static IKorBase* CreateObject();
  KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const override;

  bool GetSize(uint64_t& size) const override;
  bool SetSize(uint64_t size) override;
  bool GetPosition(uint64_t& position) const override;
  bool SetPosition(uint64_t position) override;
  bool Write(const void* data, uint32_t count) override;
  bool Read(void* data, uint32_t count) override;
  int OpenFile(const char* path, int mode) override;
  int OpenFile(const wchar_t* path, int mode) override;
  bool CloseFile() override;
  bool Attach(int fd) override;
  int Detach() override;

 private:
  // Minus one marks the absence of a file: zero is a valid POSIX descriptor, so it cannot serve as
  // the empty value.
  int fd_ = -1;
  uint64_t base_ = 0;
};

class CMemoryStreamImpl : public cx::CKorImpl<IMemoryStream> {
 public:
  CMemoryStreamImpl() = default;

  static IKorBase* CreateObject();
  KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const override;

  bool GetSize(uint64_t& size) const override;
  bool SetSize(uint64_t size) override;
  bool GetPosition(uint64_t& position) const override;
  bool SetPosition(uint64_t position) override;
  bool Write(const void* data, uint32_t count) override;
  bool Read(void* data, uint32_t count) override;
  bool Reserve(uint32_t size) override;

  // Hands out the live buffer, not a copy. Changing its contents through this reference leaves
  // position_ as it was.
  cx::Util::CBuffer& GetBuffer() { return buffer_; }
  const cx::Util::CBuffer& GetBuffer() const { return buffer_; }

 private:
  // Held in 32 bits while the interface passes positions as uint64_t, so the largest position that
  // fits is 4294967295.
  uint32_t position_ = 0;
  cx::Util::CBuffer buffer_;
};

// A component object that lives as a local variable of the routine that owns
// it: AddRef and Release never destroy it.
template <class T>
class CStackObject : public T {
 public:
  // Both calls return a constant 2, so a caller that watches for a zero count never sees one;
  // pointers handed out must be dropped before the owning routine returns.
  int32_t AddRef() const override { return 2; }
  int32_t Release() const override { return 2; }
};

}  // namespace cx::Foundation
