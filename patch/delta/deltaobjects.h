// The two delta classes: one controller each, over the VCDIFF or the
// bsdiff engine.
#pragma once

#include "patch/delta/bsdiff/bspatchengine.h"
#include "patch/delta/controller.h"
#include "patch/delta/kordelta.h"
#include "patch/delta/vcdiff/xdeltaengine.h"
#include "src/cx_util/cxbaseimpl.h"

namespace KorDelta::Client {

// exports.cpp holds the body of DoDelta and instantiates the template for both engines, so another
// file using a further engine needs an instantiation added there.
template <class Engine>
class CKorDeltaImpl : public cx::CKorImpl<IKorDelta> {
 public:
  KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const override {
    if (!out) return KORCX_E_INVALIDARG;
    const IKorDelta* self = this;
    bool match = KorCXIsEqualGUID(iid, cx::IID_KorBase) || KorCXIsEqualGUID(iid, IID_KorDelta);
    // A null match makes Give answer KORCX_E_NOINTERFACE and clear *out.
    return Give(match ? self : nullptr, out);
  }
  int32_t DoDelta(bool encode, cx::IKeyValueCollection* options, const wchar_t* source, const wchar_t* target,
                  const wchar_t* delta) override;

 private:
  // Held by value together with its engine, so both live exactly as long as this object.
  CDeltaProcessConcreteController<Engine> controller_;
};

using CKorDelta = CKorDeltaImpl<CXDeltaDecodeEngine>;
using CKorBSDiffDelta = CKorDeltaImpl<CBSPatchDecodeEngine>;

}  // namespace KorDelta::Client
