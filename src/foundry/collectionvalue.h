// One entry of a value collection: a shared, typed value record, or none
// (an empty entry). Every write builds a new record, so entries that share a
// record never see each other's changes.
#pragma once

#include <memory>
#include <string>

#include "sdk/cx/include/cx_interfaces.h"
#include "sdk/cx/include/cx_loader"
#include "src/cx_util/buffer.h"

namespace cx::Foundation {

// Thrown by get() when the entry is empty or holds another type.
class CIncorrectTypeError {};

// Declared without a body, so using a type that has no tag below fails to compile.
template <class T>
struct ValueTag;
// Each tag must belong to one type, because get() relies on it alone before casting. 0 must stay
// unused: type() returns it for an empty entry.
#define CX_VALUE_TAG(T, TAG) \
  template <>                \
  struct ValueTag<T> {       \
    static constexpr int32_t value = TAG; \
  };
CX_VALUE_TAG(bool, 1)
CX_VALUE_TAG(signed char, 2)
CX_VALUE_TAG(unsigned char, 3)
CX_VALUE_TAG(short, 4)
CX_VALUE_TAG(unsigned short, 5)
CX_VALUE_TAG(int, 6)
CX_VALUE_TAG(unsigned int, 7)
CX_VALUE_TAG(long long, 8)
CX_VALUE_TAG(unsigned long long, 9)
CX_VALUE_TAG(double, 10)
CX_VALUE_TAG(_KORCXGUID, 11)
CX_VALUE_TAG(_SYSTEMTIME, 12)
CX_VALUE_TAG(std::string, 13)
CX_VALUE_TAG(std::wstring, 14)
CX_VALUE_TAG(cx::Util::CBuffer, 15)
CX_VALUE_TAG(cx::CKorPtr<cx::IKorBase>, 17)
#undef CX_VALUE_TAG

class CCollectionValue {
 public:
  class ValueBase {
   public:
    explicit ValueBase(int32_t type) : type_(type) {}
    virtual ~ValueBase() = default;
    int32_t type() const { return type_; }

   private:
    int32_t type_;
  };
  template <class T>
  class Value : public ValueBase {
   public:
    // value() zero-initialises plain types, so a number made by reset() starts at 0.
    Value() : ValueBase(ValueTag<T>::value), value() {}
    explicit Value(const T& v) : ValueBase(ValueTag<T>::value), value(v) {}
    T value;
  };

  CCollectionValue() = default;
  template <class T>
  explicit CCollectionValue(const T& v) : record_(std::make_shared<Value<T>>(v)) {}

  int32_t type() const { return record_ ? record_->type() : 0; }
  bool empty() const { return !record_; }

  template <class T>
  T& get() const {
    // The match must be exact: an int entry (6) read as long long (8) throws, with no conversion.
    // The returned reference points into the record and is valid while some entry still holds it.
    if (!record_ || record_->type() != ValueTag<T>::value) throw CIncorrectTypeError();
    return static_cast<Value<T>*>(record_.get())->value;
  }
  template <class T>
  T& reset() {
    // Builds a new record and does not touch the old one, so copies made earlier keep their value.
    // The caller fills the new one through the reference.
    auto record = std::make_shared<Value<T>>();
    T& ref = record->value;
    record_ = record;
    return ref;
  }

 private:
  std::shared_ptr<ValueBase> record_;
};

}  // namespace cx::Foundation
