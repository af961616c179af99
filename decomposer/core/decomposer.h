// The decomposer core: CDecomposer walks one file and everything inside it,
// offering each object to its engines in table order and applying the
// host's answers through a CDecChangeTracker; the C entries that make and
// destroy decomposers.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "decomposer/core/decengine.h"
#include "decomposer/core/eventsink.h"
#include "decomposer/core/idecobject.h"

class IDecIO;

inline constexpr uint32_t kDecOptionCount = 43;
// The deepest member the core takes: beyond it a self-nesting container's
// member is reported to the host as DECERR_TREE_TOO_DEEP instead of
// recursing until the stack runs out. The host's own nesting limit is far
// lower.
inline constexpr uint32_t kDecDepthCeiling = 64;

enum : uint32_t {
  kOptExtractRTFHTML = 1002,
  kOptExtractOLE10NativeOnly = 1003,
  kOptEventSinkVersion = 1016,
  kOptExtendedMalformity = 1027,
  kOptEnableCompressionCheck = 1030,
  kOptMaxCompressionRatio = 1031,
  kOptDeepIdBufferSize = 1032,
  kOptIdentificationMode = 1033,
  kOptCompressionThreshold = 1035,
  kOptFileSizeLimit = 1037,
  kOptHandleLegacyMissedId = 1041,
  // Read by the hosts, not the decomposer: the budget of one top-level
  // file's on-access walk in MiB of all members, in members and in seconds,
  // and of any other walk (a scan's, a tool's) in MiB and members (0: none).
  kOptWalkBudgetMB = 1043,
  kOptWalkBudgetMembers = 1044,
  kOptOnAccessWalkSeconds = 1045,
  kOptOnDemandWalkBudgetMB = 1046,
  kOptOnDemandWalkBudgetMembers = 1047,
  // Any walk but an on-access one stops as a decompression bomb once what
  // it wrote passes both this floor in MiB and this multiple of the
  // scanned file's own size (0: none).
  kOptOnDemandBombFloorMB = 1048,
  kOptOnDemandBombMultiple = 1049,
};

class IDecomposer {
 public:
  virtual ~IDecomposer() = default;
  virtual DECRESULT AddEngine(IDecEngineEx* engine) = 0;
  virtual DECRESULT RemoveEngines() = 0;
  virtual DECRESULT SetTempDir(const char* dir) = 0;
  virtual DECRESULT SetMaxExtractSize(int64_t size) = 0;
  virtual DECRESULT AbortProcess(uint8_t flag) = 0;
  virtual DECRESULT SetOption(uint32_t id, uint32_t value) = 0;
  virtual DECRESULT GetOption(uint32_t id, uint32_t* value) = 0;
  virtual DECRESULT Process(IDecContainerObjectEx* object, IDecEventSink* sink, IDecIO* io, uint16_t* action,
                            char* name) = 0;
};

class IDecomposerEx : public IDecomposer {
 public:
  virtual DECRESULT ProcessChild(IDecContainerObjectEx* child, IDecEventSink* sink, uint16_t* action,
                                 char* name) = 0;
  virtual std::recursive_mutex* GetLock() = 0;
  virtual uint32_t* GetObjectIdCounter() = 0;
  virtual uint32_t NewObjectId() = 0;
  virtual std::recursive_mutex* GetLock2() = 0;
  virtual bool IsTypeHandled(uint32_t type) = 0;
  // A number that changes whenever an option of this decomposer is set and
  // is never shared by two decomposers of the process, so that an engine
  // may keep what it read of the options for as long as it stays the same.
  // 0: unknown (the options are read every time).
  virtual uint64_t OptionStamp() const { return 0; }
};

class CDecObj;

// Applies the host's answers to one object and restores its data file path
// and CanModify flag when the object is done.
class CDecChangeTracker {
 public:
  void Begin(IDecContainerObjectEx* object, uint16_t* action, char* name);
  DECRESULT Apply(uint16_t action, const char* name);
  bool IsDeleted() const { return *action_ == 3; }
  void Finish();
  // The object's data file as Begin found it.
  const char* OriginalDataFile() const { return dataFile_; }

 private:
  IDecContainerObjectEx* object_ = nullptr;
  // The object when it is ours, and its count of stored paths at Begin:
  // Finish then puts the path back only when one was stored since.
  const CDecObj* own_ = nullptr;
  uint32_t dataFileSets_ = 0;
  uint16_t* action_ = nullptr;
  char* name_ = nullptr;
  uint8_t canModify_ = 0;
  char dataFile_[kDecNameSize] = {};
  bool replaced_ = false;
};

class CDecomposer : public IDecomposerEx {
 public:
  CDecomposer();
  ~CDecomposer() override;
  CDecomposer(const CDecomposer&) = delete;
  CDecomposer& operator=(const CDecomposer&) = delete;

  DECRESULT AddEngine(IDecEngineEx* engine) override;
  DECRESULT RemoveEngines() override;
  DECRESULT SetTempDir(const char* dir) override;
  DECRESULT SetMaxExtractSize(int64_t size) override;
  DECRESULT AbortProcess(uint8_t flag) override;
  DECRESULT SetOption(uint32_t id, uint32_t value) override;
  DECRESULT GetOption(uint32_t id, uint32_t* value) override;
  DECRESULT Process(IDecContainerObjectEx* object, IDecEventSink* sink, IDecIO* io, uint16_t* action,
                    char* name) override;

  DECRESULT ProcessChild(IDecContainerObjectEx* child, IDecEventSink* sink, uint16_t* action, char* name) override;
  std::recursive_mutex* GetLock() override { return &lock_; }
  uint32_t* GetObjectIdCounter() override;
  uint32_t NewObjectId() override;
  std::recursive_mutex* GetLock2() override { return &lock2_; }
  bool IsTypeHandled(uint32_t type) override;
  uint64_t OptionStamp() const override { return optionStamp_; }

  DECRESULT ProcessObject(IDecContainerObjectEx* object, IDecEventSink* sink, IDecIO* io, uint16_t* action,
                          char* name);
  int32_t FindEngineForType(uint32_t type);
  DECRESULT ApplyIdentificationMode();

  int32_t EngineCount() const { return engineCount_; }
  int32_t EngineCapacity() const { return engineCapacity_; }
  IDecEngineEx* Engine(int32_t index) const { return index >= 0 && index < engineCount_ ? engines_[index] : nullptr; }
  // Tests lower the depth ceiling to reach it quickly.
  void SetDepthCeiling(uint32_t depth) { depthCeiling_ = depth; }

 private:
  struct OptionPair {
    uint32_t id;
    uint32_t value;
  };
  bool EngineListsType(int32_t index, uint32_t type);
  // Engine `index`'s TurnsDown, from the memo where it may be: the memo's
  // answer in line (some twenty engines are asked about every object), the
  // engine asked out of line.
  // An engine that looks at the object itself is called from here: out of
  // line its call cost a second frame, for some seven engines a member.
  bool TurnsDown(int32_t index, IDecContainerObjectEx* object, int64_t type) {
    if (index >= kMemoEngines || !(typeAlone_ >> index & 1)) return engines_[index]->TurnsDown(object, type);
    const uint64_t memo = turnDownMemo_[index].load(std::memory_order_relaxed);
    if ((memo & ~uint64_t(2)) == MemoKey(type)) return memo & 2;
    return AskTurnsDown(index, object, type);
  }
  static uint64_t MemoKey(int64_t type) { return uint64_t(type + 1) << 2 | 1; }
  // The engines (bit i: engine i, of the first kMemoEngines) known to turn
  // down every object of `type` by the type alone: one word read per
  // object, where the memo above is read for every engine. 0 for a type
  // past the table.
  uint64_t TurnedDownByType(int64_t type) const {
    const uint64_t slot = uint64_t(type + 1);
    return slot < kTypeMasks ? typeDown_[slot].load(std::memory_order_relaxed) : 0;
  }
  // The memo's engine asked, its answer kept.
  __attribute__((noinline)) bool AskTurnsDown(int32_t index, IDecContainerObjectEx* object, int64_t type);
  bool EndsInZipOfItsOwn(IDecContainerObjectEx* object, const char* dataFile, bool* onlyIfUnhandled);
  static void ForbidRebuild(IDecContainerObjectEx* object);
  DECRESULT AskEngineError(IDecContainerObjectEx* object, IDecEventSink* sink, DECRESULT rc, uint16_t* action,
                           char* name);
  DECRESULT ReportTooDeep(IDecContainerObjectEx* child, IDecEventSink* sink);

  std::recursive_mutex lock_;
  std::recursive_mutex lock2_;
  IDecEngineEx** engines_ = nullptr;
  int32_t engineCount_ = 0;
  int32_t engineCapacity_ = 0;
  OptionPair options_[kDecOptionCount] = {};
  // The slot of each option id from kOptionIndexBase on (kNoSlot: not
  // set): every engine reads several options for every object, and a scan
  // of the pairs for each read showed in the per-member cost. The pairs
  // stay the record; this only finds them.
  static constexpr uint32_t kOptionIndexBase = 1000;
  static constexpr uint32_t kOptionIndexSpan = 64;
  static constexpr uint8_t kNoSlot = 0xFF;
  uint8_t optionSlot_[kOptionIndexSpan];
  uint64_t optionStamp_ = 0;
  uint32_t depthCeiling_ = kDecDepthCeiling;
  // The turn-down answers of the first kMemoEngines engines that answer by
  // the type alone (typeAlone_), by the last type each was asked about:
  // the engine loop then passes them without touching the engine objects,
  // whose loads showed in every member's cost. One word a slot, so that
  // threads sharing the decomposer never see a type with another's
  // answer: 0 none; else bit 0 set, bit 1 the answer, the type + 1 above.
  static constexpr int32_t kMemoEngines = 64;
  uint64_t typeAlone_ = 0;
  std::atomic<uint64_t> turnDownMemo_[kMemoEngines] = {};
  // By content type + 1 (0: none): the engines that answered that they
  // turn the type down by the type alone. Such an answer holds for as
  // long as the engine lives, so a bit once set stays until the engine's
  // place is taken; threads that share the decomposer only ever add the
  // same answers, and a bit not yet seen costs the engine's question.
  static constexpr uint64_t kTypeMasks = 64;
  std::atomic<uint64_t> typeDown_[kTypeMasks] = {};
};

DECRESULT DecNewDecomposer(CDecomposer** out);
DECRESULT DecDeleteDecomposer(CDecomposer* decomposer);
DECRESULT DecGetVersion(const char** out);
// The process-wide lock of the object id counter.
std::recursive_mutex& DecDecomposerLock();
// Tests start the object id counter where they need it.
void DecSetObjectIdCounterForTest(uint32_t value);
