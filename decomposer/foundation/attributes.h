// Typed attributes of the foundation: named keys, typed values (integers of
// 8 to 64 bits, text, a shared object) and named collections that map each
// key to an ordered list of values. Keys, values and collections are
// handles over reference-counted implementations: copies share one
// implementation. Operations report through Status; the comparison
// operators and some constructors, which cannot return one, throw a Status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decomposer/foundation/refcounted.h"
#include "decomposer/foundation/status.h"

namespace foundation {

// Ownership modes of the memory a key or value is given.
enum AttributeMode : int32_t {
  ATTRIBUTE_REFERENCED = 0,  // the caller keeps the memory alive
  ATTRIBUTE_ADOPTED = 1,     // owned from now on (scalars from new, texts from new[])
  ATTRIBUTE_COPIED = 2,      // the object makes its own copy
};

enum AttributeValueType : int32_t {
  ATTRIBUTE_TYPE_UINT8 = 0,
  ATTRIBUTE_TYPE_UINT16 = 1,
  ATTRIBUTE_TYPE_UINT32 = 2,
  ATTRIBUTE_TYPE_INT64 = 3,
  ATTRIBUTE_TYPE_TEXT = 4,
  ATTRIBUTE_TYPE_OBJECT = 5,
  ATTRIBUTE_TYPE_OPAQUE = 6,
};

enum AttributeStatusCode : int32_t {
  ATTRIBUTE_STATUS_KEY_NOT_FOUND = 0,
  ATTRIBUTE_STATUS_VALUE_NOT_FOUND = 1,
  ATTRIBUTE_STATUS_COLLECTION_NAME_NOT_FOUND = 2,
};

class AttributeStatus {
 public:
  static const char* GetTypeName() { return "AttributeStatus"; }
  static const char* const* CodeNames();
  static constexpr uint32_t kCodeNameCount = 3;
};

Status MakeAttributeStatus(int32_t code, const char* location);
Status& AddAttributeStatus(int32_t code, Status& status, const char* location);

class AttributeKey;

class AttributeKeyImpl : ReferenceCounted {
 public:
  AttributeKeyImpl(char* name, uint32_t length, int32_t mode) : name_(name), length_(length), mode_(mode) {}
  ~AttributeKeyImpl() override;

 private:
  friend class AttributeKey;
  char* name_;
  uint32_t length_;
  int32_t mode_;
};

class AttributeKey {
 public:
  AttributeKey() = default;
  // `length` is the number of characters that take part in comparisons
  // (callers pass the name's length plus its terminating zero). Never
  // throws: a key that cannot be made stays empty.
  AttributeKey(const char* name, uint32_t length, int32_t mode);
  AttributeKey(const AttributeKey& other);
  AttributeKey& operator=(const AttributeKey& other);
  virtual ~AttributeKey();

  virtual Status GetName(const char*& name, uint32_t& length) const;

  bool IsEmpty() const { return impl_ == nullptr; }
  bool operator==(const AttributeKey& other) const;
  bool operator!=(const AttributeKey& other) const { return !(*this == other); }
  bool operator<(const AttributeKey& other) const;

 private:
  AttributeKeyImpl* impl_ = nullptr;
};

class IAttributeValue {
 public:
  virtual Status GetValue(const char*& text) = 0;
  virtual Status GetValue(uint64_t& number) = 0;
  virtual Status GetStorage(const void*& storage) = 0;
  virtual Status GetType(int32_t& type) = 0;

 protected:
  ~IAttributeValue() = default;
};

class AttributeValueImplementor : public IAttributeValue, public ReferenceCounted {
 public:
  // Equal when both texts can be made and agree ignoring case; otherwise
  // the failing status is thrown.
  bool Equals(IAttributeValue& other);
  ~AttributeValueImplementor() override = default;
};

class GeneralAttributeValueImpl : public AttributeValueImplementor {
 public:
  GeneralAttributeValueImpl(int32_t type, int32_t mode) : mode_(mode), type_(type) {}
  ~GeneralAttributeValueImpl() override;

  // Binds the data by type and mode; returns the creation status.
  Status Bind(const void* data);

  Status GetValue(const char*& text) override;
  Status GetValue(uint64_t& number) override;
  Status GetStorage(const void*& storage) override;
  Status GetType(int32_t& type) override;

 private:
  Status ReadNumber(uint64_t& number) const;

  uint64_t inline_ = 0;
  void* data_ = nullptr;
  int32_t mode_;
  int32_t type_;
  uint64_t textNumber_ = 0;
  std::string* text_ = nullptr;
};

class AttributeValue : public IAttributeValue {
 public:
  AttributeValue() = default;
  AttributeValue(const uint8_t& value, int32_t mode);
  AttributeValue(const uint16_t& value, int32_t mode);
  AttributeValue(const uint32_t& value, int32_t mode);
  AttributeValue(const uint64_t& value, int32_t mode);
  AttributeValue(const char* text, int32_t mode);         // throws on a null text
  AttributeValue(ReferenceCounted* object, int32_t mode);  // mode ignored; throws on null
  AttributeValue(const AttributeValue& other);
  AttributeValue& operator=(const AttributeValue& other);
  virtual ~AttributeValue();

  Status GetValue(const char*& text) override;
  Status GetValue(uint64_t& number) override;
  Status GetStorage(const void*& storage) override;
  Status GetType(int32_t& type) override;
  virtual Status GetImplementor(AttributeValueImplementor*& implementor) const;

  bool IsEmpty() const { return impl_ == nullptr; }
  bool operator==(const AttributeValue& other) const;
  bool operator!=(const AttributeValue& other) const { return !(*this == other); }

 private:
  void Create(int32_t type, int32_t mode, const void* data);
  AttributeValueImplementor* impl_ = nullptr;
};

class IAttributeCollection {
 public:
  virtual Status GetName(const char*& name) = 0;
  virtual Status GetKeyCount(uint32_t& count) = 0;
  virtual Status GetKey(uint32_t index, AttributeKey& key) = 0;
  virtual Status GetValueCount(const AttributeKey& key, uint32_t& count) = 0;
  virtual Status GetAttribute(const AttributeKey& key, uint32_t index, AttributeValue& value) = 0;
  virtual Status AddValue(const AttributeKey& key, const AttributeValue& value) = 0;
  virtual Status RemoveValue(const AttributeKey& key, const AttributeValue& value) = 0;

 protected:
  ~IAttributeCollection() = default;
};

class AttributeCollectionImplementor : public IAttributeCollection, public ReferenceCounted {
 public:
  ~AttributeCollectionImplementor() override = default;
};

class GeneralAttributeCollectionImpl : public AttributeCollectionImplementor {
 public:
  // Throws MakeStatus(0, "F_ID25") when the name cannot be copied.
  explicit GeneralAttributeCollectionImpl(const char* name);
  ~GeneralAttributeCollectionImpl() override;

  Status GetName(const char*& name) override;
  Status GetKeyCount(uint32_t& count) override;
  Status GetKey(uint32_t index, AttributeKey& key) override;
  Status GetValueCount(const AttributeKey& key, uint32_t& count) override;
  Status GetAttribute(const AttributeKey& key, uint32_t index, AttributeValue& value) override;
  Status AddValue(const AttributeKey& key, const AttributeValue& value) override;
  Status RemoveValue(const AttributeKey& key, const AttributeValue& value) override;

 private:
  struct Entry {
    AttributeKey key;
    std::vector<AttributeValue> values;
  };
  Entry* Find(const AttributeKey& key, uint32_t* index);

  std::vector<Entry*> entries_;
  uint32_t found_ = 0;
  char* name_ = nullptr;
};

class AttributeCollection : public IAttributeCollection {
 public:
  AttributeCollection() = default;
  explicit AttributeCollection(const char* name);
  AttributeCollection(const AttributeCollection& other);
  AttributeCollection& operator=(const AttributeCollection& other);
  virtual ~AttributeCollection();

  Status GetName(const char*& name) override;
  Status GetKeyCount(uint32_t& count) override;
  Status GetKey(uint32_t index, AttributeKey& key) override;
  Status GetValueCount(const AttributeKey& key, uint32_t& count) override;
  Status GetAttribute(const AttributeKey& key, uint32_t index, AttributeValue& value) override;
  Status AddValue(const AttributeKey& key, const AttributeValue& value) override;
  Status RemoveValue(const AttributeKey& key, const AttributeValue& value) override;
  virtual Status GetImplementor(AttributeCollectionImplementor*& implementor);
  // The implementation, created when needed; null when it cannot be.
  virtual AttributeCollectionImplementor* Implementor();

 private:
  Status Ensure();
  AttributeCollectionImplementor* impl_ = nullptr;
};

}  // namespace foundation
