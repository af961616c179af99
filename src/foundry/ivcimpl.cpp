/*
 * Implements a list of typed values in a deque, where the key of an entry is its current index.
 * Appending, removing and updating set m_bDirty, and load clears it once the contents match the
 * archive. Copying comes in two forms: copyHelper serves the copy constructor, assignment and
 * Clone and reads the other deque directly, while Copy goes through the IIndexValueCollection
 * interface. Most failures are logged and returned as false, but updateValue and load throw.
 */
#include "src/foundry/ivcimpl.h"

#include <cstring>

namespace cx::Foundation {

namespace {
constexpr const char* kIvcimplSource = "src/foundry/cxindexvaluecollectionimpl";
}

CIndexValueCollectionImpl::CIndexValueCollectionImpl() : TValueCollection(kIvcimplSource) {}

CIndexValueCollectionImpl::CIndexValueCollectionImpl(const CIndexValueCollectionImpl& other)
    : TValueCollection(other) {
  copyHelper(other);
}

// The base class assignment is not called, so m_bCloneObjects is carried over by hand; a new base
// field that should follow an assignment has to be added here too.
CIndexValueCollectionImpl& CIndexValueCollectionImpl::operator=(const CIndexValueCollectionImpl& other) {
  if (this == &other) return *this;
  m_bCloneObjects = other.m_bCloneObjects;
  copyHelper(other);
  m_bDirty = true;
  return *this;
}

// The entries are built in a local deque and swapped in at the end. If copying one of them throws,
// m_values still holds its old contents.
void CIndexValueCollectionImpl::copyHelper(const CIndexValueCollectionImpl& other) {
  CNestingGuard guard(&other.m_busy);
  std::deque<CCollectionValue> copy;
  for (const auto& value : other.m_values) copy.push_back(copyEntry(value));
  m_values.swap(copy);
}

// The caller receives the object with one reference already counted and has to release it. Null
// means that memory ran out.
IKorBase* CIndexValueCollectionImpl::CreateObject() {
  try {
    auto* object = new CIndexValueCollectionImpl();
    object->AddRef();
    return static_cast<IIndexValueCollection*>(object);
  } catch (const std::bad_alloc&) {
    CX_LOG(kIvcimplSource, 2, "std::bad_alloc caught.");
    return nullptr;
  }
}

// Each pointer is cast to its interface before it becomes a void pointer, because the bases of
// this class can lie at different addresses. An unknown id leaves p null, and Give turns that into
// the result.
KORCXRESULT CIndexValueCollectionImpl::QueryInterface(const _KORCXGUID& iid, void** out) const {
  if (!out) return KORCX_E_INVALIDARG;
  const void* p = nullptr;
  if (KorCXIsEqualGUID(iid, IID_KorBase) || KorCXIsEqualGUID(iid, IID_IndexValueCollection) ||
      KorCXIsEqualGUID(iid, IID_ValueCollection))
    p = static_cast<const IIndexValueCollection*>(this);
  else if (KorCXIsEqualGUID(iid, IID_Clone))
    p = static_cast<const IClone*>(this);
  else if (KorCXIsEqualGUID(iid, IID_Serialize))
    p = static_cast<const ISerialize*>(this);
  return Give(p, out);
}

// Later entries move down by one. With A, B, C, removing key 0 puts B at 0 and C at 1, so a caller
// that removes several keys should go from the highest to the lowest.
bool CIndexValueCollectionImpl::removeValue(unsigned key) {
  if (key >= m_values.size()) {
    CX_LOG(kIvcimplSource, 2, "nKeyIndex >= m_ValueDeque.size()");
    return false;
  }
  m_values.erase(m_values.begin() + key);
  m_bDirty = true;
  return true;
}

bool CIndexValueCollectionImpl::removeAllValues() {
  m_values.clear();
  m_bDirty = true;
  return true;
}

// The pointer leads into the deque itself. It survives AddValue, which appends at the end, but not
// removeAllValues, an assignment or the removal of an entry in the middle. Changing the value
// through it does not set m_bDirty.
CCollectionValue* CIndexValueCollectionImpl::findValue(unsigned key) {
  if (key >= m_values.size()) {
    CX_LOG(kIvcimplSource, 2, "nKeyIndex >= m_values.size() ");
    return nullptr;
  }
  return &m_values[key];
}

const CCollectionValue* CIndexValueCollectionImpl::findValue(unsigned key) const {
  if (key >= m_values.size()) {
    CX_LOG(kIvcimplSource, 2, "nKeyIndex >= m_values.size() ");
    return nullptr;
  }
  return &m_values[key];
}

// Replaces an existing entry and cannot append: with three entries, key 3 throws, where findValue
// would log and return null.
void CIndexValueCollectionImpl::updateValue(unsigned key, const CCollectionValue& value) {
  if (key >= m_values.size()) throw std::runtime_error("nKeyIndex >= m_values.size()");
  m_values[key] = value;
  m_bDirty = true;
}

// The text is copied into the entry, so the caller keeps its own buffer. An empty string is
// accepted; only null is refused.
bool CIndexValueCollectionImpl::AddValue(const char* text) {
  if (!text) {
    CX_LOG(kIvcimplSource, 2, "Invalid input.  szStringA == NULL ");
    return false;
  }
  try {
    m_values.push_back(CCollectionValue(std::string(text)));
    m_bDirty = true;
    return true;
  } catch (const std::bad_alloc&) {
    CX_LOG(kIvcimplSource, 2, "std::bad_alloc caught");
    return false;
  }
}

// Stored as a wide string, without conversion, so it is a different value type from the narrow
// overload.
bool CIndexValueCollectionImpl::AddValue(const wchar_t* text) {
  if (!text) {
    CX_LOG(kIvcimplSource, 2, "Invalid input.  szStringW == NULL ");
    return false;
  }
  try {
    m_values.push_back(CCollectionValue(std::wstring(text)));
    m_bDirty = true;
    return true;
  } catch (const std::bad_alloc&) {
    CX_LOG(kIvcimplSource, 2, "std::bad_alloc caught");
    return false;
  }
}

// Pointer and size must agree: null with 4 bytes is refused, and so is a valid pointer with 0
// bytes.
bool CIndexValueCollectionImpl::AddValue(const void* data, unsigned size) {
  if ((!data && size != 0) || (data && size == 0)) {
    CX_LOG(kIvcimplSource, 2, "pMemory == NULL && nSize > 0\n");
    return false;
  }
  try {
    m_values.push_back(CCollectionValue(cx::Util::CBuffer()));
  } catch (const std::bad_alloc&) {
    CX_LOG(kIvcimplSource, 2, "std::bad_alloc caught");
    return false;
  }
  // The buffer is filled in place inside the new last entry, which saves a second copy of the
  // block. The reference stays good because nothing is added to the deque before the memcpy.
  cx::Util::CBuffer& buffer = m_values.back().get<cx::Util::CBuffer>();
  uint8_t* block = buffer.Alloc(size);
  if (!block) {
    CX_LOG(kIvcimplSource, 2, "Failed to allocated %d bytes", static_cast<int>(size));
    // Takes back the entry pushed above, so a failed call leaves the count as it was.
    m_values.pop_back();
    return false;
  }
  std::memcpy(block, data, size);
  m_bDirty = true;
  return true;
}

bool CIndexValueCollectionImpl::AddValue(const _VARIANT&) {
  CX_LOG(kIvcimplSource, 2, "VARIANT type is windows specific, and not supported by the CX libraries.");
  return false;
}

bool CIndexValueCollectionImpl::AddValue(const IKorBase* object) {
  try {
    // The empty slot is pushed before copyObject runs. Once a reference has been obtained, no
    // push_back is left that could throw and lose it.
    m_values.push_back(CCollectionValue(cx::CKorPtr<IKorBase>()));
    IKorBase* copy = nullptr;
    if (!copyObject(object, copy, m_bCloneObjects)) {
      // No entry is left holding a null reference, as with the buffer form.
      m_values.pop_back();
      return false;
    }
    m_values.back().get<cx::CKorPtr<IKorBase>>().Attach(copy);
    m_bDirty = true;
    return true;
  } catch (const std::bad_alloc&) {
    CX_LOG(kIvcimplSource, 2, "std::bad_alloc caught");
    return false;
  }
}

// Reads the source through its interface, so it may be another implementation of the collection.
// The old contents are dropped before the first entry is copied, and a copy that fails part way
// ends with an empty collection, not a partial one.
bool CIndexValueCollectionImpl::Copy(const IKorBase* source) {
  if (!source) {
    CX_LOG(kIvcimplSource, 2, "Invalid input.  pInterface == NULL.");
    return false;
  }
  cx::CKorPtr<IIndexValueCollection> other;
  if (source->QueryInterface(IID_IndexValueCollection, other.out()) < 0 || !other) {
    CX_LOG(kIvcimplSource, 2, "Invalid input.  No support for IVC interface");
    return false;
  }
  // This test must come before removeAllValues, which would otherwise empty the source as well.
  if (other.get() == static_cast<const IIndexValueCollection*>(this)) return true;
  try {
    removeAllValues();
    unsigned n = other->GetCount();
    m_values.resize(n);
    for (unsigned i = 0; i < n; ++i) {
      auto type = other->GetValueType(i);
      if (type == IValueCollection::eUnknownValue) {
        CX_LOG(kIvcimplSource, 2, "eUnknownValue in collection at index %d.  Why?", static_cast<int>(i));
        removeAllValues();
        return false;
      }
      if (!copyValue(other.get(), i, type, m_values[i])) {
        CX_LOG(kIvcimplSource, 2, "copyValue failed at index %d.", static_cast<int>(i));
        removeAllValues();
        return false;
      }
    }
    return true;
  } catch (const std::bad_alloc&) {
    CX_LOG(kIvcimplSource, 2, "std::bad_alloc caught");
    removeAllValues();
    return false;
  }
}

// The parameter out is written on success alone and then carries one reference for the caller.
bool CIndexValueCollectionImpl::Clone(IKorBase*& out) const {
  try {
    auto* copy = new CIndexValueCollectionImpl(*this);
    copy->AddRef();
    out = static_cast<IIndexValueCollection*>(copy);
    return true;
  } catch (const std::bad_alloc&) {
    CX_LOG(kIvcimplSource, 2, "std::bad_alloc caught.");
  } catch (const std::exception& e) {
    CX_LOG(kIvcimplSource, 2, "Exception caught: %hs", e.what());
  }
  return false;
}

// Writes a 32-bit count, then a one-byte type tag and the value for each entry. Keys are not
// written, because the order already gives them.
void CIndexValueCollectionImpl::save(cx::Util::COutputArchive& archive) const {
  CNestingGuard guard(&m_busy);
  archive << static_cast<uint32_t>(m_values.size());
  for (const auto& value : m_values) {
    archive << static_cast<uint8_t>(value.type());
    saveValueToArchive(archive, value);
  }
}

void CIndexValueCollectionImpl::load(cx::Util::CInputArchive& archive, uint8_t version) {
  if (version != 1) throw std::runtime_error("Unknown object version");
  CNestingGuard guard(nullptr);
  removeAllValues();
  uint32_t count = 0;
  archive >> count;
  // Comes before resize, which would otherwise build as many entries as the archive claims. A
  // count of 1000 asks for 1000 bytes, one for each tag.
  archive.Require(count);  // each entry holds at least its tag
  m_values.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t tag = 0;
    archive >> tag;
    loadValueFromArchive(archive, tag, m_values[i]);
  }
  // Has to come last, since removeAllValues above set the flag.
  m_bDirty = false;
}

}  // namespace cx::Foundation
