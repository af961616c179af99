// The engine contract: IDecEngine and IDecEngineEx, which every engine
// implements, and CDecEngine, their shared base with the services engines
// use (type checks, extensions, temporary files, name cleaning).
#pragma once

#include <cstdint>

#include "decomposer/core/deccodes.h"
#include "decomposer/core/eventsink.h"
#include "decomposer/core/idecobject.h"

class IDecomposerEx;
class IDecIOAccessManager;

inline constexpr int64_t kDecNoSizeLimit = INT64_MAX;
// Engines that keep a 32-bit size limit store this for 0 and for anything
// above it.
inline constexpr uint32_t kDecMaxExtractSize32 = 2000000000;
// The most type ids the core asks an engine for.
inline constexpr uint32_t kDecMaxEngineTypes = 15;

class IDecEngine {
 public:
  virtual ~IDecEngine() = default;
  virtual DECRESULT AbortProcess(uint8_t flag) = 0;
  virtual DECRESULT SetTempDir(const char* dir) = 0;
  virtual DECRESULT SetMaxExtractSize(int64_t size) = 0;
  virtual DECRESULT SetIOAccess(IDecIOAccessManager* manager) = 0;
};

class IDecEngineEx : public IDecEngine {
 public:
  virtual DECRESULT Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                              uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) = 0;
  // With a list (room for kDecMaxEngineTypes): the type ids and their
  // number; without one the count is 0.
  virtual DECRESULT GetTypes(uint32_t* list, uint32_t* count) = 0;
  // True when Decompose, offered this object as it stands now, would only
  // turn it down (resume set, nothing handled, no action) and change
  // nothing the walk can see: the core then takes the engine's step, its
  // budget check included, without the call. False whenever that is not
  // certain; an engine that does not know says false. `type`: the
  // object's content type, -1 when it has none.
  virtual bool TurnsDown(IDecContainerObjectEx*, int64_t /*type*/) { return false; }
  // True when TurnsDown answers by the type alone, the same for every
  // object of a type for as long as the engine lives: the core then keeps
  // its answers by type and does not ask again.
  virtual bool TurnsDownByTypeAlone() { return false; }
};

// TurnsDown of an engine whose Decompose starts with its type test and
// nothing else the walk can see: a typed object of none of the zero-ended
// list's types.
inline bool DecTypedAsNoneOf(int64_t type, const uint32_t* list) {
  if (type < 0) return false;
  for (; *list; ++list) {
    if (*list == type) return false;
  }
  return true;
}

class CDecEngine : public IDecEngineEx {
 public:
  DECRESULT AbortProcess(uint8_t) override { return 0; }
  DECRESULT SetTempDir(const char* dir) override;
  DECRESULT SetMaxExtractSize(int64_t) override { return 0; }
  DECRESULT SetIOAccess(IDecIOAccessManager* manager) override;

  // Flag 1 when the object's content type is absent or in the zero-ended
  // list.
  static DECRESULT IsObjectOfType(IDecContainerObjectEx* object, const uint32_t* types, uint8_t* flag);
  static DECRESULT GetFileExtension(const char* path, uint32_t mode, char* out);
  // A name for a new temporary file in the engine's directory: eight
  // lower-case hexadecimal digits of a new object id and the cleaned
  // suffix. Without a directory the file system's private one is used.
  DECRESULT MakeTempFileName(const char* suffix, char* out, IDecomposerEx* decomposer);
  // MakeTempFileName, then creates the file empty: exclusively (never an
  // existing file or a planted link) for a real path.
  DECRESULT CreateTempFile(const char* suffix, char* out, IDecomposerEx* decomposer);
  // CreateTempFile for a caller whose writer creates the file ("wb") before
  // anything else: a memory name is only chosen, the writer's open makes
  // it (no empty file made, closed and opened again for every member). A
  // real path is created as CreateTempFile does.
  DECRESULT CreateTempFileForWriter(const char* suffix, char* out, IDecomposerEx* decomposer);
  DECRESULT GetTempDir(char* out);
  static DECRESULT SanitizeName(char* text);
  static DECRESULT CreateEmptyFile(const char* path);
  static DECRESULT GetExtensionPointer(const char* path, const char** out);

 protected:
  char tempDir_[kDecNameSize] = {};

 private:
  bool BuildTempName(const char* suffix, char* out, IDecomposerEx* decomposer);
  DECRESULT MakeTempFile(const char* suffix, char* out, IDecomposerEx* decomposer, bool memoryByWriter);
};

// Removes a temporary file when it goes out of scope unless released, so an
// exception that unwinds an engine to Process leaves no file behind.
class CDecTempFileGuard {
 public:
  explicit CDecTempFileGuard(const char* path = nullptr);
  ~CDecTempFileGuard();
  CDecTempFileGuard(const CDecTempFileGuard&) = delete;
  CDecTempFileGuard& operator=(const CDecTempFileGuard&) = delete;
  void Arm(const char* path);
  // Removes the file now (dec_remove); 0 or -1.
  int Remove();
  // A memory file left to its writer (CreateTempFileForWriter) that the
  // writer never made, having failed before its open, is made now, empty:
  // the removal then finds it and answers as for a file made ahead (the
  // host's filters see the same removals either way).
  void MakeIfNeverWritten();
  void Release() { path_[0] = 0; }
  const char* Path() const { return path_; }

 private:
  char path_[kDecNameSize];
};

// An engine whose format is not built yet: it claims nothing, but reports
// its id's content types so that type lookups and malformity marking act
// as with the real engine.
class CPlaceholderEngine : public CDecEngine {
 public:
  explicit CPlaceholderEngine(uint32_t id) : id_(id) {}
  DECRESULT Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                      uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) override;
  DECRESULT GetTypes(uint32_t* list, uint32_t* count) override;
  uint32_t Id() const { return id_; }

 private:
  uint32_t id_;
};

// The content types an engine id reports.
uint32_t DecEngineTypes(uint32_t id, uint32_t* list);
