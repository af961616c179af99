// The process-wide registry of class factories, made when the library is
// loaded and released when it is unloaded.
#pragma once

#include <boost/thread/shared_mutex.hpp>
#include <map>

#include "src/cx_util/cxbaseimpl.h"

namespace cx::Foundation {

// Maps class ids to factories, so that an object can be made from its class id alone. An entry
// goes in either as a creator function or as an IKorFactory object, and CreateInstance takes a
// class id and an interface id. Copying is deleted, since the registry is reached through the one
// static pointer m_pInstanceFactory, with Static_Initialize and Static_Teardown as its paired
// entry points. CInstanceFactory_Factory takes no class id in its CreateInstance, as it serves one
// class.
class __attribute__((visibility("default"))) CInstanceFactoryImpl : public cx::CKorImpl<IInstanceFactory> {
 public:
  CInstanceFactoryImpl();
  ~CInstanceFactoryImpl() override;
  CInstanceFactoryImpl(const CInstanceFactoryImpl&) = delete;
  CInstanceFactoryImpl& operator=(const CInstanceFactoryImpl&) = delete;

  KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const override;
  KORCXRESULT RegisterFactory(const _KORCXGUID& clsid, PFN_KORCX_CREATOR creator) override;
  KORCXRESULT RegisterFactory(const _KORCXGUID& clsid, IKorFactory* factory) override;
  KORCXRESULT UnregisterFactory(const _KORCXGUID& clsid) override;
  KORCXRESULT CreateInstance(const _KORCXGUID& clsid, const _KORCXGUID& iid, void** out) override;

  static KORCXRESULT Static_Initialize();
  static KORCXRESULT Static_Teardown();
  static IInstanceFactory* m_pInstanceFactory;

 private:
  boost::shared_mutex lock_;
  // The map holds raw pointers and takes no part in reference counting, so code that inserts,
  // replaces or erases an entry must handle AddRef and Release itself.
  std::map<_KORCXGUID, IKorFactory*, KorCXGuidLess> factories_;
};

// The factory that hands out the registry itself.
class CInstanceFactory_Factory : public cx::CKorImpl<IKorFactory> {
 public:
  KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const override;
  KORCXRESULT CreateInstance(const _KORCXGUID& iid, void** out) override;
};

__attribute__((visibility("default"))) KORCXRESULT Static_Init_Common(bool initialise);
__attribute__((visibility("default"))) KORCXRESULT Static_Initialize();
__attribute__((visibility("default"))) KORCXRESULT Static_Teardown();
__attribute__((visibility("default"))) KORCXRESULT GetInstanceFactory(IInstanceFactory** out);

}  // namespace cx::Foundation
