// The delta library's own loader of libfoundry (from the product library
// directory, after the ownership checks) and the objects it creates there.
#pragma once

#include "sdk/cx/include/cx_loader"

namespace libmendkit {

// Creates a libfoundry object; the load is tried again after a failure.
KORCXRESULT CreateFoundryObject(const _KORCXGUID& clsid, const _KORCXGUID& iid, void** out);

cx::IKeyValueCollection* CreateKVCObject();
cx::IStream* CreateFileStreamObject();
cx::IString* CreateStringObject();
cx::IString* CreateStringObject(const char* text);

}  // namespace libmendkit
