// The exports of libpivexcallback: the component pair through which the
// update engine makes the definitions callback, and two version queries.
#include <new>

#include "defcallback/pivex/callbackbase.h"
#include "defcallback/pivex/pivexcallback.h"
#include "src/cx_util/cxbaseimpl.h"

#define PIVEX_EXPORT __attribute__((visibility("default")))

extern "C" {
PIVEX_EXPORT int32_t __ImageBase = 0;
PIVEX_EXPORT int32_t g_DLLObjectCount = 0;

PIVEX_EXPORT KORCXRESULT GetCXFactory(const _KORCXGUID& clsid, void** out) {
  // On a null pointer or another class id the call ends before *out is written; past this point
  // *out is null until the factory fills it.
  if (out == nullptr || !KorCXIsEqualGUID(clsid, tfx::OBJID_DEFSCALLBACK)) return KORCX_E_INVALIDARG;
  *out = nullptr;
  cx::CKorFactoryImpl<pivexcallback::CPIVEXCallback>* factory = nullptr;
  try {
    factory = new cx::CKorFactoryImpl<pivexcallback::CPIVEXCallback>();
  } catch (const std::bad_alloc&) {
    return KORCX_E_OUTOFMEMORY;
  }
  return factory->QueryInterface(cx::IID_KorFactory2, out);
}

PIVEX_EXPORT int32_t GetCXObjectCount() { return g_DLLObjectCount; }

// The result is true in every case, so it does not tell whether the version was written.
// Exceptions stop here because the caller is reached through a C interface.
PIVEX_EXPORT bool GetDULibVersion(uint32_t* version) {
  if (version == nullptr) return true;
  try {
    CDefUtils utils(pivexcallback::kDefaultDefUtilsConfig);
    utils.GetVersion(version);
  } catch (...) {
  }
  return true;
}

// The caller must supply room for four 32-bit numbers; null is accepted and ignored.
PIVEX_EXPORT bool GetLibVersion(uint32_t* version) {
  if (version != nullptr) {
    version[0] = 2;
    version[1] = 10;
    version[2] = 1;
    version[3] = 3;
  }
  return true;
}
}
