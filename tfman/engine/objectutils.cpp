#include "tfman/engine/objectutils.h"

#include <cstdio>

namespace bex::tfx {

template <class I>
KORCXRESULT ObjectUtils::Create(const _KORCXGUID& clsid, const _KORCXGUID& iid, I** out, IDebugLog* log,
                                const char* failure, const char* empty) {
  I* object = nullptr;
  KORCXRESULT result =
      cx::CreateObject(module_, loaded_, "", "libfoundry.so", clsid, iid, reinterpret_cast<void**>(&object));
  if (result < 0) {
    if (log) {
      char text[160];
      std::snprintf(text, sizeof text, "%s%x", failure, static_cast<unsigned>(result));
      log->Log(3, "bex::tfx::ObjectUtils", text);
    }
    return result;
  }
  if (!object) {
    if (log) log->Log(3, "bex::tfx::ObjectUtils", empty);
    return KORCX_E_MODULE;
  }
  if (!out) {
    object->Release();
    return KORCX_E_INVALIDARG;
  }
  if (*out) (*out)->Release();
  *out = object;
  return result;
}

KORCXRESULT ObjectUtils::CreateIVCObject(cx::IIndexValueCollection** out, IDebugLog* log) {
  return Create(cx::Foundation::OBJID_IVC, cx::IID_IndexValueCollection, out, log,
                "Failed to create cx::IID_IndexValueCollection object, error code: 0x", "pIVCTemp is NULL!");
}

KORCXRESULT ObjectUtils::CreateKVCObject(cx::IKeyValueCollection** out, IDebugLog* log) {
  return Create(cx::Foundation::OBJID_KVC, cx::IID_KeyValueCollection, out, log,
                "Failed to create cx::IID_KeyValueCollection object, error code: 0x", "pKVCTemp is NULL!");
}

KORCXRESULT ObjectUtils::CreateStringObject(cx::IString** out, IDebugLog* log) {
  return Create(cx::Foundation::OBJID_STRING, cx::IID_String, out, log,
                "Failed to create cx::IID_String object, error code: 0x", "pStringTemp is NULL!");
}

}  // namespace bex::tfx
