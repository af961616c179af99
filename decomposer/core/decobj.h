// CDecObj, the one implementation of the decomposer object, and the C
// entries that make and destroy a top-level object.
#pragma once

#include <memory>
#include <typeinfo>

#include "decomposer/core/decattr.h"
#include "decomposer/core/fastarray.h"
#include "decomposer/core/idecobject.h"
#include "decomposer/core/scratch.h"

inline constexpr uint32_t kDecPropertyCount = 50;
inline constexpr uint32_t kDecPropertyNameMax = 63;

// Final: its own calls of its methods (a property set through SetProperty,
// a data file opened through OpenDataFile) go straight to them.
class CDecObj final : public IDecContainerObjectEx {
 public:
  explicit CDecObj(IDecObject* parent = nullptr);
  ~CDecObj() override;
  CDecObj(const CDecObj&) = delete;
  // How many property keys of the decomposer's own are looked up by the
  // address of their literal.
  static constexpr uint32_t kKnownNames = 12;
  // The places of some of them among the known names.
  static constexpr uint32_t kKnownRetryIdentify = 0;  // DECPROP_RETRY_IDENTIFY
  static constexpr uint32_t kKnownContentType = 1;    // DECPROP_CONTENT_TYPE
  static constexpr uint32_t kKnownZipName = 5;        // DECPROP_ZIP_NAME
  static constexpr uint32_t kKnownZipTail = 11;       // DECPROP_ZIP_TAIL

  // Every engine reads the content type of every object offered to it,
  // and the decomposer clears the retry mark after each engine: on an
  // object of this class (the only kind a walk makes) they are reached
  // directly instead of through the interface and a name. Null for any
  // other implementation.
  // Changes with every path SetDataFile stores: the same count means the
  // same path.
  uint32_t DataFileSets() const { return dataFileSets_; }
  static CDecObj* Own(IDecContainerObjectEx* object) {
    return object && typeid(*object) == typeid(CDecObj) ? static_cast<CDecObj*>(object) : nullptr;
  }
  // GetProperty of the known name at `index`: the same value and answer.
  DECRESULT GetKnownProperty(uint32_t index, uint32_t* out) const {
    *out = 0;
    const uint8_t slot = knownSlot_[index];
    if (slot == kNoSlot || (properties_[slot].high & 0x7FFFFFFF) != 0) return kNotFound;
    *out = properties_[slot].low;
    return 0;
  }
  // SetProperty of the known name at `index` when the object has it
  // already; false (nothing done) when it would be added.
  bool SetPresentKnownProperty(uint32_t index, uint32_t value) {
    const uint8_t slot = knownSlot_[index];
    if (slot == kNoSlot) return false;
    properties_[slot].low = value;
    properties_[slot].high = 0;
    return true;
  }
  CDecObj& operator=(const CDecObj&) = delete;

  uint32_t GetAttributeState() override { return attributeState_; }
  uint32_t GetAttributeSupport() override { return attributeSupport_; }
  IDecAttributeCollection* GetAttributeCollection(uint32_t index) override;
  uint32_t GetAttributeCollectionCount() override {
    if (pathPending_) MakePathCollection();
    return collections_.Count();
  }
  DECRESULT GetName(char* buffer, uint32_t* size, uint32_t* charset) override;
  DECRESULT GetName2(char* buffer, uint32_t* size, uint32_t* charset) override;
  DECRESULT GetNameType(uint32_t* out) override;
  DECRESULT GetParent(IDecObject** out) override;
  DECRESULT GetDepth(uint32_t* out) override;
  DECRESULT GetDataFile(char* buffer, uint32_t* size) override;
  DECRESULT GetCanDelete(uint8_t* out) override;
  DECRESULT GetDeleteScope(uint8_t* found, uint32_t* depth) override;
  DECRESULT GetCanModify(uint8_t* out) override;
  DECRESULT GetCanReplace(uint8_t* out) override;
  DECRESULT GetCanRename(uint8_t* out) override;
  DECRESULT GetPropertyStrict(const char* name, uint32_t* out) override;
  DECRESULT GetProperty(const char* name, uint32_t* out) override;
  DECRESULT SetProperty(const char* name, uint32_t value) override;
  DECRESULT GetProperty64Value(const char* name, uint32_t* low, uint32_t* high) override;
  DECRESULT GetProperty64(const char* name, uint64_t* out) override;
  DECRESULT SetProperty64(const char* name, uint32_t low, uint32_t high) override;
  DECRESULT GetStringProperty(const char* name, const char** out) override;
  DECRESULT SetStringProperty(const char* name, const char* text) override;
  DECRESULT RemoveProperty(const char* name) override;
  DECRESULT CopyText(const char* source, char* destination) override;
  DECRESULT GetRenameNamePointer(char** out) override;
  DECRESULT SetRenameName(const char* text, uint8_t propagate) override;
  DECRESULT GetMIMEContentTypePointer(char** out) override;
  DECRESULT SetMIMEContentType(const char* text, uint8_t propagate) override;
  DECRESULT GetAttributes(uint32_t* attrs, uint32_t* kind) override;
  DECRESULT SetAttributes(uint32_t attrs, uint32_t kind) override;
  DECRESULT GetTime(uint32_t* hour, uint32_t* minute, uint32_t* second, uint32_t* millisecond) override;
  DECRESULT SetTime(uint32_t hour, uint32_t minute, uint32_t second, uint32_t millisecond) override;
  DECRESULT GetDate(uint32_t* year, uint32_t* month, uint32_t* day) override;
  DECRESULT SetDate(uint32_t year, uint32_t month, uint32_t day) override;
  DECRESULT GetItemType(uint32_t* out) override;
  DECRESULT SetItemType(uint32_t value) override;
  DECRESULT GetMalformedType(uint32_t* out) override;
  DECRESULT SetMalformedType(uint32_t value) override;
  DECRESULT GetMalformed(uint32_t* type, uint32_t* reason) override;
  DECRESULT SetMalformed(uint32_t type, uint32_t reason) override;
  DECRESULT GetEngineInterface(uintptr_t* out) override;
  DECRESULT SetEngineInterface(uintptr_t value) override;
  const char* Dump(uint32_t mode) override;
  DECRESULT ClearCandidateTypes() override;
  DECRESULT AddCandidateType(uint32_t type, uint32_t offset) override;
  DECRESULT GetFirstCandidateType(uint32_t* type, uint32_t* offset) override;
  DECRESULT GetCandidateType(uint32_t* type, uint32_t* offset, uint32_t index) override;
  uint32_t GetCandidateTypeCount() override { return candidateCount_; }
  DECRESULT SetProtection(uint32_t level) override;
  DECRESULT GetProtection(uint32_t* level) override;
  DECRESULT SetProtectionKind(uint32_t kind) override;
  DECRESULT GetProtectionKind(uint32_t* kind) override;

  DECRESULT GetContainerType(uint32_t* out) override;
  DECRESULT GetUncompressedSize(uint64_t* out) override;
  DECRESULT GetCompressedSize(uint64_t* out) override;

  DECRESULT SetName(const char* text) override;
  DECRESULT SetName2(const char* text) override;
  DECRESULT SetNameType(uint32_t value) override;
  DECRESULT SetNameCharset(uint32_t value) override;
  DECRESULT SetParent(IDecObject* parent) override;
  DECRESULT SetDataFile(const char* path) override;
  DECRESULT SetCanDelete(uint8_t value) override;
  DECRESULT SetCanModify(uint8_t value) override;
  DECRESULT SetCanReplace(uint8_t value) override;
  DECRESULT SetCanRename(uint8_t value) override;
  void AddAttributeCollection(IDecAttributeCollection* collection) override;
  void SetAttributeStateInitialized() override { attributeState_ = 1; }
  void SetAttributeSupportFull() override { attributeSupport_ = 1; }

  DecFile OpenCached(const char* path, const char* mode, const uint8_t** buffer, uint32_t* length,
                     uint32_t* size) override;
  DecFile OpenDataFile(const char* path, const char* mode, const uint8_t** buffer, uint32_t* length,
                       int64_t* size) override;
  int CloseCached() override;
  // The head of the cached stream (what the next open hands out) and its
  // length, when a stream is cached and not in error; else false.
  bool CachedHead(const uint8_t** head, uint32_t* length) const;
  // The same of any object: false for one not of this class.
  static bool CachedHeadOf(IDecContainerObjectEx* object, const uint8_t** head, uint32_t* length) {
    const CDecObj* own = Own(object);
    return own && own->CachedHead(head, length);
  }
  // The whole data, where it lies, when the cached stream (not in error)
  // reads bytes lent to its memory file, unchanged since (a stream that
  // may write copies them first); else false.
  bool CachedLentData(const uint8_t** data, uint32_t* size) const;
  static bool CachedLentDataOf(IDecContainerObjectEx* object, const uint8_t** data, uint32_t* size) {
    const CDecObj* own = Own(object);
    return own && own->CachedLentData(data, size);
  }

  DECRESULT SetContainerType(uint32_t value) override;
  DECRESULT SetUncompressedSize(uint32_t low, uint32_t high) override;
  DECRESULT SetCompressedSize(uint32_t low, uint32_t high) override;
  void SetCandidateTypeLimit(uint32_t limit) override { candidateLimit_ = limit; }

 private:
  // A property name measured once per call: its length and its first
  // eight characters as one number (zeros past its end).
  struct PropertyName {
    const char* text;
    uint32_t length;
    uint64_t key;
    int32_t known;  // index among the known names, or -1
  };
  struct Property {
    char name[kDecPropertyNameMax + 2];
    uint32_t length;  // of name; 0 for a free slot
    uint32_t low;
    uint32_t high;
    char* text;
    uint64_t key;  // as PropertyName::key
  };

  // False for a null name or one longer than kDecPropertyNameMax.
  static bool MeasureName(const char* name, PropertyName* out);
  static bool Measure(const char* name, PropertyName* out);
  Property* FindProperty(const PropertyName& name);
  DECRESULT SetValue(const char* name, uint32_t low, uint32_t high);
  Property* FindOrAddProperty(const PropertyName& name);
  // A new slot for a name FindProperty did not find; null when all are used.
  Property* AddProperty(const PropertyName& name);
  // GetPropertyStrict of a name that is no known literal.
  __attribute__((noinline)) DECRESULT GetPropertyByText(const char* name, uint32_t* out);
  DecFile Open(const char* path, const char* mode, const uint8_t** buffer, uint32_t* length, int64_t* size,
               bool fromStatus);
  // Open when no stream is cached.
  __attribute__((noinline)) DecFile OpenFirst(const char* path, const char* mode, const uint8_t** buffer,
                                              uint32_t* length, int64_t* size, bool fromStatus);
  static DECRESULT CopyName(const char* name, char* buffer, uint32_t* size, bool countEmpty);

  decomposer::FastArray<IDecAttributeCollection*, 15> collections_{true};
  // The first collection (the data file's "pathname", which reads the data
  // file's text at the length it had when first set) is made when the
  // collections are first looked at or added to: most members' objects
  // never are, and it would cost two blocks made and freed apiece.
  bool pathPending_ = false;
  uint32_t pathLength_ = 0;
  void MakePathCollection();
  uint32_t attributeState_ = 0;
  uint32_t attributeSupport_ = 0;
  // Null, nameInline_ or a block of its own: a member's name nearly always
  // fits in the object, and no block is made and freed for it.
  char* name_ = nullptr;
  char nameInline_[64];
  char* name2_ = nullptr;
  // Strings: only the bytes up to the terminator are ever read, so a new
  // object (one for every member) does not clear the rest.
  char dataFile_[kDecNameSize];
  uint32_t dataFileLength_ = 0;  // of dataFile_, kept by SetDataFile
  uint32_t dataFileSets_ = 0;    // SetDataFile calls that stored a path
  char renameName_[kDecNameSize];
  char mimeContentType_[66] = {};
  IDecObject* parent_;
  // The count of ancestors, taken at construction when every ancestor is
  // an object of this class (whose parent never changes after it is made);
  // -1 otherwise, and GetDepth walks the chain each time. The walk asks
  // it for every member, and the host's sink again.
  int64_t depth_ = -1;
  uintptr_t engineInterface_ = 0;
  uint32_t nameCharset_ = 130;
  uint32_t nameType_ = 1;
  uint8_t canDelete_ = 0, canModify_ = 0, canReplace_ = 0, canRename_ = 0;
  uint32_t malformedType_ = 0;
  uint32_t protectionKind_ = 0;
  uint32_t malformedReason_ = 0;
  uint32_t containerType_ = 0;
  uint32_t itemType_ = 0;
  uint32_t attrs_ = 0, attrType_ = 0;
  uint32_t year_ = 1980, month_ = 1, day_ = 1;
  uint32_t hour_ = 0, minute_ = 0, second_ = 0, millisecond_ = 0;
  uint64_t uncompressedSize_ = UINT64_MAX;
  uint64_t compressedSize_ = UINT64_MAX;
  DecFile cachedFile_ = nullptr;
  const uint8_t* cachedBuffer_ = nullptr;  // the head while a file is cached: headStore_ or lent bytes
  static constexpr uint32_t kHeadMax = 1024;
  // One per member's object: its memory is kept by the thread for the next.
  struct HeadStore : decomposer::DecRecycled<HeadStore> {
    uint8_t bytes[kHeadMax + 1];
  };
  std::unique_ptr<HeadStore> headStore_;
  uint32_t cachedBufferSize_ = 0;
  int64_t cachedFileSize_ = 0;
  char* dump_ = nullptr;
  // Slots from propertyEnd_ on were never used and are not initialized;
  // lookups, additions and the release stop there.
  Property properties_[kDecPropertyCount];
  uint32_t propertyEnd_ = 0;
  // Set once a slot below propertyEnd_ lost its name (a property removed,
  // or one added under the empty name): only then may a new property take
  // a slot below the end, so only then is one looked for.
  bool propertyHoles_ = false;
  // The slot of each known name (kNoSlot: not set).
  static constexpr uint8_t kNoSlot = 0xFF;
  // What a lookup of a missing property answers (DECERR_GENERIC).
  static constexpr DECRESULT kNotFound = decomposer::DecErr(decomposer::DECERR_GENERIC);
  uint8_t knownSlot_[kKnownNames];
  decomposer::FastArray<DecEngineTracking*, 9> candidates_{true};
  uint32_t candidateCount_ = 0;
  uint32_t candidateLimit_ = 2;
};

// CDecEngine::IsObjectOfType (flag 1 when the object's content type is
// absent or in the zero-ended list), inline: most engines ask it of every
// object offered to them and turn most objects down on it.
inline DECRESULT DecIsObjectOfType(IDecContainerObjectEx* object, const uint32_t* types, uint8_t* flag) {
  if (!object || !types || !flag) return decomposer::DecErr(decomposer::DECERR_INVALID_PARAMS);
  uint32_t type = 0;
  const CDecObj* own = CDecObj::Own(object);
  if ((own ? own->GetKnownProperty(CDecObj::kKnownContentType, &type)
           : object->GetProperty(DECPROP_CONTENT_TYPE, &type)) < 0) {
    *flag = 1;
    return 0;
  }
  *flag = 0;
  for (const uint32_t* t = types; *t; ++t) {
    if (*t == type) {
      *flag = 1;
      break;
    }
  }
  return 0;
}

DECRESULT DecNewFileObject(const char* name, uint32_t charset, const char* dataFile, IDecContainerObjectEx** out);
DECRESULT DecDeleteFileObject(IDecContainerObjectEx* object);
