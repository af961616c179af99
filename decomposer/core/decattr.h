// Attributes that travel with a decomposer object: keys (compared by id when
// both have one, else by name without case), text attributes and the
// generic collection that owns them. The object records its data file path
// under "pathname"; the text engine adds mail header fields.
#pragma once

#include <cstdint>

#include "decomposer/core/fastarray.h"
#include "decomposer/core/scratch.h"

// Ownership mode of a constructor argument: this value copies, any other
// borrows the caller's memory.
inline constexpr uint32_t kDecAttrCopy = 2;

class CDecAttributeKey {
 public:
  CDecAttributeKey() = default;
  CDecAttributeKey(int32_t id, const char* name, uint32_t length, uint32_t mode);
  CDecAttributeKey(const CDecAttributeKey& other);
  CDecAttributeKey& operator=(const CDecAttributeKey& other);
  virtual ~CDecAttributeKey();

  virtual bool Equals(const CDecAttributeKey& key) const;
  virtual bool EqualsPtr(const CDecAttributeKey* key) const;
  virtual bool Matches(int32_t id, const char* name, uint32_t length) const;
  virtual uint32_t IsBorrowed() const { return borrowed_; }
  virtual void MakeOwned();
  virtual int32_t GetId() const { return id_; }
  virtual const char* GetName(uint32_t* length) const;

 private:
  int32_t id_ = 0;
  const char* name_ = nullptr;
  uint32_t borrowed_ = 1;
  uint32_t length_ = 0;
};

// The process-wide key table (58 keys, names borrowed); null when the name
// is not in it.
const CDecAttributeKey* DecFindAttributeKey(const char* name);
const CDecAttributeKey* DecAttributeKeyTable(uint32_t* count);

class IDecAttribute {
 public:
  virtual uint32_t GetType() = 0;
  virtual const CDecAttributeKey* GetKey() = 0;
  virtual const char* GetValue(uint32_t* length) = 0;
  virtual ~IDecAttribute() = default;
};

// Every member's object gets one (its data file's path) and its collection:
// their memory is kept by the thread for the next member's.
class CDecTextGeneric : public IDecAttribute, public decomposer::DecRecycled<CDecTextGeneric> {
 public:
  CDecTextGeneric() = default;
  // The key is borrowed.
  CDecTextGeneric(const CDecAttributeKey* key, const char* text, uint32_t length, uint32_t mode);
  CDecTextGeneric(CDecAttributeKey* key, uint32_t keyBorrowed, const char* text, uint32_t length, uint32_t mode);
  CDecTextGeneric(const CDecTextGeneric&) = delete;
  CDecTextGeneric& operator=(const CDecTextGeneric&) = delete;
  ~CDecTextGeneric() override;

  uint32_t GetType() override { return 0; }
  const CDecAttributeKey* GetKey() override { return key_; }
  const char* GetValue(uint32_t* length) override;
  virtual void SetKey(const CDecAttributeKey* key, uint32_t borrowed);
  virtual void SetValue(const char* text, uint32_t length, uint32_t borrowed);

 private:
  void SetText(const char* text, uint32_t length, uint32_t mode);

  const CDecAttributeKey* key_ = nullptr;
  uint32_t keyBorrowed_ = 1;
  const char* text_ = nullptr;
  uint32_t length_ = 0;
  uint32_t textBorrowed_ = 1;
};

class IDecAttributeCollection {
 public:
  virtual IDecAttributeCollection* Self() = 0;
  virtual uint32_t GetType() = 0;
  virtual const CDecAttributeKey* GetKeyAt(uint32_t index) = 0;
  virtual IDecAttribute* FindByKey(const CDecAttributeKey* key, uint32_t n) = 0;
  virtual uint32_t CountByKey(const CDecAttributeKey* key) = 0;
  virtual ~IDecAttributeCollection() = default;
};

class CGenericAttributeCollection : public IDecAttributeCollection,
                                    public decomposer::DecRecycled<CGenericAttributeCollection> {
 public:
  CGenericAttributeCollection() = default;
  CGenericAttributeCollection(const CGenericAttributeCollection&) = delete;
  CGenericAttributeCollection& operator=(const CGenericAttributeCollection&) = delete;
  ~CGenericAttributeCollection() override;

  IDecAttributeCollection* Self() override { return this; }
  uint32_t GetType() override { return 0; }
  const CDecAttributeKey* GetKeyAt(uint32_t index) override;
  IDecAttribute* FindByKey(const CDecAttributeKey* key, uint32_t n) override;
  uint32_t CountByKey(const CDecAttributeKey* key) override;
  // Takes ownership; null is ignored.
  void Add(IDecAttribute* attribute);

 private:
  decomposer::FastArray<IDecAttribute*, 20> attributes_{true};
  uint32_t count_ = 0;
};
