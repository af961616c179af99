// The update engine's objects as this stand-in of libtfx makes them: a
// component (identifier, version text, three object properties and a
// number), a sequence data entry (identifier, name, number) and the package
// information of a download.
#pragma once

#include <string>

#include "sdk/tfx/include/tfx_interfaces.h"
#include "src/cx_util/cxbaseimpl.h"

namespace tfxstandin {

// A plain store: setters keep what they are given without checking it. The numbered Placeholder
// methods accept a call and do nothing, so a caller sees neither a result nor an error from them.
class CComponent : public cx::CKorImpl<tfx::IComponent> {
 public:
  KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const override;
  // Points into the object, so it is valid only while the object lives and shows the effect of a
  // later SetId.
  const _KORCXGUID* GetId() const override { return &id_; }
  // A null id resets the stored one to all zeros.
  void SetId(const _KORCXGUID* id) override { id_ = id ? *id : _KORCXGUID{}; }
  bool GetProperty1(cx::IKorBase** out) const override { return Get(property1_, out); }
  void Placeholder6() override {}
  void Placeholder7() override {}
  void Placeholder8() override {}
  // Reports success for a null value too; GetProperty1 then also succeeds and gives null.
  bool SetProperty1(cx::IKorBase* value) override { property1_ = value; return true; }
  bool GetProperty2(cx::IKorBase** out) const override { return Get(property2_, out); }
  void Placeholder11() override {}
  void Placeholder12() override {}
  void Placeholder13() override {}
  bool SetProperty2(cx::IKorBase* value) override { property2_ = value; return true; }
  void Placeholder15() override {}
  // Never null, but the pointer may dangle once SetVersion or SetVersionText changes the text.
  // Callers that need it longer must copy it.
  const char* GetVersionText() const override { return version_.c_str(); }
  void Placeholder17() override {}
  void Placeholder18() override {}
  bool SetVersion(cx::IString* version) override;
  bool GetProperty3(cx::IKorBase** out) const override { return Get(property3_, out); }
  void Placeholder21() override {}
  void Placeholder22() override {}
  void Placeholder23() override {}
  bool SetProperty3(cx::IKorBase* value) override { property3_ = value; return true; }
  uint32_t GetNumber() const override { return number_; }
  void SetNumber(uint32_t value) override { number_ = value; }

  // The engine's own way to set the version.
  void SetVersionText(const std::string& text) { version_ = text; }

 private:
  // Static because it needs only the property passed in; the reference it adds belongs to the
  // caller and is separate from the one behind the member.
  static bool Get(const cx::CKorPtr<cx::IKorBase>& property, cx::IKorBase** out);

  _KORCXGUID id_{};
  std::string version_;
  cx::CKorPtr<cx::IKorBase> property1_, property2_, property3_;
  uint32_t number_ = 0;
};

// Couples a name and a 64-bit sequence number with an identifier. CPackageUpdateInfo hands such an
// entry out by reference, not as a copy, so a later change to the entry is seen by everyone
// holding it.
class CSequenceData : public cx::CKorImpl<tfx::ISequenceData> {
 public:
  KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const override;
  const _KORCXGUID* GetId() const override { return &id_; }
  void SetId(const _KORCXGUID* id) override { id_ = id ? *id : _KORCXGUID{}; }
  // As with the component's version text, the pointer is good only until the name changes.
  const char* GetName() const override { return name_.c_str(); }
  void Placeholder6() override {}
  void Placeholder7() override {}
  void Placeholder8() override {}
  bool SetName(cx::IString* name) override;
  uint64_t GetSequenceNumber() const override { return number_; }
  void SetSequenceNumber(uint64_t value) override { number_ = value; }

 private:
  _KORCXGUID id_{};
  std::string name_;
  uint64_t number_ = 0;
};

// The methods taken from the interface only read. The content is set through SetPackage, which
// belongs to this class, so whoever makes the object must fill it through the class type before
// passing it on as an interface.
class CPackageUpdateInfo : public cx::CKorImpl<tfx::IPackageUpdateInfo> {
 public:
  KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const override;
  void Placeholder3() override {}
  bool GetPackageSequenceData(tfx::ISequenceData** out) const override;
  void Placeholder5() override {}
  // An empty string, not null, before SetPackage has been called.
  const char* GetUpdtFileName() const override { return fileName_.c_str(); }

  // Sets both values together so that the file name and the sequence entry describe the same
  // package. A null sequence makes GetPackageSequenceData fail again.
  void SetPackage(tfx::ISequenceData* sequence, const std::string& fileName) {
    sequence_ = sequence;
    fileName_ = fileName;
  }

 private:
  cx::CKorPtr<tfx::ISequenceData> sequence_;
  std::string fileName_;
};

}  // namespace tfxstandin
