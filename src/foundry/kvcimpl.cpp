/*
 * Implements a collection of typed values in a map from a 32-bit key to an entry. Callers who do
 * not know the keys walk it in two steps: GetKeyAtIndex turns a position into a key, and the key
 * then leads to the value. Copy reads a source in this way through IKeyValueCollection, while
 * copyHelper reads the other map directly for the copy constructor, assignment and Clone. Changes
 * set m_bDirty, and a completed load clears it.
 */
#include "src/foundry/kvcimpl.h"

namespace cx::Foundation {

namespace {
constexpr const char* kKvcimplSource = "src/foundry/cxkeyvaluecollectionimpl";
}

CKeyValueCollectionImpl::CKeyValueCollectionImpl() : TValueCollection(kKvcimplSource) {}

CKeyValueCollectionImpl::CKeyValueCollectionImpl(const CKeyValueCollectionImpl& other) : TValueCollection(other) {
  copyHelper(other);
}

CKeyValueCollectionImpl& CKeyValueCollectionImpl::operator=(const CKeyValueCollectionImpl& other) {
  if (this == &other) return *this;
  m_bCloneObjects = other.m_bCloneObjects;
  copyHelper(other);
  m_bDirty = true;
  return *this;
}

// Works on a local map and swaps it in when complete, so an exception from copyEntry leaves the
// present entries in place.
void CKeyValueCollectionImpl::copyHelper(const CKeyValueCollectionImpl& other) {
  CNestingGuard guard(&other.m_busy);
  std::map<unsigned, CCollectionValue> copy;
  for (const auto& [key, value] : other.m_ValueMap) copy.emplace(key, copyEntry(value));
  m_ValueMap.swap(copy);
}

IKorBase* CKeyValueCollectionImpl::CreateObject() {
  try {
    auto* object = new CKeyValueCollectionImpl();
    object->AddRef();
    return static_cast<IKeyValueCollection*>(object);
  } catch (const std::bad_alloc&) {
    CX_LOG(kKvcimplSource, 2, "std::bad_alloc caught.");
    return nullptr;
  }
}

KORCXRESULT CKeyValueCollectionImpl::QueryInterface(const _KORCXGUID& iid, void** out) const {
  if (!out) return KORCX_E_INVALIDARG;
  const void* p = nullptr;
  if (KorCXIsEqualGUID(iid, IID_KorBase) || KorCXIsEqualGUID(iid, IID_KeyValueCollection) ||
      KorCXIsEqualGUID(iid, IID_ValueCollection))
    p = static_cast<const IKeyValueCollection*>(this);
  else if (KorCXIsEqualGUID(iid, IID_Clone))
    p = static_cast<const IClone*>(this);
  else if (KorCXIsEqualGUID(iid, IID_Serialize))
    p = static_cast<const ISerialize*>(this);
  return Give(p, out);
}

// A missing key is an ordinary false without a log entry, and the dirty flag is left alone because
// nothing changed.
bool CKeyValueCollectionImpl::removeValue(unsigned key) {
  if (m_ValueMap.erase(key) == 0) return false;
  m_bDirty = true;
  return true;
}

bool CKeyValueCollectionImpl::removeAllValues() {
  m_ValueMap.clear();
  m_bDirty = true;
  return true;
}

// The pointer stays valid while other keys are added or removed, since map nodes do not move. It
// ends when its own entry is removed or the map is cleared or replaced.
CCollectionValue* CKeyValueCollectionImpl::findValue(unsigned key) {
  auto it = m_ValueMap.find(key);
  return it == m_ValueMap.end() ? nullptr : &it->second;
}

const CCollectionValue* CKeyValueCollectionImpl::findValue(unsigned key) const {
  auto it = m_ValueMap.find(key);
  return it == m_ValueMap.end() ? nullptr : &it->second;
}

// Adds the key if it is absent and overwrites it otherwise, so unlike the index collection it has
// no range to check.
void CKeyValueCollectionImpl::updateValue(unsigned key, const CCollectionValue& value) {
  m_ValueMap[key] = value;
  m_bDirty = true;
}

// Positions follow ascending key order: with keys 5, 9 and 40, index 1 gives 9. Adding or removing
// a key shifts the positions after it. On failure key is 0, which can also be a real key, so
// callers must check the result.
bool CKeyValueCollectionImpl::GetKeyAtIndex(unsigned index, unsigned& key) const {
  key = 0;
  if (index >= m_ValueMap.size()) {
    CX_LOG(kKvcimplSource, 2, "nIndex >= m_ValueMap.size()\n");
    return false;
  }
  auto it = m_ValueMap.begin();
  // Map iterators advance one node at a time, so the cost grows with the index, and a full walk by
  // index grows with the square of the count.
  std::advance(it, index);
  key = it->first;
  return true;
}

bool CKeyValueCollectionImpl::Copy(const IKorBase* source) {
  if (!source) {
    CX_LOG(kKvcimplSource, 2, "Invalid input.  pInterface == NULL.");
    return false;
  }
  cx::CKorPtr<IKeyValueCollection> other;
  if (source->QueryInterface(IID_KeyValueCollection, other.out()) < 0 || !other) {
    CX_LOG(kKvcimplSource, 2, "Invalid input.  No support for KVC interface");
    return false;
  }
  // Copying from itself has to stop here, because the next step clears the map that would be read.
  if (other.get() == static_cast<const IKeyValueCollection*>(this)) return true;
  try {
    removeAllValues();
    unsigned n = other->GetCount();
    for (unsigned i = 0; i < n; ++i) {
      unsigned key = 0;
      if (!other->GetKeyAtIndex(i, key)) {
        CX_LOG(kKvcimplSource, 2, "eUnknownValue in collection at index %d.  Why?", static_cast<int>(i));
        removeAllValues();
        return false;
      }
      auto type = other->GetValueType(key);
      if (type == IValueCollection::eUnknownValue) {
        CX_LOG(kKvcimplSource, 2, "eUnknownValue in collection at key %d.  Why?", static_cast<int>(key));
        removeAllValues();
        return false;
      }
      // The subscript creates the entry before copyValue fills it. If that fails, removeAllValues
      // also discards this half-made entry.
      CCollectionValue& entry = m_ValueMap[key];
      if (!copyValue(other.get(), key, type, entry)) {
        CX_LOG(kKvcimplSource, 2, "copyValue failed at key %d.", static_cast<int>(key));
        removeAllValues();
        return false;
      }
    }
    return true;
  } catch (const std::bad_alloc&) {
    CX_LOG(kKvcimplSource, 2, "std::bad_alloc caught");
    removeAllValues();
    return false;
  }
}

// Bad_alloc is caught ahead of std::exception, its base, so that it gets its own message. In both
// cases out is left untouched.
bool CKeyValueCollectionImpl::Clone(IKorBase*& out) const {
  try {
    auto* copy = new CKeyValueCollectionImpl(*this);
    copy->AddRef();
    out = static_cast<IKeyValueCollection*>(copy);
    return true;
  } catch (const std::bad_alloc&) {
    CX_LOG(kKvcimplSource, 2, "std::bad_alloc caught.");
  } catch (const std::exception& e) {
    CX_LOG(kKvcimplSource, 2, "Exception caught: %hs", e.what());
  }
  return false;
}

// Each entry is written as a 4-byte key, a 1-byte tag and the value, in ascending key order, so
// equal key sets are written in the same order.
void CKeyValueCollectionImpl::save(cx::Util::COutputArchive& archive) const {
  CNestingGuard guard(&m_busy);
  archive << static_cast<uint32_t>(m_ValueMap.size());
  for (const auto& [key, value] : m_ValueMap) {
    archive << static_cast<uint32_t>(key) << static_cast<uint8_t>(value.type());
    saveValueToArchive(archive, value);
  }
}

void CKeyValueCollectionImpl::load(cx::Util::CInputArchive& archive, uint8_t version) {
  if (version != 1) throw std::runtime_error("Unknown object version");
  CNestingGuard guard(nullptr);
  removeAllValues();
  uint32_t count = 0;
  archive >> count;
  // The product is formed in 64 bits because 32 would wrap: a count of 858993460 times 5 is
  // 4294967300, which would shrink to 4 and let a huge count through.
  archive.Require(static_cast<uint64_t>(count) * 5);  // each entry holds at least a key and a tag
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key = 0;
    uint8_t tag = 0;
    archive >> key >> tag;
    // Unlike the subscript, emplace does not replace an existing entry, so a key that occurs twice
    // is noticed and ends the load with an exception.
    auto [it, inserted] = m_ValueMap.emplace(key, CCollectionValue());
    if (!inserted) {
      CX_LOG(kKvcimplSource, 2, "Duplicate map key %d!  Why?", static_cast<int>(key));
      throw std::runtime_error("");
    }
    loadValueFromArchive(archive, tag, it->second);
  }
  m_bDirty = false;
}

}  // namespace cx::Foundation
