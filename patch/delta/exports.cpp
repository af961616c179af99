// The exports of libKorDltCl: the factories of its two delta classes and
// the live-object count.
#include <new>

#include "patch/delta/deltaobjects.h"
#include "src/cx_util/debuglog.h"

// Keeps a symbol visible to dlsym even when the library is built with hidden visibility.
#define KORDLT_EXPORT __attribute__((visibility("default")))

extern "C" {
KORDLT_EXPORT int32_t __ImageBase = 0;
// Factories count as well as delta objects: one live object and one held factory make 2.
KORDLT_EXPORT int32_t g_DLLObjectCount = 0;
}

namespace KorDelta::Client {

namespace {
constexpr const char* kExportsSource = "patch/delta/exports.cpp";
}

template <class Engine>
int32_t CKorDeltaImpl<Engine>::DoDelta(bool encode, cx::IKeyValueCollection* options, const wchar_t* source,
                                       const wchar_t* target, const wchar_t* delta) {
  // No exception leaves this call; clients get a result code in each case.
  try {
    int32_t r = controller_.Initialize(encode, options, source, target, delta);
    if (r != 0) {
      CX_LOG(kExportsSource, 2, "Initialize controller failed: 0x%08x", static_cast<unsigned>(r));
      return r;
    }
    r = controller_.Process();
    if (r != 0) CX_LOG(kExportsSource, 2, "Process failed: 0x%08x", static_cast<unsigned>(r));
    return r;
  } catch (const std::bad_alloc&) {
    CX_LOG(kExportsSource, 2, "std::bad_alloc caught.");
    // The same value as kE_OUTOFMEMORY; the -1 below equals kE_FAIL.
    return static_cast<int32_t>(0x8007000Eu);
  } catch (...) {
    CX_LOG(kExportsSource, 2, "exception caught in DoDelta");
    return -1;
  }
}

template class CKorDeltaImpl<CXDeltaDecodeEngine>;
template class CKorDeltaImpl<CBSPatchDecodeEngine>;

}  // namespace KorDelta::Client

// *out is written only on success: an unknown clsid or a failed allocation returns with it
// untouched.
extern "C" KORDLT_EXPORT KORCXRESULT GetCXFactory(const _KORCXGUID& clsid, void** out) {
  if (!out) return KORCX_E_INVALIDARG;
  cx::IKorFactory2* factory = nullptr;
  try {
    if (KorCXIsEqualGUID(clsid, KorDelta::OBJID_KorDeltaEngine))
      factory = new cx::CKorFactoryImpl<KorDelta::Client::CKorDelta>();
    else if (KorCXIsEqualGUID(clsid, KorDelta::OBJID_KorBSDiffEngine))
      factory = new cx::CKorFactoryImpl<KorDelta::Client::CKorBSDiffDelta>();
    else
      return KORCX_E_INVALIDARG;
  } catch (const std::bad_alloc&) {
    return KORCX_E_OUTOFMEMORY;
  }
  // This reference belongs to the caller, who must release it. The cast comes before the
  // conversion to void*, because the caller reads *out back as an IKorFactory pointer and a base
  // can lie at another address.
  factory->AddRef();
  *out = static_cast<cx::IKorFactory*>(factory);
  return KORCX_S_OK;
}

extern "C" KORDLT_EXPORT int32_t GetCXObjectCount() { return g_DLLObjectCount; }
