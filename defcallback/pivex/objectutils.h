// Foundation objects the callback makes: collections and strings of
// libfoundry, opened from the product library directory under the loader's
// checks; the load is tried again after a failure.
#pragma once

#include "sdk/cx/include/cx_loader"

namespace pivexcallback {

cx::IIndexValueCollection* CreateIndexValueCollectionObject();
cx::IString* CreateStringObject();
cx::IString* CreateStringObject(const char* text);

}  // namespace pivexcallback
