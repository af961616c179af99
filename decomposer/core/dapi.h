// CDAPI, the object through which the host sets up decomposition: it reads
// and writes the options file dec3.cfg, creates the decomposer and its
// engines by id (CDecSDKEngine), and makes top-level objects. Results are
// plain: 0, -1 failure, -3 bad argument or too many engines, -4 no memory.
#pragma once

#include <cstdint>

#include "decomposer/core/decomposer.h"
#include "decomposer/core/enginetable.h"

inline constexpr uint32_t kDecMaxEngineSlots = 30;
inline constexpr uint32_t kDecConfigMaxEngines = 50;

// The options file as a record; allocated by ReadOptionsFile, freed by
// FreeOptions.
struct DecConfig {
  char* header;
  char** engineNames;
  int32_t* engineIds;
  int32_t engineCount;
  uint32_t memoryBudget;
  uint32_t reserved;
  uint32_t memFileLimit;
  uint32_t optionIds[kDecOptionCount];
  int32_t optionValues[kDecOptionCount];
  uint32_t spare;
};

struct DecOptionKey {
  uint32_t id;
  const char* key;
};
// The keys of the options file, in the order lines are matched: the
// decomposer's 36, then the hosts' walk budgets.
const DecOptionKey* DecOptionKeys(uint32_t* count);
const char* DecOptionKeyName(uint32_t id);

class IDAPI {
 public:
  virtual ~IDAPI() = default;
  virtual int ReadOptionsFile(const char* path, DecConfig** out) = 0;
  virtual int Reserved1() = 0;
  virtual int WriteOptionsFile(const char* path, const DecConfig* config) = 0;
  virtual int Reserved2() = 0;
  virtual void FreeOptions(DecConfig* config) = 0;
  virtual int CreateDecomposer(const char* header, char** names, const int32_t* ids, int32_t count,
                               IDecomposer** out) = 0;
  virtual int CreateDecomposerNoEngines(const void*, const void*, const void*, int32_t count, IDecomposer** out) = 0;
  virtual void DestroyDecomposer() = 0;
  virtual int NewFileObject(const char* name, uint32_t charset, const char* path, IDecContainerObjectEx** out) = 0;
  virtual int DeleteFileObject(IDecContainerObjectEx* object) = 0;
  virtual int Reserved3() = 0;
};

// One engine made by its id's create function and destroyed by its pair.
class CDecSDKEngine {
 public:
  CDecSDKEngine() = default;
  virtual ~CDecSDKEngine();
  CDecSDKEngine(const CDecSDKEngine&) = delete;
  CDecSDKEngine& operator=(const CDecSDKEngine&) = delete;

  bool Init(uint32_t id) { return Load(id); }
  bool Load(uint32_t id);
  bool AddTo(IDecomposer* decomposer);
  IDecEngineEx* Engine() const { return engine_; }

 private:
  IDecEngineEx* engine_ = nullptr;
  DecEngineCreate create_ = nullptr;
  DecEngineDestroy destroy_ = nullptr;
};

class CDAPI : public IDAPI {
 public:
  static int Create(IDAPI** out);
  static int Delete(IDAPI* api);
  static int GetVersion(const char** out);

  ~CDAPI() override;
  int ReadOptionsFile(const char* path, DecConfig** out) override;
  int Reserved1() override { return -1; }
  int WriteOptionsFile(const char* path, const DecConfig* config) override;
  int Reserved2() override { return -1; }
  void FreeOptions(DecConfig* config) override;
  int CreateDecomposer(const char* header, char** names, const int32_t* ids, int32_t count,
                       IDecomposer** out) override;
  int CreateDecomposerNoEngines(const void*, const void*, const void*, int32_t count, IDecomposer** out) override;
  void DestroyDecomposer() override;
  int NewFileObject(const char* name, uint32_t charset, const char* path, IDecContainerObjectEx** out) override;
  int DeleteFileObject(IDecContainerObjectEx* object) override;
  int Reserved3() override { return -1; }

  int32_t OptionCount() const { return optionCount_; }

 private:
  CDAPI() = default;
  CDecomposer* decomposer_ = nullptr;
  CDecSDKEngine* slots_[kDecMaxEngineSlots] = {};
  int32_t optionCount_ = 0;
};
