// The loader's exported functions and its loader and provider objects.
#include <malloc.h>

#include <new>

#include "standins/engine/include/umbr/umbr_api.h"
#include "standins/engine/src/engine.h"

namespace {

// Separate words for the two objects, so that a provider passed as a loader, or the reverse, is
// refused.
constexpr uint32_t kLoaderMagic = 0x72646C55;    // "Uldr"
constexpr uint32_t kProviderMagic = 0x76725055;  // "UPrv"

struct Loader : UmbrLoader {
  uint32_t magic;
};
struct Provider : UmbrProvider {
  uint32_t magic;
};

// Null for a null pointer or a wrong word; the loader's working entries go through this check
// first.
Loader* AsLoader(UmbrLoader* self) {
  auto* l = static_cast<Loader*>(self);
  return l && l->magic == kLoaderMagic ? l : nullptr;
}
Provider* AsProvider(UmbrProvider* self) {
  auto* p = static_cast<Provider*>(self);
  return p && p->magic == kProviderMagic ? p : nullptr;
}

// The output is cleared before any check, so it is null after every failure that had somewhere to
// write. Each successful call makes a new interface, which the caller releases itself.
int32_t ProviderGetObject(UmbrProvider* self, int32_t number, DroEngineInterface** out) {
  if (out) *out = nullptr;
  if (!AsProvider(self) || !out) return UMBR_E_INVALIDARG;
  if (number != UMBR_OBJECT_ENGINE_INTERFACE) return UMBR_E_NOINTERFACE;
  *out = umbr::NewEngineInterface();
  return *out ? UMBR_OK : UMBR_E_OUTOFMEMORY;
}
int32_t ProviderReserved(UmbrProvider*) { return UMBR_E_NOTIMPL; }
// Interfaces already handed out hold no link to the provider and stay valid.
int32_t ProviderRelease(UmbrProvider* self) {
  Provider* p = AsProvider(self);
  if (!p) return UMBR_E_INVALIDARG;
  p->magic = 0;
  delete p;
  return 0;
}
const UmbrProviderVtbl kProviderVtbl = {ProviderGetObject, ProviderReserved, ProviderRelease};

int32_t LoaderReserved(UmbrLoader*) { return UMBR_E_NOTIMPL; }
int32_t LoaderRelease(UmbrLoader* self) {
  Loader* l = AsLoader(self);
  if (!l) return UMBR_E_INVALIDARG;
  l->magic = 0;
  delete l;
  return 0;
}
// The provider keeps no pointer to its loader, so the two may be released in either order.
int32_t LoaderGetObject(UmbrLoader* self, int32_t number, UmbrProvider** out) {
  if (out) *out = nullptr;
  if (!AsLoader(self) || !out) return UMBR_E_INVALIDARG;
  if (number != UMBR_OBJECT_PROVIDER) return UMBR_E_NOINTERFACE;
  auto* p = new (std::nothrow) Provider;
  if (!p) return UMBR_E_OUTOFMEMORY;
  p->vtbl = &kProviderVtbl;
  p->magic = kProviderMagic;
  *out = p;
  return UMBR_OK;
}
// All four outputs are required, and none is written when one is missing.
int32_t LoaderGetVersion(UmbrLoader* self, int32_t* v1, int32_t* v2, int32_t* v3, int32_t* v4) {
  if (!AsLoader(self) || !v1 || !v2 || !v3 || !v4) return UMBR_E_INVALIDARG;
  *v1 = UMBR_VERSION_1;
  *v2 = UMBR_VERSION_2;
  *v3 = UMBR_VERSION_3;
  *v4 = UMBR_VERSION_4;
  return UMBR_OK;
}
// Called by position, so the order must stay as it is.
const UmbrLoaderVtbl kLoaderVtbl = {LoaderReserved, LoaderReserved, LoaderRelease, LoaderGetObject,
                                    LoaderGetVersion};

}  // namespace

// The directory is only checked, not kept; EngineInit takes its own. The bounded length count
// stops one character past the limit, so an overlong path is not read to its end.
extern "C" UMBR_EXPORT int32_t UMBRInitialize(const wchar_t* defsDir, UmbrLoader** out) {
  if (out) *out = nullptr;
  if (!out || !defsDir || !*defsDir || wcsnlen(defsDir, UMBR_MAX_PATH + 1) > UMBR_MAX_PATH)
    return UMBR_E_INVALIDARG;
  auto* l = new (std::nothrow) Loader;
  if (!l) return UMBR_E_OUTOFMEMORY;
  l->vtbl = &kLoaderVtbl;
  l->magic = kLoaderMagic;
  *out = l;
  return UMBR_OK;
}

extern "C" UMBR_EXPORT int32_t UMBRReleaseUnusedResources(uint32_t* scratch) {
  if (scratch) *scratch = 0;
  // Asks the C library to give free heap memory back to the system; objects in use are not
  // affected.
  malloc_trim(0);
  return UMBR_OK;
}
