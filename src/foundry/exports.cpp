// The exports of libfoundry: the class factories of its seven classes and of
// the registry, the live-object count and the version.
#include <new>

#include "src/cx_util/debuglog.h"
#include "src/foundry/instancefactory.h"
#include "src/foundry/ivcimpl.h"
#include "src/foundry/kvcimpl.h"
#include "src/foundry/memoryimpl.h"
#include "src/foundry/streamimpl.h"
#include "src/foundry/stringimpl.h"

// Keeps these symbols visible to the loader even when the library is built with hidden visibility.
#define FOUNDRY_EXPORT __attribute__((visibility("default")))

extern "C" {
FOUNDRY_EXPORT int32_t __ImageBase = 0;
FOUNDRY_EXPORT int32_t g_DLLObjectCount = 0;
}

namespace {

// Goes through IKorFactory2, so the result is the IKorFactory part of that interface.
template <class T>
cx::IKorFactory* NewFactory() {
  return static_cast<cx::IKorFactory2*>(new cx::CKorFactoryImpl<T>());
}

// The registry lives from load to unload.
__attribute__((constructor)) void FoundryLoad() { cx::Foundation::Static_Initialize(); }
// Balances the call made at load, so the registry goes once other users have given up their share
// too.
__attribute__((destructor)) void FoundryUnload() { cx::Foundation::Static_Teardown(); }

}  // namespace

// Picks the factory by class id and hands it out with a reference that the caller must release. An
// unknown id is reported as an invalid argument, and on failure *out is not written. The
// registry's own id gets a special factory, which hands out the one existing registry and does not
// make a new one.
extern "C" FOUNDRY_EXPORT KORCXRESULT GetCXFactory(const _KORCXGUID& clsid, void** out) {
  using namespace cx::Foundation;
  if (!out) return KORCX_E_INVALIDARG;
  cx::Util::DebugLogging::SetModuleName("foundry");
  cx::IKorFactory* factory = nullptr;
  try {
    if (KorCXIsEqualGUID(clsid, OBJID_MEMORY))
      factory = NewFactory<CMemoryImpl>();
    else if (KorCXIsEqualGUID(clsid, OBJID_STRING))
      factory = NewFactory<CStringImpl>();
    else if (KorCXIsEqualGUID(clsid, OBJID_MEMORYSTREAM))
      factory = NewFactory<CMemoryStreamImpl>();
    else if (KorCXIsEqualGUID(clsid, OBJID_KVC))
      factory = NewFactory<CKeyValueCollectionImpl>();
    else if (KorCXIsEqualGUID(clsid, OBJID_IVC))
      factory = NewFactory<CIndexValueCollectionImpl>();
    else if (KorCXIsEqualGUID(clsid, OBJID_UTF8STRING))
      factory = NewFactory<CUTF8StringImpl>();
    else if (KorCXIsEqualGUID(clsid, OBJID_FILESTREAM))
      factory = NewFactory<CFileStreamImpl>();
    else if (KorCXIsEqualGUID(clsid, OBJID_INSTANCEFACTORY))
      factory = new CInstanceFactory_Factory();
    else
      return KORCX_E_INVALIDARG;
  } catch (const std::bad_alloc&) {
    // The exception is turned into a code here, so it does not leave through the C interface.
    return KORCX_E_OUTOFMEMORY;
  }
  factory->AddRef();
  *out = factory;
  return KORCX_S_OK;
}

extern "C" FOUNDRY_EXPORT int32_t GetCXObjectCount() { return g_DLLObjectCount; }

// The caller must supply room for four numbers, which are filled as 3, 0, 3, 24. The result is 1
// on success and 0 for a null pointer, unlike the KORCXRESULT codes of GetCXFactory.
extern "C" FOUNDRY_EXPORT int GetfoundryVersion(uint32_t* version) {
  if (!version) return 0;
  version[0] = version[1] = version[2] = version[3] = 0;
  version[0] = 3;
  version[1] = 0;
  version[2] = 3;
  version[3] = 24;
  return 1;
}
