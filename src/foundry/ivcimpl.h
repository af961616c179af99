// The index-value collection: an ordered list whose keys are positions.
#pragma once

#include <deque>

#include "src/foundry/valuecollection.h"

namespace cx::Foundation {

// Holds values by position, with an AddValue overload for each supported type and the shared
// collection behaviour in TValueCollection. That base receives this class as a template argument
// and works through the overrides here, such as getCount, findValue and updateValue. Fixed-size
// types go through the addValue template, while text, memory blocks and objects have their own
// bodies because they need checks or copying first. Appending gives the new entry the key getCount
// had before the call.
class CIndexValueCollectionImpl : public TValueCollection<CIndexValueCollectionImpl, IIndexValueCollection> {
 public:
  CIndexValueCollectionImpl();
  CIndexValueCollectionImpl(const CIndexValueCollectionImpl& other);
  CIndexValueCollectionImpl& operator=(const CIndexValueCollectionImpl& other);

  static IKorBase* CreateObject();
  KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const override;

  unsigned getCount() const override { return static_cast<unsigned>(m_values.size()); }
  bool removeValue(unsigned key) override;
  bool removeAllValues() override;
  CCollectionValue* findValue(unsigned key) override;
  const CCollectionValue* findValue(unsigned key) const override;
  void updateValue(unsigned key, const CCollectionValue& value) override;

  // The separate overloads keep the exact type: a short reaches addValue as a short and is stored
  // as one, not widened to int.
  bool AddValue(bool value) override { return addValue(value); }
  bool AddValue(signed char value) override { return addValue(value); }
  bool AddValue(unsigned char value) override { return addValue(value); }
  bool AddValue(short value) override { return addValue(value); }
  bool AddValue(unsigned short value) override { return addValue(value); }
  bool AddValue(int value) override { return addValue(value); }
  bool AddValue(unsigned int value) override { return addValue(value); }
  bool AddValue(long long value) override { return addValue(value); }
  bool AddValue(unsigned long long value) override { return addValue(value); }
  bool AddValue(double value) override { return addValue(value); }
  bool AddValue(const _GUID& value) override { return addValue(value); }
  bool AddValue(const _SYSTEMTIME& value) override { return addValue(value); }
  bool AddValue(const char* text) override;
  bool AddValue(const wchar_t* text) override;
  bool AddValue(const void* data, unsigned size) override;
  bool AddValue(const _VARIANT& value) override;
  bool AddValue(const IKorBase* object) override;

  bool Copy(const IKorBase* source) override;
  bool Clone(IKorBase*& out) const override;
  // Returns true for a null id too, and then writes nothing.
  bool GetClassID(_KORCXGUID* id) override {
    if (id) *id = OBJID_IVC;
    return true;
  }

  void save(cx::Util::COutputArchive& archive) const;
  void load(cx::Util::CInputArchive& archive, uint8_t version);

 private:
  // Turns an allocation failure into false. The flag is set after push_back, so a failed add
  // leaves both the entries and m_bDirty unchanged.
  template <class T>
  bool addValue(const T& value) {
    try {
      m_values.push_back(CCollectionValue(value));
      m_bDirty = true;
      return true;
    } catch (const std::bad_alloc&) {
      CX_LOG(m_source, 2, "std::bad_alloc caught.");
      return false;
    }
  }
  void copyHelper(const CIndexValueCollectionImpl& other);
  // A deque gives access by index and leaves existing entries where they are when one is appended,
  // which keeps pointers from findValue valid.
  std::deque<CCollectionValue> m_values;
};

}  // namespace cx::Foundation
