/*
 * Keeps named lists of typed values behind small handles that share a counted implementation. A
 * value enters through an AttributeValue constructor, which hands type and ownership mode to
 * Create and on to Bind; the two GetValue forms read it back and convert between number and text
 * on demand. Collection calls that take a key reach their entry through Find. An empty key or
 * value handle reports or throws an uninitialized status, while a collection handle makes its
 * implementation at first use. Some reads also write cached members, so threads sharing an
 * implementation must be serialized by the caller.
 */
#include "decomposer/foundation/attributes.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace foundation {
namespace {

// Indexed by AttributeStatusCode, so the order here must follow that enum and the size must stay
// kCodeNameCount.
const char* const kAttributeCodeNames[AttributeStatus::kCodeNameCount] = {
    "ATTRIBUTE_STATUS_KEY_NOT_FOUND",
    "ATTRIBUTE_STATUS_VALUE_NOT_FOUND",
    "ATTRIBUTE_STATUS_COLLECTION_NAME_NOT_FOUND",
};

// Needs a non-null text. The copy includes the terminating zero, is null when memory runs out, and
// must be freed with delete[].
char* CopyText(const char* text) {
  size_t n = strlen(text) + 1;
  char* copy = new (std::nothrow) char[n];
  if (copy) memcpy(copy, text, n);
  return copy;
}

// 0 means "not a scalar"; Bind relies on that to tell inline numbers from the other types.
uint32_t ScalarWidth(int32_t type) {
  switch (type) {
    case ATTRIBUTE_TYPE_UINT8: return 1;
    case ATTRIBUTE_TYPE_UINT16: return 2;
    case ATTRIBUTE_TYPE_UINT32: return 4;
    case ATTRIBUTE_TYPE_INT64: return 8;
    default: return 0;
  }
}

}  // namespace

// --- Attribute status ----------------------------------------------------------

const char* const* AttributeStatus::CodeNames() { return kAttributeCodeNames; }

// The new status object receives `status` in its constructor, so only its existence is tested
// here. When the allocation gives null or the constructor throws, a system out-of-memory status is
// added in place of the attribute one.
Status& AddAttributeStatus(int32_t code, Status& status, const char* location) {
  try {
    GenericIStatus* e =
        new (std::nothrow) GenericIStatus(STATUS_ERROR, code, AttributeStatus::GetTypeName(), location,
                                          kAttributeCodeNames, AttributeStatus::kCodeNameCount, status);
    if (e) return status;
  } catch (...) {
  }
  return AddSystemStatus(SYSTEM_STATUS_OUT_OF_MEMORY, status, "F_ID1");
}

Status MakeAttributeStatus(int32_t code, const char* location) {
  Status s;
  return AddAttributeStatus(code, s, location);
}

// --- Keys ------------------------------------------------------------------------

AttributeKeyImpl::~AttributeKeyImpl() {
  // Adopted and copied names both come from new[]; a referenced one stays the caller's.
  if (mode_ == ATTRIBUTE_ADOPTED || mode_ == ATTRIBUTE_COPIED) delete[] name_;
}

// In copied mode the whole text up to its zero is duplicated, whatever `length` says; `length` is
// only stored for the comparisons. A null name is accepted and gives a key that is not empty, yet
// has no name.
AttributeKey::AttributeKey(const char* name, uint32_t length, int32_t mode) {
  char* stored = const_cast<char*>(name);
  if (mode == ATTRIBUTE_COPIED && name) {
    stored = CopyText(name);
    if (!stored) return;  // code 0 at "F_ID2": the key stays empty
  }
  impl_ = new (std::nothrow) AttributeKeyImpl(stored, length, mode);
  if (!impl_) {
    // Only the copy made above is freed: in the other modes `stored` is still the caller's
    // pointer.
    if (mode == ATTRIBUTE_COPIED) delete[] stored;
    return;
  }
  impl_->AddRef();
}

AttributeKey::AttributeKey(const AttributeKey& other) : impl_(other.impl_) {
  if (impl_) impl_->AddRef();
}

AttributeKey& AttributeKey::operator=(const AttributeKey& other) {
  if (impl_ == other.impl_) return *this;
  // The new implementation is held before the old one is released, so a release that destroys the
  // old one cannot take the new one with it. The test above already covers self-assignment.
  if (other.impl_) other.impl_->AddRef();
  if (impl_) impl_->Release();
  impl_ = other.impl_;
  return *this;
}

AttributeKey::~AttributeKey() {
  if (impl_) impl_->Release();
}

// The pointer given out is the key's own storage, not a copy: it lasts no longer than the shared
// implementation or, for a referenced name, the caller's memory.
Status AttributeKey::GetName(const char*& name, uint32_t& length) const {
  if (!impl_) return MakeStatus(SYSTEM_STATUS_UNINITIALIZED, "F_ID4");
  name = impl_->name_;
  length = impl_->length_;
  return Status();
}

// The left key must not be empty, or a Status is thrown; an empty right key just compares unequal.
// Names are case-sensitive and the lengths must agree first: "ab" given with length 2 differs from
// "ab" given with length 3, although the text is the same.
bool AttributeKey::operator==(const AttributeKey& other) const {
  if (!impl_) throw MakeStatus(SYSTEM_STATUS_UNINITIALIZED, "F_ID3");
  if (!other.impl_) return false;
  if (!impl_->name_ || !other.impl_->name_) return false;
  if (impl_->length_ != other.impl_->length_) return false;
  return strncmp(impl_->name_, other.impl_->name_, impl_->length_) == 0;
}

bool AttributeKey::operator<(const AttributeKey& other) const {
  if (!impl_) throw MakeStatus(SYSTEM_STATUS_UNINITIALIZED, "F_ID3");
  if (!other.impl_) return false;
  if (!impl_->name_ || !other.impl_->name_) return false;
  // Only the shared length is compared, and a tie goes to the shorter key: "ab" with length 2
  // against "abc" with length 3 compares two characters, finds them equal, and 2 < 3 puts "ab"
  // first.
  uint32_t common = impl_->length_ < other.impl_->length_ ? impl_->length_ : other.impl_->length_;
  int c = strncmp(impl_->name_, other.impl_->name_, common);
  if (c != 0) return c < 0;
  return impl_->length_ < other.impl_->length_;
}

// --- Values ----------------------------------------------------------------------

bool AttributeValueImplementor::Equals(IAttributeValue& other) {
  const char* mine = nullptr;
  const char* theirs = nullptr;
  Status a = GetValue(mine);
  if (!a.IsOK()) throw a;
  Status b = other.GetValue(theirs);
  if (!b.IsOK()) throw b;
  if (!mine || !theirs) throw b;
  return strcasecmp(mine, theirs) == 0;
}

GeneralAttributeValueImpl::~GeneralAttributeValueImpl() {
  delete text_;
  // An object is released whatever the mode, to match the reference Bind took.
  if (type_ == ATTRIBUTE_TYPE_OBJECT) {
    if (data_) static_cast<ReferenceCounted*>(data_)->Release();
    return;
  }
  if (!data_) return;
  // Each adopted value must be freed as the type it was allocated with. A copied scalar needs no
  // freeing because data_ then points at inline_, inside this object; an opaque pointer is not
  // freed in any mode.
  if (mode_ == ATTRIBUTE_ADOPTED) {
    switch (type_) {
      case ATTRIBUTE_TYPE_UINT8: *static_cast<uint8_t*>(data_) = 0xFF; delete static_cast<uint8_t*>(data_); break;
      case ATTRIBUTE_TYPE_UINT16: *static_cast<uint16_t*>(data_) = 0xFFFF; delete static_cast<uint16_t*>(data_); break;
      case ATTRIBUTE_TYPE_UINT32: *static_cast<uint32_t*>(data_) = 0xFFFFFFFFu; delete static_cast<uint32_t*>(data_); break;
      case ATTRIBUTE_TYPE_INT64: *static_cast<uint64_t*>(data_) = ~0ull; delete static_cast<uint64_t*>(data_); break;
      case ATTRIBUTE_TYPE_TEXT: static_cast<char*>(data_)[0] = 0; delete[] static_cast<char*>(data_); break;
      default: break;
    }
  } else if (mode_ == ATTRIBUTE_COPIED && type_ == ATTRIBUTE_TYPE_TEXT) {
    static_cast<char*>(data_)[0] = 0;
    delete[] static_cast<char*>(data_);
  }
}

// Decides where data_ points: at the caller's memory (referenced or adopted), at inline_ (copied
// scalar) or at a new text. On a failure data_ stays null, which the readers and the destructor
// test for. A copied opaque value succeeds but also leaves data_ null.
Status GeneralAttributeValueImpl::Bind(const void* data) {
  // Objects come before the mode checks because they are shared by reference count and not copied.
  if (type_ == ATTRIBUTE_TYPE_OBJECT) {
    data_ = const_cast<void*>(data);
    if (data_) static_cast<ReferenceCounted*>(data_)->AddRef();
    return Status();
  }
  if (mode_ == ATTRIBUTE_REFERENCED || mode_ == ATTRIBUTE_ADOPTED) {
    data_ = const_cast<void*>(data);
    return Status();
  }
  if (mode_ != ATTRIBUTE_COPIED) return MakeStatus(SYSTEM_STATUS_INVALID_PARAMETER, "F_ID7");
  if (type_ > ATTRIBUTE_TYPE_OPAQUE) return MakeStatus(SYSTEM_STATUS_INVALID_PARAMETER, "F_ID6");
  if (uint32_t width = ScalarWidth(type_)) {
    memcpy(&inline_, data, width);
    data_ = &inline_;
  } else if (type_ == ATTRIBUTE_TYPE_TEXT) {
    data_ = CopyText(static_cast<const char*>(data));
    if (!data_) return MakeStatus(SYSTEM_STATUS_OUT_OF_MEMORY, "F_ID5");
  }
  return Status();
}

// Callers must have checked that data_ is set and the type is an integer one; the default branch
// reads 8 bytes. The narrower types are widened with zeros, so a UINT8 of 0xFF gives 255.
Status GeneralAttributeValueImpl::ReadNumber(uint64_t& number) const {
  switch (type_) {
    case ATTRIBUTE_TYPE_UINT8: number = *static_cast<const uint8_t*>(data_); break;
    case ATTRIBUTE_TYPE_UINT16: { uint16_t v; memcpy(&v, data_, 2); number = v; break; }
    case ATTRIBUTE_TYPE_UINT32: { uint32_t v; memcpy(&v, data_, 4); number = v; break; }
    default: memcpy(&number, data_, 8); break;
  }
  return Status();
}

// The text returned belongs to this object or to the memory it refers to. For a number it is the
// cached string, which a later call may overwrite once the number has changed.
Status GeneralAttributeValueImpl::GetValue(const char*& text) {
  switch (type_) {
    case ATTRIBUTE_TYPE_TEXT:
      text = static_cast<const char*>(data_);
      if (!data_) return MakeStatus(SYSTEM_STATUS_UNINITIALIZED, "F_ID8");
      return Status();
    case ATTRIBUTE_TYPE_UINT8:
    case ATTRIBUTE_TYPE_UINT16:
    case ATTRIBUTE_TYPE_UINT32:
    case ATTRIBUTE_TYPE_INT64: {
      if (!data_) return MakeStatus(SYSTEM_STATUS_UNINITIALIZED, "F_ID8");
      uint64_t number = 0;
      ReadNumber(number);
      // A referenced number can change in the caller's memory between calls, so the cached text is
      // reused only while the number it was made from still matches. The test of text_ matters for
      // a first value of 0, since textNumber_ starts at 0 as well.
      if (text_ && number == textNumber_) {
        text = text_->c_str();
        return Status();
      }
      try {
        if (!text_) text_ = new std::string();
        char buffer[24];
        // The number is printed as signed: all 64 bits set gives "-1". The longest result,
        // "-9223372036854775808", takes 20 characters and a zero, within the 24 bytes.
        snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(number));
        text_->assign(buffer);
      } catch (const std::exception&) {
        return MakeStatus(SYSTEM_STATUS_OUT_OF_MEMORY, "F_ID12");
      }
      textNumber_ = number;
      text = text_->c_str();
      return Status();
    }
    case ATTRIBUTE_TYPE_OBJECT: return MakeStatus(SYSTEM_STATUS_INVALID_CONVERSION, "F_ID9");
    case ATTRIBUTE_TYPE_OPAQUE: return MakeStatus(SYSTEM_STATUS_INVALID_CONVERSION, "F_ID10");
    default: return MakeStatus(SYSTEM_STATUS_INVALID_CONVERSION, "F_ID11");
  }
}

// Integers are returned at their full width, but a text is read as a 32-bit number. The text
// "4294967296" therefore gives 4294967295, while an INT64 holding 4294967296 gives it unchanged.
Status GeneralAttributeValueImpl::GetValue(uint64_t& number) {
  switch (type_) {
    case ATTRIBUTE_TYPE_UINT8:
    case ATTRIBUTE_TYPE_UINT16:
    case ATTRIBUTE_TYPE_UINT32:
    case ATTRIBUTE_TYPE_INT64:
      if (!data_) return MakeStatus(SYSTEM_STATUS_UNINITIALIZED, "F_ID13");
      return ReadNumber(number);
    case ATTRIBUTE_TYPE_TEXT: {
      const char* text = static_cast<const char*>(data_);
      if (!text || !*text) return MakeStatus(SYSTEM_STATUS_UNINITIALIZED, "F_ID13");
      // strtoul's conventions for a 32-bit number: white space and a sign
      // accepted, a magnitude past 32 bits gives all 32 bits set, and the
      // upper half of the result is 0.
      char* end = nullptr;
      // strtoull sets errno on overflow but does not clear it on success, so an earlier ERANGE
      // would otherwise be taken for this call's.
      errno = 0;
      unsigned long long parsed = strtoull(text, &end, 10);
      const char* p = text;
      while (isspace(static_cast<unsigned char>(*p))) ++p;
      // strtoull returns a negative input wrapped to 64 bits, so the sign has to be read from the
      // text itself. For "-5" the magnitude is undone to 5 and then negated in 32 bits, giving
      // 4294967291.
      bool negative = *p == '-';
      unsigned long long magnitude = negative ? 0ull - parsed : parsed;
      uint32_t value = 0xFFFFFFFFu;
      if (errno != ERANGE && magnitude <= 0xFFFFFFFFull)
        value = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(magnitude)) : static_cast<uint32_t>(magnitude);
      // Stored before the check for trailing characters: "12ab" sets 12 and still returns an
      // invalid conversion. Text without digits, such as "abc", gives 0 and the same status.
      number = value;
      if (end && *end) return MakeStatus(SYSTEM_STATUS_INVALID_CONVERSION, "F_ID13");
      return Status();
    }
    case ATTRIBUTE_TYPE_OBJECT: return MakeStatus(SYSTEM_STATUS_INVALID_CONVERSION, "F_ID14");
    case ATTRIBUTE_TYPE_OPAQUE: return MakeStatus(SYSTEM_STATUS_INVALID_CONVERSION, "F_ID15");
    default: return MakeStatus(SYSTEM_STATUS_INVALID_CONVERSION, "F_ID11");
  }
}

Status GeneralAttributeValueImpl::GetStorage(const void*& storage) {
  storage = &inline_;
  return Status();
}

Status GeneralAttributeValueImpl::GetType(int32_t& type) {
  type = type_;
  return Status();
}

// The status of Bind is dropped, since constructors have none to return. After a failed Bind the
// handle is not empty, but reading its text or number reports an uninitialized value.
void AttributeValue::Create(int32_t type, int32_t mode, const void* data) {
  GeneralAttributeValueImpl* impl = new (std::nothrow) GeneralAttributeValueImpl(type, mode);
  if (!impl) return;  // code 0 at "F_ID16": the handle stays empty
  impl->AddRef();
  impl_ = impl;
  (void)impl->Bind(data);
}

AttributeValue::AttributeValue(const uint8_t& value, int32_t mode) { Create(ATTRIBUTE_TYPE_UINT8, mode, &value); }
AttributeValue::AttributeValue(const uint16_t& value, int32_t mode) { Create(ATTRIBUTE_TYPE_UINT16, mode, &value); }
AttributeValue::AttributeValue(const uint32_t& value, int32_t mode) { Create(ATTRIBUTE_TYPE_UINT32, mode, &value); }
AttributeValue::AttributeValue(const uint64_t& value, int32_t mode) { Create(ATTRIBUTE_TYPE_INT64, mode, &value); }

AttributeValue::AttributeValue(const char* text, int32_t mode) {
  if (!text) throw MakeStatus(SYSTEM_STATUS_INVALID_PARAMETER, "F_ID18");
  Create(ATTRIBUTE_TYPE_TEXT, mode, text);
}

// The parameter type matters: Bind casts the void pointer back to ReferenceCounted*, so the
// pointer must already have that type before it loses it in Create. The value takes its own
// reference; the caller keeps its own.
AttributeValue::AttributeValue(ReferenceCounted* object, int32_t /*mode*/) {
  if (!object) throw MakeStatus(SYSTEM_STATUS_INVALID_PARAMETER, "F_ID19");
  Create(ATTRIBUTE_TYPE_OBJECT, ATTRIBUTE_REFERENCED, object);
}

AttributeValue::AttributeValue(const AttributeValue& other) : IAttributeValue(), impl_(other.impl_) {
  if (impl_) impl_->AddRef();
}

AttributeValue& AttributeValue::operator=(const AttributeValue& other) {
  if (impl_ == other.impl_) return *this;
  if (other.impl_) other.impl_->AddRef();
  if (impl_) impl_->Release();
  impl_ = other.impl_;
  return *this;
}

AttributeValue::~AttributeValue() {
  if (impl_) impl_->Release();
}

Status AttributeValue::GetValue(const char*& text) {
  return impl_ ? impl_->GetValue(text) : MakeStatus(SYSTEM_STATUS_UNINITIALIZED, "F_ID20");
}
Status AttributeValue::GetValue(uint64_t& number) {
  return impl_ ? impl_->GetValue(number) : MakeStatus(SYSTEM_STATUS_UNINITIALIZED, "F_ID20");
}
Status AttributeValue::GetStorage(const void*& storage) {
  return impl_ ? impl_->GetStorage(storage) : MakeStatus(SYSTEM_STATUS_UNINITIALIZED, "F_ID20");
}
Status AttributeValue::GetType(int32_t& type) {
  return impl_ ? impl_->GetType(type) : MakeStatus(SYSTEM_STATUS_UNINITIALIZED, "F_ID20");
}

// The pointer is lent without an added reference, so it is good only while some handle keeps the
// implementation alive.
Status AttributeValue::GetImplementor(AttributeValueImplementor*& implementor) const {
  implementor = impl_;
  return impl_ ? Status() : MakeStatus(SYSTEM_STATUS_UNINITIALIZED, "F_ID21");
}

bool AttributeValue::operator==(const AttributeValue& other) const {
  if (!impl_ || !other.impl_) throw MakeStatus(SYSTEM_STATUS_UNINITIALIZED, "F_ID17");
  // Handles on one implementation are equal without making any text. Two handles sharing an object
  // value thus compare equal, where separate values of that type would throw from Equals.
  if (impl_ == other.impl_) return true;
  return impl_->Equals(*other.impl_);
}

// --- Collections -----------------------------------------------------------------

GeneralAttributeCollectionImpl::GeneralAttributeCollectionImpl(const char* name) {
  // A collection without a name is allowed; GetName then returns null and a name-not-found status.
  if (name) {
    name_ = CopyText(name);
    if (!name_) throw MakeStatus(SYSTEM_STATUS_OUT_OF_MEMORY, "F_ID25");
  }
}

GeneralAttributeCollectionImpl::~GeneralAttributeCollectionImpl() {
  for (Entry* e : entries_) delete e;
  delete[] name_;
}

// Gives the entry, which the collection keeps owning, or null for an empty or unknown key. `index`
// is written only on a match.
GeneralAttributeCollectionImpl::Entry* GeneralAttributeCollectionImpl::Find(const AttributeKey& key,
                                                                          uint32_t* index) {
  if (key.IsEmpty()) return nullptr;
  // found_ is a hint from the last scan that matched. Its bound and key are checked again each
  // time, so a removal that shifts or shortens the array need not reset it: with found_ 2 and two
  // entries left, the scan simply runs.
  if (found_ < entries_.size() && entries_[found_]->key == key) {
    if (index) *index = found_;
    return entries_[found_];
  }
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i]->key == key) {
      found_ = i;
      if (index) *index = i;
      return entries_[i];
    }
  }
  return nullptr;
}

Status GeneralAttributeCollectionImpl::GetName(const char*& name) {
  name = name_;
  return name_ ? Status() : MakeAttributeStatus(ATTRIBUTE_STATUS_COLLECTION_NAME_NOT_FOUND, "F_ID24");
}

Status GeneralAttributeCollectionImpl::GetKeyCount(uint32_t& count) {
  count = static_cast<uint32_t>(entries_.size());
  return Status();
}

// Indices follow the order in which keys were first added, and removing a key moves the later ones
// down by one.
Status GeneralAttributeCollectionImpl::GetKey(uint32_t index, AttributeKey& key) {
  if (index >= entries_.size()) return MakeStatus(SYSTEM_STATUS_INDEX_OUT_OF_RANGE, "F_ID26");
  key = entries_[index]->key;
  return Status();
}

Status GeneralAttributeCollectionImpl::GetValueCount(const AttributeKey& key, uint32_t& count) {
  count = 0;
  Entry* e = Find(key, nullptr);
  if (!e) return MakeAttributeStatus(ATTRIBUTE_STATUS_KEY_NOT_FOUND, "F_ID27");
  count = static_cast<uint32_t>(e->values.size());
  return Status();
}

Status GeneralAttributeCollectionImpl::GetAttribute(const AttributeKey& key, uint32_t index, AttributeValue& value) {
  Entry* e = Find(key, nullptr);
  if (!e) return MakeAttributeStatus(ATTRIBUTE_STATUS_KEY_NOT_FOUND, "F_ID27");
  if (index >= e->values.size()) return MakeStatus(SYSTEM_STATUS_INDEX_OUT_OF_RANGE, "F_ID22");
  value = e->values[index];
  return Status();
}

// Values are appended without a check for duplicates, so adding the same value twice gives a count
// of 2. The key and value handles are stored, which share their implementations with the caller's.
Status GeneralAttributeCollectionImpl::AddValue(const AttributeKey& key, const AttributeValue& value) {
  // An empty key could never be found again: refuse it as comparing one would.
  if (key.IsEmpty()) return MakeStatus(SYSTEM_STATUS_UNINITIALIZED, "F_ID3");
  Entry* e = Find(key, nullptr);
  if (!e) {
    e = new (std::nothrow) Entry();
    if (!e) return MakeStatus(SYSTEM_STATUS_OUT_OF_MEMORY, "F_ID28");
    e->key = key;
    try {
      entries_.push_back(e);
    } catch (const std::bad_alloc&) {
      // The array did not take the pointer, so the entry is still owned here.
      delete e;
      return MakeStatus(SYSTEM_STATUS_OUT_OF_MEMORY, "D_ID31");
    } catch (const std::exception&) {
      delete e;
      return MakeStatus(SYSTEM_STATUS_CONVERTED_EXCEPTION, "D_ID32");
    }
  }
  try {
    e->values.push_back(value);
  } catch (const std::bad_alloc&) {
    return MakeStatus(SYSTEM_STATUS_OUT_OF_MEMORY, "D_ID33");
  } catch (const std::exception&) {
    return MakeStatus(SYSTEM_STATUS_CONVERTED_EXCEPTION, "D_ID34");
  }
  return Status();
}

// Removes the first equal value only. Equality ignores case for texts: with "A" and "a" stored in
// that order, removing "a" takes out "A". A comparison that throws does so before any value has
// been erased.
Status GeneralAttributeCollectionImpl::RemoveValue(const AttributeKey& key, const AttributeValue& value) {
  uint32_t index = 0;
  Entry* e = Find(key, &index);
  if (!e) return MakeAttributeStatus(ATTRIBUTE_STATUS_KEY_NOT_FOUND, "F_ID27");
  Status result = MakeAttributeStatus(ATTRIBUTE_STATUS_VALUE_NOT_FOUND, "F_ID23");
  for (size_t i = 0; i < e->values.size(); ++i) {
    if (e->values[i] == value) {  // a failing comparison throws to the caller
      e->values.erase(e->values.begin() + static_cast<std::ptrdiff_t>(i));
      result = Status();
      break;
    }
  }
  // An entry goes with its last value, so the key count drops and the key is then reported as not
  // found. `index` is still right because entries_ has not changed since Find.
  if (result.IsOK() && e->values.empty()) {
    entries_.erase(entries_.begin() + index);
    delete e;
  }
  return result;
}

AttributeCollection::AttributeCollection(const char* name) {
  // The nothrow form covers only the allocation of the object; a name that cannot be copied still
  // throws a Status out of this constructor.
  GeneralAttributeCollectionImpl* impl = new (std::nothrow) GeneralAttributeCollectionImpl(name);
  if (!impl) return;  // code 0 at "F_ID29", not reported
  impl->AddRef();
  impl_ = impl;
}

AttributeCollection::AttributeCollection(const AttributeCollection& other) : IAttributeCollection(), impl_(other.impl_) {
  if (impl_) impl_->AddRef();
}

AttributeCollection& AttributeCollection::operator=(const AttributeCollection& other) {
  if (impl_ == other.impl_) return *this;
  if (other.impl_) other.impl_->AddRef();
  if (impl_) impl_->Release();
  impl_ = other.impl_;
  return *this;
}

AttributeCollection::~AttributeCollection() {
  if (impl_) impl_->Release();
}

// Even a query such as GetKeyCount creates the implementation. A copy taken from a handle that is
// still empty shares nothing with it: each makes its own collection at first use.
Status AttributeCollection::Ensure() {
  if (impl_) return Status();
  try {
    GeneralAttributeCollectionImpl* impl = new (std::nothrow) GeneralAttributeCollectionImpl(nullptr);
    if (!impl) return MakeStatus(SYSTEM_STATUS_OUT_OF_MEMORY, "F_ID29");
    impl->AddRef();
    impl_ = impl;
  } catch (const Status& s) {
    return s;
  }
  return Status();
}

// Returns from the calling method on both paths, so it must be its last statement. impl_ may be
// used without a test because Ensure succeeds only with it set.
#define FORWARD(call)          \
  do {                         \
    Status made = Ensure();    \
    if (!made.IsOK()) return made; \
    return impl_->call;        \
  } while (0)

Status AttributeCollection::GetName(const char*& name) { FORWARD(GetName(name)); }
Status AttributeCollection::GetKeyCount(uint32_t& count) { FORWARD(GetKeyCount(count)); }
Status AttributeCollection::GetKey(uint32_t index, AttributeKey& key) { FORWARD(GetKey(index, key)); }
Status AttributeCollection::GetValueCount(const AttributeKey& key, uint32_t& count) {
  FORWARD(GetValueCount(key, count));
}
Status AttributeCollection::GetAttribute(const AttributeKey& key, uint32_t index, AttributeValue& value) {
  FORWARD(GetAttribute(key, index, value));
}
Status AttributeCollection::AddValue(const AttributeKey& key, const AttributeValue& value) {
  FORWARD(AddValue(key, value));
}
#undef FORWARD

// An empty handle has nothing to remove, so it reports success and makes no implementation; an
// existing collection without the key reports key-not-found.
Status AttributeCollection::RemoveValue(const AttributeKey& key, const AttributeValue& value) {
  return impl_ ? impl_->RemoveValue(key, value) : Status();
}

// Lends the pointer without adding a reference; it is null when the returned status is a failure.
Status AttributeCollection::GetImplementor(AttributeCollectionImplementor*& implementor) {
  Status made = Ensure();
  implementor = impl_;
  return made;
}

AttributeCollectionImplementor* AttributeCollection::Implementor() {
  (void)Ensure();
  return impl_;
}

}  // namespace foundation
