// The exports of the libtfx stand-in: the component pair, serving the
// engine's sequence data, component, server and proxy classes (class id =
// interface id), its update session and its data store.
#include <new>

#include "standins/tfx/datastore.h"
#include "standins/tfx/engineobjects.h"
#include "standins/tfx/updatesession.h"

// Keeps a symbol visible to the loader even when the library is built with hidden visibility as
// its default.
#define TFX_EXPORT __attribute__((visibility("default")))

extern "C" {
TFX_EXPORT int32_t __ImageBase = 0;
TFX_EXPORT int32_t g_DLLObjectCount = 0;

// Picks a factory by class id and makes a new one on each successful call. *out is cleared before
// the choice, so an unknown class id leaves null there along with the error code.
TFX_EXPORT KORCXRESULT GetCXFactory(const _KORCXGUID& clsid, void** out) {
  if (out == nullptr) return KORCX_E_INVALIDARG;
  *out = nullptr;
  cx::IKorFactory2* factory = nullptr;
  // The callers come in through a C interface, so running out of memory has to become a result
  // code instead of an exception that leaves the function.
  try {
    if (KorCXIsEqualGUID(clsid, tfx::IID_SequenceData)) {
      factory = new cx::CKorFactoryImpl<tfxstandin::CSequenceData>();
    } else if (KorCXIsEqualGUID(clsid, tfx::IID_Component)) {
      factory = new cx::CKorFactoryImpl<tfxstandin::CComponent>();
    } else if (KorCXIsEqualGUID(clsid, tfx::IID_Server)) {
      factory = new cx::CKorFactoryImpl<tfxstandin::CServer>();
    } else if (KorCXIsEqualGUID(clsid, tfx::IID_Proxy)) {
      factory = new cx::CKorFactoryImpl<tfxstandin::CProxy>();
    } else if (KorCXIsEqualGUID(clsid, tfx::OBJID_UpdateSession)) {
      factory = new cx::CKorFactoryImpl<tfxstandin::CUpdateSession>();
    } else if (KorCXIsEqualGUID(clsid, tfx::OBJID_DataStoreAccess)) {
      factory = new cx::CKorFactoryImpl<tfxstandin::CDataStoreAccess>();
    } else {
      return KORCX_E_INVALIDARG;
    }
  } catch (const std::bad_alloc&) {
    return KORCX_E_OUTOFMEMORY;
  }
  // Asking the factory itself fills *out with its IKorFactory2 interface, whichever class was
  // chosen.
  return factory->QueryInterface(cx::IID_KorFactory2, out);
}

TFX_EXPORT int32_t GetCXObjectCount() { return g_DLLObjectCount; }
}
