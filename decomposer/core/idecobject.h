// The decomposer object as the host, the core and the engines see it: one
// file being processed (the top-level file or an extracted member), its
// names, data file, permissions, properties, candidates and cached handle.
#pragma once

#include <cstdint>

#include "decomposer/core/deccodes.h"
#include "decomposer/io/fileops.h"

class IDecAttributeCollection;

inline constexpr uint32_t kDecNameSize = 4095;  // paths and names: at most 4094 characters

// Property keys: the channel by which the identification engine, the core
// and the engines talk about an object.
#define DECPROP_CONTENT_TYPE "433E96ECB98911DE8C9AED8D56D89593"
#define DECPROP_ARCHIVE_OFFSET "23C22504B98911DE83DA508D56D89593"
#define DECPROP_HOST_CHANGED "61F006997A7D4dd29AC693420D8711E9"
#define DECPROP_RETRY_IDENTIFY "76AF530C6092418AAC521153756021DA"
#define DECPROP_DEEP_IDENTIFY "32BFE982B98511DEA4B3A77056D89593"
#define DECPROP_ZIP_NAME "7D0323F1E4704f728AAE6135E7F47A09"
#define DECPROP_7Z_MARKER "0F1E4A82B98511DEA507396F56D89593"
#define DECPROP_PACKAGE_KIND "12234567B98512DEA507396F5623C225"
#define DECPROP_OOXML_PACKAGE "31537FF2DC9443faB160A58E425D416E"
#define DECPROP_OLE_MARKER "91A353F5F06D4cceAEC3F85BB398CBEC"
#define DECPROP_NO_DELETE_MEMBERS "F85540D697144511A37AFC851DD044DC"
// Set by the core while the ZIP engine is asked to walk a file of another
// type that ends in a ZIP.
#define DECPROP_ZIP_TAIL "5A3C1E0B7D2946F1B8C04E6A9D1F2B73"

// An identification candidate: a content type found at a start offset.
struct DecEngineTracking {
  uint32_t type;
  uint32_t offset;
};

class IDecObject {
 public:
  virtual ~IDecObject() = default;
  virtual uint32_t GetAttributeState() = 0;
  virtual uint32_t GetAttributeSupport() = 0;
  virtual IDecAttributeCollection* GetAttributeCollection(uint32_t index) = 0;
  virtual uint32_t GetAttributeCollectionCount() = 0;
  virtual DECRESULT GetName(char* buffer, uint32_t* size, uint32_t* charset) = 0;
  virtual DECRESULT GetName2(char* buffer, uint32_t* size, uint32_t* charset) = 0;
  virtual DECRESULT GetNameType(uint32_t* out) = 0;
  virtual DECRESULT GetParent(IDecObject** out) = 0;
  virtual DECRESULT GetDepth(uint32_t* out) = 0;
  virtual DECRESULT GetDataFile(char* buffer, uint32_t* size) = 0;
  virtual DECRESULT GetCanDelete(uint8_t* out) = 0;
  virtual DECRESULT GetDeleteScope(uint8_t* found, uint32_t* depth) = 0;
  virtual DECRESULT GetCanModify(uint8_t* out) = 0;
  virtual DECRESULT GetCanReplace(uint8_t* out) = 0;
  virtual DECRESULT GetCanRename(uint8_t* out) = 0;
  virtual DECRESULT GetPropertyStrict(const char* name, uint32_t* out) = 0;
  virtual DECRESULT GetProperty(const char* name, uint32_t* out) = 0;
  virtual DECRESULT SetProperty(const char* name, uint32_t value) = 0;
  virtual DECRESULT GetProperty64Value(const char* name, uint32_t* low, uint32_t* high) = 0;
  virtual DECRESULT GetProperty64(const char* name, uint64_t* out) = 0;
  virtual DECRESULT SetProperty64(const char* name, uint32_t low, uint32_t high) = 0;
  virtual DECRESULT GetStringProperty(const char* name, const char** out) = 0;
  virtual DECRESULT SetStringProperty(const char* name, const char* text) = 0;
  virtual DECRESULT RemoveProperty(const char* name) = 0;
  virtual DECRESULT CopyText(const char* source, char* destination) = 0;
  virtual DECRESULT GetRenameNamePointer(char** out) = 0;
  virtual DECRESULT SetRenameName(const char* text, uint8_t propagate) = 0;
  virtual DECRESULT GetMIMEContentTypePointer(char** out) = 0;
  virtual DECRESULT SetMIMEContentType(const char* text, uint8_t propagate) = 0;
  virtual DECRESULT GetAttributes(uint32_t* attrs, uint32_t* kind) = 0;
  virtual DECRESULT SetAttributes(uint32_t attrs, uint32_t kind) = 0;
  virtual DECRESULT GetTime(uint32_t* hour, uint32_t* minute, uint32_t* second, uint32_t* millisecond) = 0;
  virtual DECRESULT SetTime(uint32_t hour, uint32_t minute, uint32_t second, uint32_t millisecond) = 0;
  virtual DECRESULT GetDate(uint32_t* year, uint32_t* month, uint32_t* day) = 0;
  virtual DECRESULT SetDate(uint32_t year, uint32_t month, uint32_t day) = 0;
  virtual DECRESULT GetItemType(uint32_t* out) = 0;
  virtual DECRESULT SetItemType(uint32_t value) = 0;
  virtual DECRESULT GetMalformedType(uint32_t* out) = 0;
  virtual DECRESULT SetMalformedType(uint32_t value) = 0;
  virtual DECRESULT GetMalformed(uint32_t* type, uint32_t* reason) = 0;
  virtual DECRESULT SetMalformed(uint32_t type, uint32_t reason) = 0;
  // Pointer-sized: engines and the host keep object addresses here.
  virtual DECRESULT GetEngineInterface(uintptr_t* out) = 0;
  virtual DECRESULT SetEngineInterface(uintptr_t value) = 0;
  virtual const char* Dump(uint32_t mode) = 0;
  virtual DECRESULT ClearCandidateTypes() = 0;
  virtual DECRESULT AddCandidateType(uint32_t type, uint32_t offset) = 0;
  virtual DECRESULT GetFirstCandidateType(uint32_t* type, uint32_t* offset) = 0;
  virtual DECRESULT GetCandidateType(uint32_t* type, uint32_t* offset, uint32_t index) = 0;
  virtual uint32_t GetCandidateTypeCount() = 0;
  virtual DECRESULT SetProtection(uint32_t level) = 0;
  virtual DECRESULT GetProtection(uint32_t* level) = 0;
  virtual DECRESULT SetProtectionKind(uint32_t kind) = 0;
  virtual DECRESULT GetProtectionKind(uint32_t* kind) = 0;
};

class IDecContainerObject : public IDecObject {
 public:
  virtual DECRESULT GetContainerType(uint32_t* out) = 0;
  // 0x8004022d when the size is not known (all bits set); *out is written.
  virtual DECRESULT GetUncompressedSize(uint64_t* out) = 0;
  virtual DECRESULT GetCompressedSize(uint64_t* out) = 0;
};

class IDecObjectEx : public IDecContainerObject {
 public:
  virtual DECRESULT SetName(const char* text) = 0;
  virtual DECRESULT SetName2(const char* text) = 0;
  virtual DECRESULT SetNameType(uint32_t value) = 0;
  virtual DECRESULT SetNameCharset(uint32_t value) = 0;
  virtual DECRESULT SetParent(IDecObject* parent) = 0;
  virtual DECRESULT SetDataFile(const char* path) = 0;
  virtual DECRESULT SetCanDelete(uint8_t value) = 0;
  virtual DECRESULT SetCanModify(uint8_t value) = 0;
  virtual DECRESULT SetCanReplace(uint8_t value) = 0;
  virtual DECRESULT SetCanRename(uint8_t value) = 0;
  // Takes ownership; null is ignored.
  virtual void AddAttributeCollection(IDecAttributeCollection* collection) = 0;
  virtual void SetAttributeStateInitialized() = 0;
  virtual void SetAttributeSupportFull() = 0;
};

class ICachedDecObject {
 public:
  virtual ~ICachedDecObject() = default;
  // The data file opened once and kept with its first bytes (128 to 1024).
  virtual DecFile OpenCached(const char* path, const char* mode, const uint8_t** buffer, uint32_t* length,
                             uint32_t* size) = 0;
  virtual DecFile OpenDataFile(const char* path, const char* mode, const uint8_t** buffer, uint32_t* length,
                               int64_t* size) = 0;
  virtual int CloseCached() = 0;
};

class IDecContainerObjectEx : public IDecObjectEx, public ICachedDecObject {
 public:
  virtual DECRESULT SetContainerType(uint32_t value) = 0;
  virtual DECRESULT SetUncompressedSize(uint32_t low, uint32_t high) = 0;
  virtual DECRESULT SetCompressedSize(uint32_t low, uint32_t high) = 0;
  // The core resets it before a re-identification (the default is 2: at
  // most three candidates).
  virtual void SetCandidateTypeLimit(uint32_t limit) = 0;
};
