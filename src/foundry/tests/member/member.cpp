// The test member library: module "cxtestmember", class OBJID_COUNTER.
#include "src/foundry/tests/member/member.h"

#include "src/cx_util/cxbaseimpl.h"
#include "src/cx_util/debuglog.h"

#include <cstdio>
#include <cstdlib>

// Builds a small loadable component with a single class. A client asks GetCXFactory for the
// factory of OBJID_COUNTER and creates a counter from it, and each Next call then advances and
// logs that object's own value. GetCXObjectCount reports g_DLLObjectCount, and MemberLoaded runs
// at load time, before a client can call either export.
#define MEMBER_EXPORT __attribute__((visibility("default")))

extern "C" {
// Kept inside the library, as the update callback library does.
int32_t __ImageBase = 0;
int32_t g_DLLObjectCount = 0;
}

namespace {

class CCounter : public cx::CKorImpl<cxtest::ICounter> {
 public:
  KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const override {
    if (!out) return KORCX_E_INVALIDARG;
    const cxtest::ICounter* c = this;
    bool match = KorCXIsEqualGUID(iid, cx::IID_KorBase) || KorCXIsEqualGUID(iid, cxtest::IID_Counter);
    // Either id yields the same ICounter pointer; an unknown id passes null to Give.
    return Give(match ? c : nullptr, out);
  }
  int Next() override {
    ++value_;
    CX_LOG("src/foundry/tests/member/member", 4, "counter at %d", value_);
    CX_LOG("src/foundry/tests/member/member", 5, "counter detail %d", value_);
    return value_;
  }

 private:
  int value_ = 0;
};

}  // namespace

extern "C" MEMBER_EXPORT KORCXRESULT GetCXFactory(const _KORCXGUID& clsid, void** out) {
  if (!out) return KORCX_E_INVALIDARG;
  // Set before the class id is checked, so a refused request names the logger too.
  cx::Util::DebugLogging::SetModuleName("cxtestmember");
  if (!KorCXIsEqualGUID(clsid, cxtest::OBJID_COUNTER)) return KORCX_E_INVALIDARG;
  auto* factory = new (std::nothrow) cx::CKorFactoryImpl<CCounter>();
  if (!factory) return KORCX_E_OUTOFMEMORY;
  factory->AddRef();
  *out = static_cast<cx::IKorFactory2*>(factory);
  return KORCX_S_OK;
}

extern "C" MEMBER_EXPORT int32_t GetCXObjectCount() { return g_DLLObjectCount; }

namespace {
// Lets a test see whether the library's load-time code ran.
__attribute__((constructor)) void MemberLoaded() {
  const char* marker = getenv("CXTEST_MARKER");
  if (marker && *marker) {
    // Creates the marker or empties an old one; nothing is written to it.
    FILE* f = fopen(marker, "we");
    if (f) fclose(f);
  }
}
}  // namespace
