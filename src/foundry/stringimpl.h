// String objects: narrow-or-wide text (OBJID_STRING) and UTF-8 text
// (OBJID_UTF8STRING), each with its other form converted on demand.
#pragma once

#include <string>

#include "src/cx_util/cxbaseimpl.h"
#include "src/cx_util/serialize.h"

namespace cx::Foundation {

class CStringImpl : public cx::CKorImpl<IString, IClone, ISerialize>,
                    public cx::Util::CSerializeImpl<CStringImpl> {
 public:
  CStringImpl() = default;
  CStringImpl(const CStringImpl& other);
  CStringImpl& operator=(const CStringImpl& other);

  static IKorBase* CreateObject();
  KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const override;

  void Free() override;
  int32_t GetType() const override { return type_; }
  uint32_t GetLength() const override;
  const char* GetStringA() const override;
  bool SetStringA(const char* text) override;
  // The pointer type picks the form, so a bare nullptr is ambiguous here and needs a cast.
  bool SetString(const char* text) override { return SetStringA(text); }
  const wchar_t* GetStringW() const override;
  bool SetStringW(const wchar_t* text) override;
  bool SetString(const wchar_t* text) override { return SetStringW(text); }

  bool Copy(const IKorBase* source) override;
  bool Clone(IKorBase*& out) const override;

  CX_SERIALIZE_SLOTS(OBJID_STRING)

  void save(cx::Util::COutputArchive& archive) const;
  // Accepts version 1 only and throws std::runtime_error otherwise, so the caller must be ready
  // for exceptions.
  void load(cx::Util::CInputArchive& archive, uint8_t version);

 private:
  // One of these two holds the value and the other a converted copy. Both are mutable because the
  // const getters fill in whichever is lacking.
  mutable std::wstring wide_;
  mutable std::string narrow_;
  // 0 is empty, 1 means narrow_ holds the value, 2 means wide_ does. save writes this number into
  // the archive, so renumbering would break stored strings.
  int32_t type_ = 0;
};

class CUTF8StringImpl : public cx::CKorImpl<IUTF8String, IClone, ISerialize>,
                        public cx::Util::CSerializeImpl<CUTF8StringImpl> {
 public:
  CUTF8StringImpl() = default;
  // Copies text_ only; the copy makes its own wide form when asked.
  CUTF8StringImpl(const CUTF8StringImpl& other);
  CUTF8StringImpl& operator=(const CUTF8StringImpl& other);

  static IKorBase* CreateObject();
  KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const override;

  void Free() override;
  // Bytes, not characters: a letter that takes two bytes in UTF-8 adds 2.
  uint32_t GetLength() const override { return static_cast<uint32_t>(text_.size()); }
  const char* GetString() const override { return text_.c_str(); }
  bool SetString(const char* text) override;
  bool SetString(const char* text, uint32_t length) override;
  uint32_t GetLengthW() const override;
  const wchar_t* GetStringW() const override;
  bool SetStringW(const wchar_t* text) override;
  bool SetStringW(const wchar_t* text, uint32_t length) override;

  bool Copy(const IKorBase* source) override;
  bool Clone(IKorBase*& out) const override;

  CX_SERIALIZE_SLOTS(OBJID_UTF8STRING)

  void save(cx::Util::COutputArchive& archive) const;
  void load(cx::Util::CInputArchive& archive, uint8_t version);

 private:
  std::string text_;
  // Empty also means not converted yet, so each change to text_ has to clear it.
  mutable std::wstring wideCache_;
};

}  // namespace cx::Foundation
