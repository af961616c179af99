// The shared part of both value collections: typed reads and writes over the
// class's hooks, the copy rules for values and objects, the saved form of one
// value, and the guard against cycles and deep nesting.
#pragma once

#include <new>
#include <stdexcept>
#include <string>

#include "src/cx_util/cxbaseimpl.h"
#include "src/cx_util/debuglog.h"
#include "src/cx_util/serialize.h"
#include "src/foundry/collectionvalue.h"

namespace cx::Foundation {

// Limits how deep collections nest while they are saved, measured, loaded or
// cloned, and refuses a collection that is met again inside itself.
class CNestingGuard {
 public:
  // At most this many collections may nest; the guard's constructor refuses to go deeper.
  static constexpr int kMaxDepth = 32;
  // Throws std::runtime_error("Object nesting too deep").
  explicit CNestingGuard(const bool* busyFlag);
  ~CNestingGuard();
  CNestingGuard(const CNestingGuard&) = delete;
  CNestingGuard& operator=(const CNestingGuard&) = delete;
  // True once a guard was refused since the outermost guard began.
  static bool Refused();

 private:
  // Writable although the constructor takes a pointer to const, so the constructor has to cast;
  // writing through it is sound for m_busy because that member is mutable.
  bool* busy_;
};

// Typed reads look an entry up with findValue, and typed writes hand a finished CCollectionValue
// to updateValue, so how entries are stored is left to the derived class.
class CValueCollectionBase {
 public:
  using ValueType = IValueCollection::ValueType;

  explicit CValueCollectionBase(const char* source) : m_source(source) {}
  // Copies the settings only. m_busy starts false, so a copy made while the source is marked busy
  // does not count as busy itself; the entries are left to the derived class.
  CValueCollectionBase(const CValueCollectionBase& other)
      : m_bCloneObjects(other.m_bCloneObjects), m_source(other.m_source) {}
  // The target keeps its own m_source and m_busy, since assignment must not disturb a guard that
  // is holding the flag.
  CValueCollectionBase& operator=(const CValueCollectionBase& other) {
    m_bCloneObjects = other.m_bCloneObjects;
    return *this;
  }
  virtual ~CValueCollectionBase() = default;

  // Hooks of the collection class.
  virtual unsigned getCount() const = 0;
  virtual bool removeValue(unsigned key) = 0;
  virtual bool removeAllValues() = 0;
  virtual CCollectionValue* findValue(unsigned key) = 0;
  virtual const CCollectionValue* findValue(unsigned key) const = 0;
  // setValue passes a temporary that dies once the call returns, so an implementation must copy
  // what it keeps, not store the address.
  virtual void updateValue(unsigned key, const CCollectionValue& value) = 0;

  unsigned getValueSize(unsigned key) const;
  ValueType getValueType(unsigned key) const {
    const CCollectionValue* v = findValue(key);
    return v ? static_cast<ValueType>(v->type()) : IValueCollection::eUnknownValue;
  }

  // get<T>() finishes before out is assigned, so a missing key or a wrong type returns false and
  // leaves out as it was. Only the wrong type is logged, and exceptions other than
  // CIncorrectTypeError reach the caller.
  template <class T>
  bool getValue(unsigned key, T& out) const {
    const CCollectionValue* v = findValue(key);
    if (!v) return false;
    try {
      out = v->get<T>();
      return true;
    } catch (const CIncorrectTypeError&) {
      CX_LOG(m_source, 2, "Incorrect type.");
      return false;
    }
  }
  // Building the value and storing it both happen inside the try, so std::bad_alloc or
  // std::runtime_error from either step is logged and becomes false. Other exceptions pass
  // through.
  template <class T>
  bool setValue(unsigned key, const T& value) {
    try {
      updateValue(key, CCollectionValue(value));
      return true;
    } catch (const std::bad_alloc&) {
      CX_LOG(m_source, 2, "std::bad_alloc() caught.");
    } catch (const std::runtime_error& e) {
      CX_LOG(m_source, 2, "Runtime error caught %s", e.what());
    }
    return false;
  }

  bool getValue(unsigned key, char* text, unsigned size, unsigned& needed) const;
  bool getValue(unsigned key, wchar_t* text, unsigned size, unsigned& needed) const;
  bool getValue(unsigned key, void* data, unsigned size, unsigned& needed) const;
  // These overloads win over the template only when the argument type fits exactly. A const char*
  // lands here, but a plain char* matches the template better, as does a pointer to a class
  // derived from IKorBase in the object overload; convert such arguments first.
  bool setValue(unsigned key, const char* text);
  bool setValue(unsigned key, const wchar_t* text);
  bool setValue(unsigned key, const void* data, unsigned size);
  bool getValue(unsigned key, IKorBase*& object) const;
  bool setValue(unsigned key, const IKorBase* object);

  bool copyObject(const IKorBase* source, IKorBase*& target, bool clone) const;
  bool copyValue(const IValueCollection* source, unsigned key, ValueType type, CCollectionValue& target);

  // An entry rebuilt for a copy of the collection: a new record, objects
  // cloned (null when they cannot be).
  CCollectionValue copyEntry(const CCollectionValue& value) const;

  void saveValueToArchive(cx::Util::COutputArchive& archive, const CCollectionValue& value) const;
  // Reads a value of `tag`; the entry is changed only when the whole value
  // was read.
  void loadValueFromArchive(cx::Util::CInputArchive& archive, uint8_t tag, CCollectionValue& entry) const;
  static void saveObjectToArchive(cx::Util::COutputArchive& archive, const cx::CKorPtr<IKorBase>& object);
  static void loadObjectFromArchive(cx::Util::CInputArchive& archive, cx::CKorPtr<IKorBase>& object);

 protected:
  bool m_bCloneObjects = false;
  mutable bool m_busy = false;  // being saved, measured or copied
  // Borrowed, not owned: the text must outlive the collection and also its copies, which share the
  // pointer.
  const char* m_source;
};

// The slots 3 to 49 of the collection interface over the shared code, and
// the object plumbing of a collection class `Derived` exposing `Iface`.
template <class Derived, class Iface>
class TValueCollection : public CValueCollectionBase,
                         public cx::CKorImpl<Iface, IClone, ISerialize>,
                         public cx::Util::CSerializeImpl<Derived> {
 public:
  using Base = cx::CKorImpl<Iface, IClone, ISerialize>;
  explicit TValueCollection(const char* source) : CValueCollectionBase(source) {}
  // The serialising base is built afresh, so none of its state comes from other. Derived has to
  // copy the entries in its own copy constructor.
  TValueCollection(const TValueCollection& other)
      : CValueCollectionBase(other), Base(other), cx::Util::CSerializeImpl<Derived>() {}

  unsigned GetCount() override { return getCount(); }
  bool HasValue(unsigned key) override { return findValue(key) != nullptr; }
  unsigned GetValueSize(unsigned key) override { return getValueSize(key); }
  IValueCollection::ValueType GetValueType(unsigned key) override { return getValueType(key); }
  bool RemoveValue(unsigned key) override { return removeValue(key); }
  // The hook's result is dropped, so clearing reports true whatever it returns, while RemoveValue
  // passes its hook's answer on.
  bool RemoveAllValues() override {
    removeAllValues();
    return true;
  }
  bool GetReservedFlag() override { return false; }
  bool SetReservedFlag(bool) override { return false; }
  bool GetCloneObjects() override { return m_bCloneObjects; }
  // Changes the flag alone; entries already stored stay as they are.
  bool SetCloneObjects(bool clone) override {
    m_bCloneObjects = clone;
    return true;
  }

// Each use defines one getter and setter pair; with (int, int) the setter calls setValue<int>.
// PARAM is separate so that structures can be passed by const reference and scalars by value. The
// explicit <T> selects the template and rules out the pointer overloads.
#define CX_TYPED_SLOTS(T, PARAM)                                                 \
  bool GetValue(unsigned key, T& value) override { return getValue(key, value); } \
  bool SetValue(unsigned key, PARAM value) override { return setValue<T>(key, value); }
  CX_TYPED_SLOTS(bool, bool)
  CX_TYPED_SLOTS(signed char, signed char)
  CX_TYPED_SLOTS(unsigned char, unsigned char)
  CX_TYPED_SLOTS(short, short)
  CX_TYPED_SLOTS(unsigned short, unsigned short)
  CX_TYPED_SLOTS(int, int)
  CX_TYPED_SLOTS(unsigned int, unsigned int)
  CX_TYPED_SLOTS(long long, long long)
  CX_TYPED_SLOTS(unsigned long long, unsigned long long)
  CX_TYPED_SLOTS(double, double)
  CX_TYPED_SLOTS(_KORCXGUID, const _KORCXGUID&)
  CX_TYPED_SLOTS(_SYSTEMTIME, const _SYSTEMTIME&)
#undef CX_TYPED_SLOTS

  bool GetValue(unsigned key, char* text, unsigned size) override {
    // The short form discards the needed size, so its caller learns only whether the read
    // succeeded.
    unsigned needed = 0;
    return getValue(key, text, size, needed);
  }
  bool GetValue(unsigned key, char* text, unsigned size, unsigned& needed) override {
    return getValue(key, text, size, needed);
  }
  bool SetValue(unsigned key, const char* text) override { return setValue(key, text); }
  bool GetValue(unsigned key, wchar_t* text, unsigned size) override {
    unsigned needed = 0;
    return getValue(key, text, size, needed);
  }
  bool GetValue(unsigned key, wchar_t* text, unsigned size, unsigned& needed) override {
    return getValue(key, text, size, needed);
  }
  bool SetValue(unsigned key, const wchar_t* text) override { return setValue(key, text); }
  bool GetValue(unsigned key, void* data, unsigned size) override {
    unsigned needed = 0;
    return getValue(key, data, size, needed);
  }
  bool GetValue(unsigned key, void* data, unsigned size, unsigned& needed) override {
    return getValue(key, data, size, needed);
  }
  bool SetValue(unsigned key, const void* data, unsigned size) override { return setValue(key, data, size); }
  // Variants are not supported: both slots report false and leave the argument untouched.
  bool GetValue(unsigned, _VARIANT&) override { return false; }
  bool SetValue(unsigned, const _VARIANT&) override { return false; }
  bool GetValue(unsigned key, IKorBase*& object) override { return getValue(key, object); }
  bool SetValue(unsigned key, const IKorBase* object) override { return setValue(key, object); }

  bool IsDirty() override { return this->m_bDirty; }
  // The only direct write to the flag in this class; marking a changed entry is up to the hooks.
  bool SetDirty(bool dirty) override {
    this->m_bDirty = dirty;
    return true;
  }
  // The this-> is required here: the Do methods come from a base that depends on a template
  // parameter, where unqualified names are not looked up.
  bool GetSerializedSize(uint64_t* size) override { return this->DoGetSerializedSize(size); }
  bool Save(IStream* stream) override { return this->DoSave(stream); }
  bool Load(IStream* stream) override { return this->DoLoad(stream); }
};

}  // namespace cx::Foundation
