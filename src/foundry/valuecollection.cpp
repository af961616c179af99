/*
 * Reads, writes, copies and serialises single values of a collection, whatever their type. Entries
 * are reached through findValue and replaced through updateValue; everything else works on a
 * CCollectionValue, whose type number selects the case in each switch. Those numbers are also the
 * tags of the saved form, so a new type has to be added alike to the size, copy, save and load
 * switches. Nested objects are shared or cloned on their way in and out as m_bCloneObjects says,
 * and are saved through a memory stream of their own. CNestingGuard limits how deep such nesting
 * may go on one thread.
 */
#include "src/foundry/valuecollection.h"

#include <cstring>

#include "src/foundry/instancefactory.h"
#include "src/foundry/streamimpl.h"

namespace cx::Foundation {

// ---- nesting guard ----

namespace {
// Counts the guards alive on this thread across all objects, so different collections nested in
// each other add up to one depth.
thread_local int t_depth = 0;
thread_local bool t_refused = false;
}  // namespace

// Refuses entry if the object's flag is already set, which means it was met again inside itself,
// or if kMaxDepth guards are alive. The flag may be null; then only the depth counts. The
// constness is cast away so that const methods can pass their flag. The outermost guard clears the
// mark of an earlier refusal.
CNestingGuard::CNestingGuard(const bool* busyFlag) : busy_(const_cast<bool*>(busyFlag)) {
  if (t_depth == 0) t_refused = false;
  if ((busy_ && *busy_) || t_depth >= kMaxDepth) {
    t_refused = true;
    // A constructor that throws gets no destructor call, so the throw has to come before the depth
    // is raised and the flag set. The outer guard's count and flag thus stay intact.
    busy_ = nullptr;
    throw std::runtime_error("Object nesting too deep");
  }
  ++t_depth;
  if (busy_) *busy_ = true;
}

// Runs only for a guard that was let in, so it undoes exactly one count and its own flag.
CNestingGuard::~CNestingGuard() {
  --t_depth;
  if (busy_) *busy_ = false;
}

// Stays true after the exception is caught, until the next outermost guard. This lets a caller
// that got only false from a clone learn that nesting was the cause.
bool CNestingGuard::Refused() { return t_refused; }

// ---- sizes ----

unsigned CValueCollectionBase::getValueSize(unsigned key) const {
  // Sizes are in bytes. A missing key gives 0, and so does an entry without a size of its own, so
  // 0 alone does not prove that the key is absent.
  const CCollectionValue* v = findValue(key);
  if (!v) return 0;
  switch (v->type()) {
    case 1: case 2: case 3: return 1;
    case 4: case 5: return 2;
    case 6: case 7: return 4;
    case 8: case 9: case 10: return 8;
    case 11: case 12: return 16;
    // Text sizes include the terminator: "abc" gives 4 and L"abc" gives (3 + 1) * 4 = 16, matching
    // what getValue demands of its target.
    case 13: return static_cast<unsigned>(v->get<std::string>().size() + 1);
    case 14: return static_cast<unsigned>((v->get<std::wstring>().size() + 1) * 4);
    case 15: return v->get<cx::Util::CBuffer>().GetSize();
    case 17: {
      // For an object the size is that of its saved form. A null reference, or an object that
      // cannot be serialised, gives 0.
      const cx::CKorPtr<IKorBase>& object = v->get<cx::CKorPtr<IKorBase>>();
      if (!object) return 0;
      cx::CKorPtr<ISerialize> serialize;
      if (object->QueryInterface(IID_Serialize, serialize.out()) < 0 || !serialize) return 0;
      uint64_t size = 0;
      if (!serialize->GetSerializedSize(&size)) {
        CX_LOG(m_source, 2, "spSerialize->GetSize() failed.");
        return 0;
      }
      return static_cast<unsigned>(size);
    }
    default: return 0;
  }
}

// ---- strings and buffers ----

namespace {
// Copies the text with its terminator or nothing at all. Both size and needed are in bytes, for
// wide text too: L"abc" into 12 bytes returns false with needed at 16. A caller can tell a target
// that is too small from the other failures, because those leave needed at 0.
template <class CharT>
bool GetText(const CValueCollectionBase& self, const char* source, const CCollectionValue* v, CharT* text,
             unsigned size, unsigned& needed) {
  using Str = std::basic_string<CharT>;
  needed = 0;
  if (!text || size == 0) {
    CX_LOG(source, 2, "szAString == NULL");
    return false;
  }
  (void)self;
  if (!v) return false;
  if (v->type() != ValueTag<Str>::value) {
    CX_LOG(source, 2, "Incorrect type.");
    return false;
  }
  const Str& s = v->get<Str>();
  needed = static_cast<unsigned>((s.size() + 1) * sizeof(CharT));
  if (size < needed) return false;
  std::memcpy(text, s.c_str(), (s.size() + 1) * sizeof(CharT));
  return true;
}
}  // namespace

bool CValueCollectionBase::getValue(unsigned key, char* text, unsigned size, unsigned& needed) const {
  // A null or zero-sized target skips the lookup, as GetText refuses it before looking at the
  // value.
  const CCollectionValue* v = (text && size) ? findValue(key) : nullptr;
  return GetText<char>(*this, m_source, v, text, size, needed);
}

bool CValueCollectionBase::getValue(unsigned key, wchar_t* text, unsigned size, unsigned& needed) const {
  const CCollectionValue* v = (text && size) ? findValue(key) : nullptr;
  return GetText<wchar_t>(*this, m_source, v, text, size, needed);
}

bool CValueCollectionBase::getValue(unsigned key, void* data, unsigned size, unsigned& needed) const {
  needed = 0;
  // The target needs at least one byte even if the stored buffer is empty; that read then succeeds
  // with needed at 0 and copies nothing.
  if (!data || size == 0) {
    CX_LOG(m_source, 2, "szAString == NULL");
    return false;
  }
  const CCollectionValue* v = findValue(key);
  if (!v) return false;
  if (v->type() != IValueCollection::eBufferValue) {
    CX_LOG(m_source, 2, "Incorrect type.");
    return false;
  }
  const cx::Util::CBuffer& b = v->get<cx::Util::CBuffer>();
  needed = b.GetSize();
  if (size < needed) return false;
  if (needed) std::memcpy(data, b.GetBuffer(), needed);
  return true;
}

bool CValueCollectionBase::setValue(unsigned key, const char* text) {
  try {
    // Null text is stored as an empty string. The copy is made inside the try block so that
    // running out of memory comes back as false.
    std::string value(text ? text : "");
    return setValue<std::string>(key, value);
  } catch (const std::bad_alloc&) {
    CX_LOG(m_source, 2, "std::bad_alloc caught");
    return false;
  }
}

bool CValueCollectionBase::setValue(unsigned key, const wchar_t* text) {
  try {
    std::wstring value(text ? text : L"");
    return setValue<std::wstring>(key, value);
  } catch (const std::bad_alloc&) {
    CX_LOG(m_source, 2, "std::bad_alloc caught");
    return false;
  }
}

bool CValueCollectionBase::setValue(unsigned key, const void* data, unsigned size) {
  // Pointer and size have to agree: null with a size is refused, and so is a pointer with size 0.
  if ((!data && size != 0) || (data && size == 0)) {
    CX_LOG(m_source, 2, "pMemory == NULL && nSize > 0\n");
    return false;
  }
  try {
    cx::Util::CBuffer buffer;
    uint8_t* block = buffer.Alloc(size);
    if (!block) return false;
    std::memcpy(block, data, size);
    return setValue<cx::Util::CBuffer>(key, buffer);
  } catch (const std::bad_alloc&) {
    CX_LOG(m_source, 2, "std::bad_alloc caught");
    return false;
  }
}

// ---- objects ----

bool CValueCollectionBase::copyObject(const IKorBase* source, IKorBase*& target, bool clone) const {
  if (!source) {
    CX_LOG(m_source, 2, "pSource == NULL");
    return false;
  }
  // The target is both input and output: a reference the caller still has in it is released here,
  // so it must be null or a valid counted pointer, never uninitialised.
  if (target) {
    target->Release();
    target = nullptr;
  }
  // Without cloning, caller and collection share one object and the count goes up by one. With
  // cloning, the caller gets a separate object. In both cases a successful call leaves one
  // reference for the caller to release.
  if (!clone) {
    source->AddRef();
    target = const_cast<IKorBase*>(source);
    return true;
  }
  cx::CKorPtr<IClone> cloner;
  if (source->QueryInterface(IID_Clone, cloner.out()) < 0 || !cloner) {
    CX_LOG(m_source, 2, "pClone == NULL");
    return false;
  }
  if (!cloner->Clone(target)) {
    CX_LOG(m_source, 2, "pClone->Clone() == false");
    return false;
  }
  return true;
}

bool CValueCollectionBase::getValue(unsigned key, IKorBase*& object) const {
  // The old reference is dropped before the lookup, so a missing key or a value of another type
  // leaves object null.
  if (object) {
    object->Release();
    object = nullptr;
  }
  const CCollectionValue* v = findValue(key);
  if (!v) return false;
  if (v->type() != IValueCollection::eInterfaceValue) {
    CX_LOG(m_source, 2, "Value at key %d is not a KorCXInterface object.", static_cast<int>(key));
    return false;
  }
  // A stored null reference makes copyObject return false, so the caller sees a failed read
  // although the key exists.
  return copyObject(v->get<cx::CKorPtr<IKorBase>>().get(), object, m_bCloneObjects);
}

// If the object cannot be copied, an existing entry stays as it was and the call returns false.
// Under a new key the entry is made all the same: storing a null object there leaves an entry with
// a null reference and returns true.
bool CValueCollectionBase::setValue(unsigned key, const IKorBase* object) {
  try {
    IKorBase* raw = nullptr;
    bool ok = copyObject(object, raw, m_bCloneObjects);
    cx::CKorPtr<IKorBase> ref;
    // Takes over the reference before anything below can throw, so it is released on each way out.
    ref.Attach(raw);
    if (!ok && findValue(key)) return false;
    updateValue(key, CCollectionValue(ref));
    return true;
  } catch (const std::bad_alloc&) {
    CX_LOG(m_source, 2, "std::bad_alloc caught");
  } catch (const std::runtime_error& e) {
    CX_LOG(m_source, 2, "Runtime error caught %s", e.what());
  }
  return false;
}

// ---- copying between collections ----

namespace {
template <class T>
bool CopyTyped(IValueCollection* source, unsigned key, CCollectionValue& target) {
  // The target takes on type T before the read, so after a failure it holds a value of that type.
  // Only the returned bool tells whether the value counts.
  T& value = target.reset<T>();
  return source->GetValue(key, value);
}
}  // namespace

bool CValueCollectionBase::copyValue(const IValueCollection* constSource, unsigned key, ValueType type,
                                     CCollectionValue& target) {
  // Reads through the public interface, so the source may be any implementation of it. The
  // constness has to go because its getters are not const.
  auto* source = const_cast<IValueCollection*>(constSource);
  switch (type) {
    case 1: return CopyTyped<bool>(source, key, target);
    case 2: return CopyTyped<signed char>(source, key, target);
    case 3: return CopyTyped<unsigned char>(source, key, target);
    case 4: return CopyTyped<short>(source, key, target);
    case 5: return CopyTyped<unsigned short>(source, key, target);
    case 6: return CopyTyped<int>(source, key, target);
    case 7: return CopyTyped<unsigned int>(source, key, target);
    case 8: return CopyTyped<long long>(source, key, target);
    case 9: return CopyTyped<unsigned long long>(source, key, target);
    case 10: return CopyTyped<double>(source, key, target);
    case 11: return CopyTyped<_KORCXGUID>(source, key, target);
    case 12: return CopyTyped<_SYSTEMTIME>(source, key, target);
    case 13: {
      unsigned n = source->GetValueSize(key);
      std::string& s = target.reset<std::string>();
      if (n == 0) return false;
      // The size includes the terminator: for "abc" the string grows to 4, receives all 4 bytes
      // and is cut back to 3. A size of 0 means there is no text to read.
      s.resize(n);
      if (!source->GetValue(key, s.data(), n)) return false;
      s.resize(n - 1);
      return true;
    }
    case 14: {
      unsigned n = source->GetValueSize(key);
      std::wstring& s = target.reset<std::wstring>();
      if (n < 4) return false;
      // Here the size is in bytes: L"abc" reports 16, so 4 characters are read and the last, the
      // terminator, is cut off.
      s.resize(n / 4);
      if (!source->GetValue(key, s.data(), n)) return false;
      s.resize(n / 4 - 1);
      return true;
    }
    case 15: {
      unsigned n = source->GetValueSize(key);
      cx::Util::CBuffer& b = target.reset<cx::Util::CBuffer>();
      // A failed allocation leaves as an exception and not as false, so callers must be ready for
      // std::bad_alloc.
      if (!b.Alloc(n)) throw std::bad_alloc();
      return source->GetValue(key, static_cast<void*>(b.GetBuffer()), n);
    }
    case 16:
      CX_LOG(m_source, 2, "eVariantValue not supported.");
      return false;
    case 17: {
      // Two references are in play: the one from GetValue, which the holder releases, and the one
      // copyObject makes for the target. The target is reset only after the read, so a failed read
      // leaves it alone.
      IKorBase* read = nullptr;
      if (!source->GetValue(key, read)) return false;
      cx::CKorPtr<IKorBase> holder;
      holder.Attach(read);
      cx::CKorPtr<IKorBase>& stored = target.reset<cx::CKorPtr<IKorBase>>();
      IKorBase* copy = nullptr;
      bool ok = copyObject(read, copy, m_bCloneObjects);
      stored.Attach(copy);
      return ok;
    }
    default: return false;
  }
}

// Copies one entry for a clone of the whole collection. Unlike copyValue it clones objects
// whatever m_bCloneObjects says. An object that offers no cloning becomes an entry of object type
// with a null reference, and type 16 becomes an empty value.
CCollectionValue CValueCollectionBase::copyEntry(const CCollectionValue& value) const {
  CCollectionValue copy;
  switch (value.type()) {
    case 0: return copy;
    case 1: return CCollectionValue(value.get<bool>());
    case 2: return CCollectionValue(value.get<signed char>());
    case 3: return CCollectionValue(value.get<unsigned char>());
    case 4: return CCollectionValue(value.get<short>());
    case 5: return CCollectionValue(value.get<unsigned short>());
    case 6: return CCollectionValue(value.get<int>());
    case 7: return CCollectionValue(value.get<unsigned int>());
    case 8: return CCollectionValue(value.get<long long>());
    case 9: return CCollectionValue(value.get<unsigned long long>());
    case 10: return CCollectionValue(value.get<double>());
    case 11: return CCollectionValue(value.get<_KORCXGUID>());
    case 12: return CCollectionValue(value.get<_SYSTEMTIME>());
    case 13: return CCollectionValue(value.get<std::string>());
    case 14: return CCollectionValue(value.get<std::wstring>());
    case 15: return CCollectionValue(value.get<cx::Util::CBuffer>());
    case 17: {
      // This is a reference into copy, so attaching the clone to it fills the value that is
      // returned.
      cx::CKorPtr<IKorBase>& stored = copy.reset<cx::CKorPtr<IKorBase>>();
      const cx::CKorPtr<IKorBase>& source = value.get<cx::CKorPtr<IKorBase>>();
      if (!source) return copy;
      cx::CKorPtr<IClone> cloner;
      if (source->QueryInterface(IID_Clone, cloner.out()) < 0 || !cloner) return copy;
      IKorBase* cloned = nullptr;
      if (cloner->Clone(cloned)) {
        stored.Attach(cloned);
      } else if (CNestingGuard::Refused()) {
        // A collection met again inside itself: the whole clone fails.
        throw std::runtime_error("Object nesting too deep");
      }
      return copy;
    }
    default: return copy;
  }
}

// ---- saved form of one value ----

void CValueCollectionBase::saveValueToArchive(cx::Util::COutputArchive& a, const CCollectionValue& v) const {
  // Writes the bare value without its type, so the caller must store the type number and pass it
  // back as tag when loading. Types 0 and 16 write nothing, and loading reads nothing for them,
  // which keeps the two sides in step.
  switch (v.type()) {
    case 0: case 16: break;
    case 1: a << v.get<bool>(); break;
    case 2: a << static_cast<int8_t>(v.get<signed char>()); break;
    // The casts fix the width in the archive; ReadTyped must be given the same width as Wire for
    // each tag.
    case 3: a << static_cast<uint8_t>(v.get<unsigned char>()); break;
    case 4: a << static_cast<int16_t>(v.get<short>()); break;
    case 5: a << static_cast<uint16_t>(v.get<unsigned short>()); break;
    case 6: a << static_cast<int32_t>(v.get<int>()); break;
    case 7: a << static_cast<uint32_t>(v.get<unsigned int>()); break;
    case 8: a << v.get<long long>(); break;
    case 9: a << v.get<unsigned long long>(); break;
    case 10: a << v.get<double>(); break;
    case 11: a << v.get<_KORCXGUID>(); break;
    case 12: a << v.get<_SYSTEMTIME>(); break;
    case 13: a << v.get<std::string>(); break;
    case 14: a << v.get<std::wstring>(); break;
    case 15:
      // This is the version byte that loading reads first and hands to the buffer's load.
      a << static_cast<uint8_t>(1);
      v.get<cx::Util::CBuffer>().save(a);
      break;
    case 17: saveObjectToArchive(a, v.get<cx::CKorPtr<IKorBase>>()); break;
    default: break;
  }
}

namespace {
// Wire is the type as it stands in the archive, T the type kept in the entry. The value is built
// in a fresh object and assigned last, so an archive that throws on the read leaves the entry
// unchanged.
template <class T, class Wire = T>
void ReadTyped(cx::Util::CInputArchive& a, CCollectionValue& entry) {
  CCollectionValue fresh;
  Wire wire{};
  a >> wire;
  fresh.reset<T>() = static_cast<T>(wire);
  entry = fresh;
}
}  // namespace

void CValueCollectionBase::loadValueFromArchive(cx::Util::CInputArchive& a, uint8_t tag,
                                                CCollectionValue& entry) const {
  switch (tag) {
    case 0: case 16: return;
    case 1: return ReadTyped<bool>(a, entry);
    case 2: return ReadTyped<signed char, int8_t>(a, entry);
    case 3: return ReadTyped<unsigned char, uint8_t>(a, entry);
    case 4: return ReadTyped<short, int16_t>(a, entry);
    case 5: return ReadTyped<unsigned short, uint16_t>(a, entry);
    case 6: return ReadTyped<int, int32_t>(a, entry);
    case 7: return ReadTyped<unsigned int, uint32_t>(a, entry);
    case 8: return ReadTyped<long long>(a, entry);
    case 9: return ReadTyped<unsigned long long>(a, entry);
    case 10: return ReadTyped<double>(a, entry);
    case 11: return ReadTyped<_KORCXGUID>(a, entry);
    case 12: return ReadTyped<_SYSTEMTIME>(a, entry);
    case 13: return ReadTyped<std::string>(a, entry);
    case 14: return ReadTyped<std::wstring>(a, entry);
    case 15: {
      CCollectionValue fresh;
      uint8_t version = 0;
      a >> version;
      fresh.reset<cx::Util::CBuffer>().load(a, version);
      entry = fresh;
      return;
    }
    case 17: {
      CCollectionValue fresh;
      loadObjectFromArchive(a, fresh.reset<cx::CKorPtr<IKorBase>>());
      entry = fresh;
      return;
    }
    default:
      // The length of an unknown value cannot be known, so it cannot be skipped; the exception
      // ends the whole load.
      CX_LOG(m_source, 2, "Unknown value collection type: %d.", static_cast<int>(tag));
      throw std::runtime_error("Unknown type");
  }
}

// Writes the class id, a version byte and then the object's own saved data as a buffer. A null
// object throws, so a collection with a null reference in it cannot be saved. The id goes out
// before the later steps can fail, so after an exception the archive holds a partial entry.
void CValueCollectionBase::saveObjectToArchive(cx::Util::COutputArchive& a, const cx::CKorPtr<IKorBase>& object) {
  cx::CKorPtr<ISerialize> serialize;
  if (!object || object->QueryInterface(IID_Serialize, serialize.out()) < 0 || !serialize)
    throw std::runtime_error("No serialization support for this object ");
  _KORCXGUID id{};
  serialize->GetClassID(&id);
  a << id;
  uint64_t size = 0;
  if (!serialize->GetSerializedSize(&size)) throw std::runtime_error("Failed o get object size.");
  // The stream lives on the stack, so the object may use it only during Save and must not keep a
  // reference.
  CStackObject<CMemoryStreamImpl> stream;
  if (!stream.GetBuffer().Alloc(static_cast<uint32_t>(size)))
    throw std::runtime_error("Could not allocate stream buffer. ");
  if (!serialize->Save(&stream)) throw std::runtime_error("Failed to save stream");
  a << static_cast<uint8_t>(1);
  stream.GetBuffer().save(a);
}

// Reads in the order in which saveObjectToArchive writes. The class id picks the class through the
// instance factory, which must therefore be set up before any collection with nested objects is
// loaded.
void CValueCollectionBase::loadObjectFromArchive(cx::Util::CInputArchive& a, cx::CKorPtr<IKorBase>& object) {
  _KORCXGUID id{};
  a >> id;
  IInstanceFactory* registry = CInstanceFactoryImpl::m_pInstanceFactory;
  cx::CKorPtr<IKorBase> created;
  if (!registry || registry->CreateInstance(id, IID_KorBase, created.out()) < 0 || !created)
    throw std::runtime_error("Unknown object type.");
  cx::CKorPtr<ISerialize> serialize;
  if (created->QueryInterface(IID_Serialize, serialize.out()) < 0 || !serialize)
    throw std::runtime_error("No serialization support for this object ");
  uint8_t version = 0;
  a >> version;
  CStackObject<CMemoryStreamImpl> stream;
  stream.GetBuffer().load(a, version);
  if (!serialize->Load(&stream)) throw std::runtime_error(" Failed to load object from stream");
  // Assigned only once Load has succeeded. On any exception before that, created releases the
  // half-loaded object and the caller's reference keeps its value.
  object = created;
}

}  // namespace cx::Foundation
