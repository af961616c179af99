// The key-value collection: entries under caller-chosen 32-bit keys in
// ascending order.
#pragma once

#include <map>

#include "src/foundry/valuecollection.h"

namespace cx::Foundation {

// Stores values under keys the caller picks, so gaps between keys are normal and a key stays with
// its entry when others are removed. The overrides of getCount, findValue, removeValue and
// updateValue give TValueCollection its access to the map. There are no appending methods here,
// since a new entry needs a key; updateValue creates it.
class CKeyValueCollectionImpl : public TValueCollection<CKeyValueCollectionImpl, IKeyValueCollection> {
 public:
  CKeyValueCollectionImpl();
  CKeyValueCollectionImpl(const CKeyValueCollectionImpl& other);
  CKeyValueCollectionImpl& operator=(const CKeyValueCollectionImpl& other);

  static IKorBase* CreateObject();
  KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const override;

  unsigned getCount() const override { return static_cast<unsigned>(m_ValueMap.size()); }
  bool removeValue(unsigned key) override;
  bool removeAllValues() override;
  CCollectionValue* findValue(unsigned key) override;
  const CCollectionValue* findValue(unsigned key) const override;
  void updateValue(unsigned key, const CCollectionValue& value) override;

  bool GetKeyAtIndex(unsigned index, unsigned& key) const override;
  bool Copy(const IKorBase* source) override;
  bool Clone(IKorBase*& out) const override;
  bool GetClassID(_KORCXGUID* id) override {
    if (id) *id = OBJID_KVC;
    return true;
  }

  void save(cx::Util::COutputArchive& archive) const;
  void load(cx::Util::CInputArchive& archive, uint8_t version);

 private:
  void copyHelper(const CKeyValueCollectionImpl& other);
  // Ordered by key, which GetKeyAtIndex and save rely on for a stable sequence.
  std::map<unsigned, CCollectionValue> m_ValueMap;
};

}  // namespace cx::Foundation
