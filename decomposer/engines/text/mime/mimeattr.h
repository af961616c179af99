// CMIMEAttributeCollection: the header fields of one MIME header block as
// attributes of the decomposer object. The MIME reader adds an entry per
// field (its keyword and where its name and value lie in the file), then
// hands over the block's text; a host finds well-known fields by the
// shared standard keys and any other field by its name. Names and values
// point into the block, which the collection owns.
#pragma once

#include <cstdint>

#include "decomposer/core/decattr.h"
#include "decomposer/core/fastarray.h"

inline constexpr const char* kMIMEEntryCreationFailed = "Failed CKeyValue Object Creation";
inline constexpr const char* kMIMEOutOfMemory = "Cannot Allocate Memory";

class CMIMEAttributeCollection : public IDecAttributeCollection {
 public:
  class CKeyValue {
   public:
    CKeyValue() = default;
    CKeyValue(const CKeyValue&) = delete;
    CKeyValue& operator=(const CKeyValue&) = delete;
    virtual ~CKeyValue();

    uint32_t keyword = 0;
    uint32_t keyStart = 0, keyLength = 0;
    uint32_t valueStart = 0, valueLength = 0;
    char* block = nullptr;
    CDecTextGeneric* value = nullptr;
    const CDecAttributeKey* key = nullptr;
    uint8_t ownsKey = 0;
  };

  CMIMEAttributeCollection() = default;
  CMIMEAttributeCollection(const CMIMEAttributeCollection&) = delete;
  CMIMEAttributeCollection& operator=(const CMIMEAttributeCollection&) = delete;
  ~CMIMEAttributeCollection() override;

  IDecAttributeCollection* Self() override { return this; }
  uint32_t GetType() override { return 1; }
  const CDecAttributeKey* GetKeyAt(uint32_t index) override;
  IDecAttribute* FindByKey(const CDecAttributeKey* key, uint32_t n) override;
  uint32_t CountByKey(const CDecAttributeKey* key) override;

  virtual const char* GetBlock(uint32_t* length);
  virtual const char* GetContentType(uint32_t* length);
  virtual const char* GetRecordedText(uint32_t* length);
  virtual const char* GetParameterValue(uint32_t* length);
  virtual bool GetBlockOrigin(uint32_t* offset);

  // Positions are file offsets. AddEntry throws kMIMEEntryCreationFailed or
  // the array's failure text.
  uint32_t AddEntry(uint32_t keyword, uint32_t keyPosition, uint32_t valuePosition, uint32_t valueLength);
  void SetBlockOrigin(uint32_t offset) { origin_ = offset; }
  // Takes the text (malloc'ed; freed with free) and prepares the entries.
  void SetBlock(char* text, uint32_t length);
  void RecordContentTypeSlash(uint32_t position);
  void RecordParameterEquals(uint32_t position);
  // Throws kMIMEOutOfMemory when the copy cannot be made.
  void RecordText(uint32_t position, const char* text, uint32_t length);

  uint32_t count() const { return count_; }

 private:
  bool Relative(uint32_t position, int64_t* out) const;
  const CDecAttributeKey* EntryKey(CKeyValue* entry);
  IDecAttribute* EntryValue(CKeyValue* entry);

  char* block_ = nullptr;
  uint32_t blockLength_ = 0;
  uint32_t origin_ = 0;
  decomposer::FastArray<CKeyValue*, 20> entries_{true};
  uint32_t count_ = 0;
  int64_t contentTypeEntry_ = -1;
  int64_t contentTypeSlash_ = -1;
  int64_t parameterEquals_ = -1;
  char* contentType_ = nullptr;
  uint32_t contentTypeLength_ = 0;
  char* parameterValue_ = nullptr;
  uint32_t parameterValueLength_ = 0;
  char* recorded_ = nullptr;
  uint32_t recordedLength_ = 0;
};

// The standard key of a header keyword, or null when the keyword has none.
const CDecAttributeKey* MIMEStandardKey(uint32_t keyword);
