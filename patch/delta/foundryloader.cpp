/*
 * Creates the libfoundry objects the delta library uses, through one module and one flag shared by
 * all calls. The typed helpers ask CreateFoundryObject for a class and an interface, and turn a
 * failure, or a pointer left null, into a logged null. Callers therefore test the pointer and see
 * no result code.
 */
#include "patch/delta/foundryloader.h"

namespace libmendkit {

namespace {
constexpr const char* kFoundryloaderSource = "patch/delta/foundryloader.cpp";

// Closed when the library unloads. Module objects have no lock: the first
// object requests must not race (one object is used by one thread).
cx::CKorInterfaceModule KorLoader;
// Goes to cx::CreateObject together with KorLoader on each call; the two describe one library and
// must stay paired.
bool KorLoaderLoaded = false;
}  // namespace

KORCXRESULT CreateFoundryObject(const _KORCXGUID& clsid, const _KORCXGUID& iid, void** out) {
  return cx::CreateObject(KorLoader, KorLoaderLoaded, "", "libfoundry.so", clsid, iid, out);
}

cx::IKeyValueCollection* CreateKVCObject() {
  cx::IKeyValueCollection* p = nullptr;
  if (CreateFoundryObject(cx::Foundation::OBJID_KVC, cx::IID_KeyValueCollection, reinterpret_cast<void**>(&p)) < 0 ||
      !p) {
    CX_LOG(kFoundryloaderSource, 2, "Failed to create IKeyValueCollection object");
    return nullptr;
  }
  return p;
}

cx::IStream* CreateFileStreamObject() {
  cx::IStream* p = nullptr;
  if (CreateFoundryObject(cx::Foundation::OBJID_FILESTREAM, cx::IID_Stream, reinterpret_cast<void**>(&p)) < 0 || !p) {
    CX_LOG(kFoundryloaderSource, 2, "Failed to create a FileStream object");
    return nullptr;
  }
  return p;
}

cx::IString* CreateStringObject() {
  cx::IString* p = nullptr;
  if (CreateFoundryObject(cx::Foundation::OBJID_STRING, cx::IID_String, reinterpret_cast<void**>(&p)) < 0 || !p) {
    CX_LOG(kFoundryloaderSource, 2, "Failed to create IString object");
    return nullptr;
  }
  return p;
}

cx::IString* CreateStringObject(const char* text) {
  cx::IString* p = CreateStringObject();
  if (p && !p->SetString(text)) {
    // A %s must not be given a null pointer, so null text is logged as an empty string.
    CX_LOG(kFoundryloaderSource, 2, "Failed to set the string, %s", text ? text : "");
  }
  return p;
}

}  // namespace libmendkit
