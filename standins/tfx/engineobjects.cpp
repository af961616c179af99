/*
 * Holds the engine objects' methods that hand out interface pointers or take text from string
 * objects. Pointers handed out by the getters here carry a reference of their own, which the
 * caller has to release, and text is copied, so no string object is kept.
 */
#include "standins/tfx/engineobjects.h"

namespace tfxstandin {

// Shared by the three property getters. An unset property is a success with a null *out; only a
// null `out` gives false.
bool CComponent::Get(const cx::CKorPtr<cx::IKorBase>& property, cx::IKorBase** out) {
  if (out == nullptr) return false;
  *out = property.get();
  if (*out) (*out)->AddRef();
  return true;
}

KORCXRESULT CComponent::QueryInterface(const _KORCXGUID& iid, void** out) const {
  if (!out) return KORCX_E_INVALIDARG;
  // Both accepted identifiers yield this one interface pointer; any other passes null to Give.
  const tfx::IComponent* self = this;
  bool match = KorCXIsEqualGUID(iid, cx::IID_KorBase) || KorCXIsEqualGUID(iid, tfx::IID_Component);
  return Give(match ? self : nullptr, out);
}

bool CComponent::SetVersion(cx::IString* version) {
  if (version == nullptr) return false;
  const char* text = version->GetStringA();
  // A string object without text clears the version, while a null object was refused above and
  // leaves it as it was.
  version_ = text ? text : "";
  return true;
}

KORCXRESULT CSequenceData::QueryInterface(const _KORCXGUID& iid, void** out) const {
  if (!out) return KORCX_E_INVALIDARG;
  const tfx::ISequenceData* self = this;
  bool match = KorCXIsEqualGUID(iid, cx::IID_KorBase) || KorCXIsEqualGUID(iid, tfx::IID_SequenceData);
  return Give(match ? self : nullptr, out);
}

bool CSequenceData::SetName(cx::IString* name) {
  if (name == nullptr) return false;
  const char* text = name->GetStringA();
  // Follows the same rule as CComponent::SetVersion: no text means an empty name.
  name_ = text ? text : "";
  return true;
}

KORCXRESULT CPackageUpdateInfo::QueryInterface(const _KORCXGUID& iid, void** out) const {
  if (!out) return KORCX_E_INVALIDARG;
  const tfx::IPackageUpdateInfo* self = this;
  bool match = KorCXIsEqualGUID(iid, cx::IID_KorBase) || KorCXIsEqualGUID(iid, tfx::IID_PackageUpdateInfo);
  return Give(match ? self : nullptr, out);
}

bool CPackageUpdateInfo::GetPackageSequenceData(tfx::ISequenceData** out) const {
  // An unset sequence is a failure here, unlike an unset component property, and *out is then left
  // untouched.
  if (out == nullptr || !sequence_) return false;
  *out = sequence_.get();
  (*out)->AddRef();
  return true;
}

}  // namespace tfxstandin
