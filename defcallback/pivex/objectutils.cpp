/*
 * Makes collection and string objects out of libfoundry.so and hands them back as raw pointers.
 * The public functions share one helper, which keeps the module and its loaded flag in static
 * state. A failed or empty creation is logged and comes back as null, so callers test the result.
 */
#include "defcallback/pivex/objectutils.h"

namespace pivexcallback {
namespace {

constexpr const char* kObjectutilsSource = "objectutils";

// Closed when the library unloads. Used only on the engine's notification
// thread.
cx::CKorInterfaceModule FoundationModule;
bool FoundationLoaded = false;

KORCXRESULT CreateFoundationObject(const _KORCXGUID& clsid, const _KORCXGUID& iid, void** out) {
  return cx::CreateObject(FoundationModule, FoundationLoaded, "", "libfoundry.so", clsid, iid, out);
}

}  // namespace

cx::IIndexValueCollection* CreateIndexValueCollectionObject() {
  cx::IIndexValueCollection* p = nullptr;
  if (CreateFoundationObject(cx::Foundation::OBJID_IVC, cx::IID_IndexValueCollection, reinterpret_cast<void**>(&p)) <
          0 ||
      !p) {
    CX_LOG(kObjectutilsSource, 2, "Failed to create IIndexValueCollection object");
    return nullptr;
  }
  return p;
}

cx::IString* CreateStringObject() {
  cx::IString* p = nullptr;
  if (CreateFoundationObject(cx::Foundation::OBJID_STRING, cx::IID_String, reinterpret_cast<void**>(&p)) < 0 || !p) {
    CX_LOG(kObjectutilsSource, 2, "Failed to create IString object");
    return nullptr;
  }
  return p;
}

cx::IString* CreateStringObject(const char* text) {
  cx::IString* p = CreateStringObject();
  // A failed SetString is only logged: the caller still gets the object. The log swaps a null text
  // for "" because %s needs a real string.
  if (p && !p->SetString(text)) CX_LOG(kObjectutilsSource, 2, "Failed to set the string, %s", text ? text : "");
  return p;
}

}  // namespace pivexcallback
