// The implementation base of every object and class factory of a component
// library: reference count, the library's live-object count, the module
// manager, and the class factory template.
#pragma once

#include <new>

#include "sdk/cx/include/cx_interfaces.h"
#include "sdk/cx/include/cx_loader"
#include "src/cx_util/cxatomic.h"

namespace cx {
class CKorThreadSafeRefCount {};
}  // namespace cx

template <class Policy>
class IKorCXBaseImpl {
 public:
  IKorCXBaseImpl() { cx::Foundation::AtomicIncrement(&g_DLLObjectCount); }
  IKorCXBaseImpl(const IKorCXBaseImpl&) : IKorCXBaseImpl() {}
  IKorCXBaseImpl& operator=(const IKorCXBaseImpl&) { return *this; }  // the count stays the object's own
  virtual ~IKorCXBaseImpl() { cx::Foundation::AtomicDecrement(&g_DLLObjectCount); }
  virtual KORCXRESULT FinalConstruct() { return KORCX_S_OK; }
  virtual void FinalRelease() {}

 protected:
  mutable int32_t m_refCount = 0;
};

namespace cx {

// An implementation class over its interfaces: AddRef and Release serve
// every interface of the object; the class writes QueryInterface.
template <class... Ifaces>
class CKorImpl : public IKorCXBaseImpl<CKorThreadSafeRefCount>, public Ifaces... {
 public:
  CKorImpl() = default;
  // A copy is a new object: its own count, no module manager.
  CKorImpl(const CKorImpl&) : IKorCXBaseImpl<CKorThreadSafeRefCount>() {}
  CKorImpl& operator=(const CKorImpl&) { return *this; }

  int32_t AddRef() const override { return cx::Foundation::AtomicIncrement(&m_refCount); }
  int32_t Release() const override {
    int32_t n = cx::Foundation::AtomicDecrement(&m_refCount);
    if (n != 0) return n;
    auto* self = const_cast<CKorImpl*>(this);
    self->FinalRelease();
    CKorPtr<IModuleLifetimeMgr> manager(self->m_spModuleManager.get());
    delete self;
    if (manager) manager->UnlockModule(&__ImageBase);
    return 0;
  }
  virtual IModuleLifetimeMgr* GetModuleManager() const { return m_spModuleManager.get(); }
  virtual void SetModuleManager(IModuleLifetimeMgr* manager) { m_spModuleManager = manager; }
  virtual KORCXRESULT AttachModuleManager(IModuleLifetimeMgr* manager) {
    if (manager) {
      KORCXRESULT r = manager->LockModule(&__ImageBase);
      if (r < 0) return r;
    }
    SetModuleManager(manager);
    return KORCX_S_OK;
  }

 protected:
  // Hands out `iface` with a reference.
  KORCXRESULT Give(const void* iface, void** out) const {
    *out = const_cast<void*>(iface);
    if (!iface) return KORCX_E_NOINTERFACE;
    AddRef();
    return KORCX_S_OK;
  }

  CKorPtr<IModuleLifetimeMgr> m_spModuleManager;
};

template <class T>
class CKorFactoryImpl : public CKorImpl<IKorFactory2> {
 public:
  KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const override {
    if (!out) return KORCX_E_INVALIDARG;
    const IKorFactory2* f = this;
    bool match = KorCXIsEqualGUID(iid, IID_KorBase) || KorCXIsEqualGUID(iid, IID_KorFactory) ||
                 KorCXIsEqualGUID(iid, IID_KorFactory2);
    return Give(match ? f : nullptr, out);
  }
  KORCXRESULT CreateInstance(const _KORCXGUID& iid, void** out) override {
    return CreateInstance(iid, out, nullptr);
  }
  KORCXRESULT CreateInstance(const _KORCXGUID& iid, void** out, IModuleLifetimeMgr* manager) override {
    if (!out) return KORCX_E_INVALIDARG;
    *out = nullptr;
    T* object = nullptr;
    try {
      object = new T();
    } catch (const std::bad_alloc&) {
      return KORCX_E_OUTOFMEMORY;
    }
    KORCXRESULT r = object->QueryInterface(iid, out);
    if (r < 0) {
      delete object;
      *out = nullptr;
      return r;
    }
    r = object->FinalConstruct();
    if (r < 0) {
      delete object;
      *out = nullptr;
      return r;
    }
    if (manager) object->SetModuleManager(manager);
    return r;
  }
};

}  // namespace cx
