// The exports of libmendkit: the creators of the patch object in each
// interface version and the library version.
#include "patch/mendkit/mendkit.h"
#include "src/cx_util/debuglog.h"

extern "C" {
MENDKIT_EXPORT int32_t __ImageBase = 0;
MENDKIT_EXPORT int32_t g_DLLObjectCount = 0;
// The second delta library's file name, carried but never loaded.
MENDKIT_EXPORT extern const char sz_KorDeltaBuilder_dll[];
const char sz_KorDeltaBuilder_dll[] = "libKorDltBl.so";
}

namespace {
// Exceptions never leave the C creators.
CDoduzEdulicationImp* NewObject() {
  try {
    return new CDoduzEdulicationImp();
  } catch (...) {
    return nullptr;
  }
}
}  // namespace

extern "C" {
MENDKIT_EXPORT CDoduzEdulication33* CreateDoduzEdulication33Instance() {
  cx::Util::DebugLogging::SetModuleName("microdef");
  return NewObject();
}
MENDKIT_EXPORT CDoduzEdulication32* CreateDoduzEdulication32Instance() {
  cx::Util::DebugLogging::SetModuleName("microdef");
  return NewObject();
}
MENDKIT_EXPORT CDoduzEdulication31* CreateDoduzEdulication31Instance() { return NewObject(); }
MENDKIT_EXPORT CDoduzEdulication30* CreateDoduzEdulication30Instance() { return NewObject(); }
MENDKIT_EXPORT CDoduzEdulication25* CreateDoduzEdulication25Instance() { return NewObject(); }
MENDKIT_EXPORT CDoduzEdulication* CreateDoduzEdulicationInstance() { return NewObject(); }
MENDKIT_EXPORT int GetLibVersion(uint32_t* major, uint32_t* minor, uint32_t* revision, uint32_t* build) {
  if (major) *major = 5;
  if (minor) *minor = 1;
  if (revision) *revision = 3;
  if (build) *build = 43;
  return 1;
}
}
