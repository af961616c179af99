#include "decomposer/core/decomposer.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <typeinfo>

#include "decomposer/core/budget/budgetsink.h"
#include "decomposer/core/decobj.h"
#include "decomposer/core/rebuild/rebuildcheck.h"
#include "decomposer/core/scratch.h"
#include "decomposer/core/budget/walkbudget.h"
#include "decomposer/core/ziptail.h"
#include "decomposer/io/accessmanager.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/io/iofilter.h"

using decomposer::DecErr;
using namespace decomposer;

namespace {

// Taken and moved through std::atomic_ref.
alignas(std::atomic_ref<uint32_t>::required_alignment) uint32_t g_objectIdCounter = 0x10000000;
// The option stamps of all decomposers come from one count: a decomposer
// made where another one was never shows that one's stamp.
std::atomic<uint64_t> g_optionStamp{0};

// Defaults in the order the constructor stores them; eleven pairs stay free
// for the host's options.
const uint32_t kDefaults[][2] = {
    {1000, 0},    {1001, 0},     {1002, 0}, {1003, 0},    {1006, 204800}, {1021, 16384},
    {1011, 0},    {1012, 0},     {1013, 0}, {1014, 0},    {1015, 0},      {1016, 1},
    {1017, 1},    {1018, 0},     {1019, 46}, {1020, 4096}, {1022, 0},     {1025, 0},
    {1032, 1024}, {1028, 36},    {1029, 0}, {1030, 0},    {1031, 0},      {1035, 30000000},
    {1034, 0},    {1036, 1},     {1037, 2}, {1038, 0},    {1039, 3},      {1040, 30},
    {1041, 0},    {1042, 0},
};
static_assert(sizeof kDefaults / sizeof kDefaults[0] == 32);

// Runs Finish when a ProcessObject call is done, also when an exception
// unwinds it, so the object always gets its data file path back.
struct TrackerDone {
  void operator()(CDecChangeTracker* tracker) const { tracker->Finish(); }
};

// What one ProcessObject call works in, taken from the thread's reused
// areas (see DecScratch).
struct ObjectFrame {
  char name[kDecNameSize];
  CDecChangeTracker tracker;
};

// Holds a sub-range filter installed for one engine call.
class FilterHold {
 public:
  ~FilterHold() { Drop(); }
  void Install(CSubRangeFilter* filter) {
    filter_ = filter;
    filter_->AddRef();
    DecAddIOFilter(filter_);
  }
  void Drop() {
    if (!filter_) return;
    DecRemoveIOFilter(filter_);
    filter_->Release();
    filter_ = nullptr;
  }

 private:
  CSubRangeFilter* filter_ = nullptr;
};

// The object's content type, -1 when it has none.
inline int64_t ContentTypeOf(IDecContainerObjectEx* object, const CDecObj* own) {
  uint32_t type = 0;
  const DECRESULT r = own ? own->GetKnownProperty(CDecObj::kKnownContentType, &type)
                          : object->GetProperty(DECPROP_CONTENT_TYPE, &type);
  return r >= 0 ? int64_t(type) : -1;
}

}  // namespace

std::recursive_mutex& DecDecomposerLock() {
  static std::recursive_mutex lock;
  return lock;
}

void DecSetObjectIdCounterForTest(uint32_t value) {
  std::lock_guard<std::recursive_mutex> guard(DecDecomposerLock());
  std::atomic_ref<uint32_t>(g_objectIdCounter).store(value);
}

// --- Change tracker ----------------------------------------------------------------

void CDecChangeTracker::Begin(IDecContainerObjectEx* object, uint16_t* action, char* name) {
  object_ = object;
  action_ = action;
  name_ = name;
  *action_ = 0;
  name_[0] = 0;
  object_->GetCanModify(&canModify_);
  // A tracker is reused from object to object: no earlier path stays.
  dataFile_[0] = 0;
  uint32_t size = sizeof dataFile_;
  object_->GetDataFile(dataFile_, &size);
  own_ = CDecObj::Own(object);
  if (own_) dataFileSets_ = own_->DataFileSets();
  replaced_ = false;
}

DECRESULT CDecChangeTracker::Apply(uint16_t action, const char* name) {
  if (*action_ == kDecActionDelete && action != kDecActionNone) return DecErr(DECERR_INVALID_DELETE);
  switch (action) {
    case kDecActionNone:
      return 0;
    case kDecActionChanged:
      // The data changed under the cached stream and head: an engine after
      // this answer reads the file as it is now.
      object_->CloseCached();
      *action_ = kDecActionChanged;
      break;
    case kDecActionReplaced: {
      // A replacement needs a file; an empty name would leave the object
      // without data.
      if (!name || !*name) return DecErr(DECERR_GENERIC);
      // The cached handle and head belong to the data file being replaced
      // (and perhaps removed): the next reader opens the new one.
      object_->CloseCached();
      if (replaced_) {
        char current[kDecNameSize];
        uint32_t size = sizeof current;
        object_->GetDataFile(current, &size);
        if (strcmp(current, name) != 0) dec_remove(current);
      }
      DECRESULT r = object_->SetDataFile(name);
      if (r < 0) return r;
      replaced_ = true;
      object_->SetCanModify(1);
      *action_ = kDecActionChanged;
      break;
    }
    case kDecActionDelete:
      *action_ = kDecActionDelete;
      break;
    default:
      return DecErr(DECERR_GENERIC);
  }
  object_->SetProperty(DECPROP_HOST_CHANGED, 1);
  return 0;
}

void CDecChangeTracker::Finish() {
  name_[0] = 0;
  // A replacement may be removed and the original comes back: no handle of
  // the replacement stays cached on the object.
  if (replaced_) object_->CloseCached();
  if (*action_ == kDecActionChanged && replaced_) *action_ = kDecActionReplaced;
  if (*action_ == kDecActionReplaced) {
    uint32_t size = kDecNameSize;
    object_->GetDataFile(name_, &size);
  }
  if (*action_ == kDecActionDelete && replaced_) {
    char current[kDecNameSize];
    uint32_t size = sizeof current;
    object_->GetDataFile(current, &size);
    dec_remove(current);
  }
  object_->SetCanModify(canModify_);
  // Nearly every object keeps its path: storing it again would change
  // nothing.
  if (!own_ || own_->DataFileSets() != dataFileSets_) object_->SetDataFile(dataFile_);
}

// --- Decomposer ----------------------------------------------------------------------

CDecomposer::CDecomposer() {
  static_assert(kDecOptionCount < kNoSlot);
  memset(optionSlot_, kNoSlot, sizeof optionSlot_);
  for (const auto& pair : kDefaults) SetOption(pair[0], pair[1]);
}

CDecomposer::~CDecomposer() { free(engines_); }

DECRESULT CDecomposer::AddEngine(IDecEngineEx* engine) {
  if (!engine) return DecErr(DECERR_INVALID_PARAMS);
  engine->SetMaxExtractSize(kDecNoSizeLimit);
  if (engineCount_ >= engineCapacity_) {
    int64_t grown = engineCapacity_ == 0 ? 10 : int64_t(engineCapacity_) * 2;
    void* block = grown <= INT32_MAX ? realloc(engines_, size_t(grown) * sizeof(IDecEngineEx*)) : nullptr;
    if (!block) {
      engineCount_ = 0;
      return DecErr(DECERR_OUT_OF_MEMORY);
    }
    engines_ = static_cast<IDecEngineEx**>(block);
    engineCapacity_ = int32_t(grown);
  }
  if (engineCount_ < kMemoEngines) {
    const uint64_t bit = uint64_t(1) << engineCount_;
    typeAlone_ = engine->TurnsDownByTypeAlone() ? typeAlone_ | bit : typeAlone_ & ~bit;
    turnDownMemo_[engineCount_].store(0, std::memory_order_relaxed);
    for (auto& down : typeDown_) down.fetch_and(~bit, std::memory_order_relaxed);
  }
  engines_[engineCount_++] = engine;
  return 0;
}

DECRESULT CDecomposer::RemoveEngines() {
  engineCount_ = 0;
  typeAlone_ = 0;
  for (auto& memo : turnDownMemo_) memo.store(0, std::memory_order_relaxed);
  for (auto& down : typeDown_) down.store(0, std::memory_order_relaxed);
  return 0;
}

DECRESULT CDecomposer::SetTempDir(const char* dir) {
  DECRESULT result = 0;
  for (int32_t i = 0; i < engineCount_; ++i) {
    DECRESULT r = engines_[i]->SetTempDir(dir);
    if (r < 0) result = r;
  }
  return result;
}

DECRESULT CDecomposer::SetMaxExtractSize(int64_t size) {
  DECRESULT result = 0;
  for (int32_t i = 0; i < engineCount_; ++i) {
    DECRESULT r = engines_[i]->SetMaxExtractSize(size);
    if (r < 0) result = r;
  }
  return result;
}

DECRESULT CDecomposer::AbortProcess(uint8_t flag) {
  DECRESULT result = 0;
  for (int32_t i = 0; i < engineCount_; ++i) {
    DECRESULT r = engines_[i]->AbortProcess(flag);
    if (r < 0) result = r;
  }
  return result;
}

DECRESULT CDecomposer::SetOption(uint32_t id, uint32_t value) {
  if (id == 0) return DecErr(DECERR_INVALID_PARAMS);
  // Engines that keep what they read of the options read them again once
  // this moves (also on a set that fails: a read too many costs nothing).
  optionStamp_ = g_optionStamp.fetch_add(1) + 1;
  const uint32_t indexed = id - kOptionIndexBase;
  if (indexed < kOptionIndexSpan && optionSlot_[indexed] != kNoSlot) {
    options_[optionSlot_[indexed]].value = value;
    return 0;
  }
  OptionPair* slot = nullptr;
  for (OptionPair& pair : options_) {
    if (pair.id == id) {
      pair.value = value;
      return 0;
    }
    if (pair.id == 0 && !slot) slot = &pair;
  }
  if (!slot) return DecErr(DECERR_GENERIC);
  slot->id = id;
  slot->value = value;
  if (indexed < kOptionIndexSpan) optionSlot_[indexed] = uint8_t(slot - options_);
  return 0;
}

DECRESULT CDecomposer::GetOption(uint32_t id, uint32_t* value) {
  // The indexed ids first (every engine reads some for every object): id
  // 0 is never one of them.
  const uint32_t indexed = id - kOptionIndexBase;
  if (indexed < kOptionIndexSpan && value) {
    const uint8_t slot = optionSlot_[indexed];
    if (slot == kNoSlot) return DecErr(DECERR_GENERIC);
    *value = options_[slot].value;
    return 0;
  }
  if (id == 0 || !value) return DecErr(DECERR_INVALID_PARAMS);
  for (const OptionPair& pair : options_) {
    if (pair.id == id) {
      *value = pair.value;
      return 0;
    }
  }
  return DecErr(DECERR_GENERIC);
}

DECRESULT CDecomposer::ApplyIdentificationMode() {
  uint32_t mode = 0;
  if (GetOption(kOptIdentificationMode, &mode) >= 0 && mode >= 1 && mode <= 3) {
    return SetOption(kOptExtendedMalformity, mode == 1 ? 0 : 1);
  }
  DECRESULT r = 0;
  uint32_t extended = 0;
  if (GetOption(kOptExtendedMalformity, &extended) < 0 || extended > 1) {
    r = SetOption(kOptDeepIdBufferSize, 1024);
    r = SetOption(kOptExtendedMalformity, 0);
  }
  r = SetOption(kOptIdentificationMode, 4);
  return r;
}

DECRESULT CDecomposer::Process(IDecContainerObjectEx* object, IDecEventSink* sink, IDecIO* io, uint16_t* action,
                               char* name) {
  ApplyIdentificationMode();
  // A cause noted in an earlier walk on this thread is not this one's.
  DecForgetCause();
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  if (manager->PushIO(io) != 0) return DecErr(DECERR_OUT_OF_MEMORY);
  // Under a budget the engines get the sink that keeps it.
  CDecWalkBudget* budget = sink ? DecCurrentBudget() : nullptr;
  uint32_t version = 1;
  if (GetOption(kOptEventSinkVersion, &version) < 0) version = 1;
  CDecBudgetSink budgeted(sink, budget, version);
  DECRESULT r;
  try {
    r = ProcessObject(object, budget ? &budgeted : sink, io, action, name);
    if (budget) r = budgeted.Finish(object, r);
  } catch (...) {
    r = DecErr(DECERR_EXCEPTION);
  }
  manager->PopIO(io);
  return r;
}

DECRESULT CDecomposer::ProcessChild(IDecContainerObjectEx* child, IDecEventSink* sink, uint16_t* action,
                                    char* name) {
  if (!child || !sink || !action || !name) return DecErr(DECERR_INVALID_PARAMS);
  *action = kDecActionNone;
  name[0] = 0;
  // A walk out of its budget takes no further member.
  if (DecWalkStopped()) return DecCurrentBudget()->Code();
  uint32_t depth = 0;
  if (child->GetDepth(&depth) < 0) return DecErr(DECERR_GENERIC);
  if (depth >= depthCeiling_) return ReportTooDeep(child, sink);
  return ProcessObject(child, sink, nullptr, action, name);
}

// A member past the nesting ceiling is not processed, and never silently:
// the host gets it as the member's failure and answers for it as for any
// member an engine could not extract.
DECRESULT CDecomposer::ReportTooDeep(IDecContainerObjectEx* child, IDecEventSink* sink) {
  IDecObject* parentObject = nullptr;
  if (child->GetParent(&parentObject) < 0 || !parentObject) return DecErr(DECERR_TREE_TOO_DEEP);
  auto* parent = static_cast<IDecContainerObjectEx*>(parentObject);
  char childName[kDecNameSize] = {};
  uint32_t size = sizeof childName;
  child->GetName(childName, &size, nullptr);
  uint32_t version = 1;
  if (GetOption(kOptEventSinkVersion, &version) < 0) version = 1;
  uint8_t flag = 0;
  if (version == 2) return sink->OnChildErrorEx(parent, DecErr(DECERR_TREE_TOO_DEEP), childName, 2, &flag);
  return sink->OnChildError(parent, DecErr(DECERR_TREE_TOO_DEEP), childName, &flag);
}

uint32_t* CDecomposer::GetObjectIdCounter() { return &g_objectIdCounter; }

// Every member's temporary name takes an id: one exchange of the counter
// instead of a mutex taken and given back. The same sequence of ids, the
// wrap at 0x20000000 included.
uint32_t CDecomposer::NewObjectId() {
  std::atomic_ref<uint32_t> counter(g_objectIdCounter);
  uint32_t seen = counter.load(std::memory_order_relaxed);
  uint32_t value;
  do {
    value = seen > 0x1FFFFFFF ? 0x10000000 : seen;
  } while (!counter.compare_exchange_weak(seen, value + 1, std::memory_order_relaxed));
  return value;
}

bool CDecomposer::EngineListsType(int32_t index, uint32_t type) {
  uint32_t list[kDecMaxEngineTypes] = {};
  uint32_t count = 0;
  engines_[index]->GetTypes(list, &count);
  if (count > kDecMaxEngineTypes) count = kDecMaxEngineTypes;
  for (uint32_t i = 0; i < count; ++i) {
    if (list[i] == type) return true;
  }
  return false;
}

int32_t CDecomposer::FindEngineForType(uint32_t type) {
  if (engineCount_ < 2) return 0;
  for (int32_t i = 1; i < engineCount_; ++i) {
    if (EngineListsType(i, type)) return i;
  }
  return 0;
}

bool CDecomposer::AskTurnsDown(int32_t index, IDecContainerObjectEx* object, int64_t type) {
  const bool answer = engines_[index]->TurnsDown(object, type);
  turnDownMemo_[index].store(MemoKey(type) | (answer ? 2 : 0), std::memory_order_relaxed);
  if (answer && uint64_t(type + 1) < kTypeMasks)
    typeDown_[type + 1].fetch_or(uint64_t(1) << index, std::memory_order_relaxed);
  return answer;
}

bool CDecomposer::IsTypeHandled(uint32_t type) { return FindEngineForType(type) != 0; }

// After identification: an object of a type other than ZIP that ends in
// a ZIP. Such a file is two containers at once, and no rebuild of either
// may stand for it: a member acted on is acted on with the whole file.
bool CDecomposer::EndsInZipOfItsOwn(IDecContainerObjectEx* object, const char* dataFile, bool* onlyIfUnhandled) {
  *onlyIfUnhandled = false;
  const CDecObj* own = CDecObj::Own(object);
  uint32_t type = 0, zipName = 0;
  if ((own ? own->GetKnownProperty(CDecObj::kKnownContentType, &type)
           : object->GetProperty(DECPROP_CONTENT_TYPE, &type)) < 0)
    type = 0;
  if (type == 24 || type == 43) return false;
  // An untyped file of a ZIP's name goes to the ZIP engine anyway.
  if (type == 0 &&
      (own ? own->GetKnownProperty(CDecObj::kKnownZipName, &zipName)
           : object->GetPropertyStrict(DECPROP_ZIP_NAME, &zipName)) >= 0 &&
      zipName == 1)
    return false;
  uint32_t after = 0;
  if (!DecEndsInZip(object, dataFile, &after)) return false;
  // A ZIP followed by other bytes (a TAR's last member, padded) is walked
  // on its own only when nothing else walked the file.
  *onlyIfUnhandled = after != 0;
  if (after == 0) ForbidRebuild(object);
  return true;
}

void CDecomposer::ForbidRebuild(IDecContainerObjectEx* object) {
  object->SetCanReplace(0);
  object->SetCanModify(0);
}

DECRESULT CDecomposer::AskEngineError(IDecContainerObjectEx* object, IDecEventSink* sink, DECRESULT rc,
                                      uint16_t* action, char* name) {
  // The sink answers in the same name buffer: the engine's replacement (a
  // rebuild that ended in the error) is remembered, or an answer that
  // clears the name would leave its file behind.
  const std::string engineReplacement = name;
  if (rc != DecErr(DECERR_DATA_FILE_TOO_LARGE)) rc = sink->OnEngineError(object, rc, action, name);
  const bool kept = rc >= 0 && *action == kDecActionReplaced;
  if (!engineReplacement.empty() && !(kept && engineReplacement == name)) dec_remove(engineReplacement.c_str());
  // A replacement the answer does not accept is not left behind.
  if (name[0] && !kept) {
    if (engineReplacement != name) dec_remove(name);
    name[0] = 0;
  }
  return rc;
}

DECRESULT CDecomposer::ProcessObject(IDecContainerObjectEx* object, IDecEventSink* sink, IDecIO*, uint16_t* outAction,
                                     char* outName) {
  if (!object || !sink || !outAction || !outName) return DecErr(DECERR_INVALID_PARAMS);
  // The host's record of what becomes of each member, when it keeps one:
  // the object's place now, its final answer when it is done.
  CDecActionRecord* const record = DecCurrentActionRecord();
  struct RecordLeave {
    CDecActionRecord* record;
    ~RecordLeave() {
      if (record) record->Leave();
    }
  } recordLeave{record};
  if (record) record->Enter(object);
  DecScratch<ObjectFrame> frame;
  if (!frame) return DecErr(DECERR_OUT_OF_MEMORY);
  char* const nameBuffer = frame->name;
  nameBuffer[0] = 0;
  uint16_t action = 0;
  std::unique_ptr<CDecChangeTracker, TrackerDone> tracker;
  frame->tracker.Begin(object, outAction, outName);
  tracker.reset(&frame->tracker);
  object->SetRenameName(nullptr, 1);
  object->SetMIMEContentType(nullptr, 1);
  // The path as the tracker took it (an answer that replaces the data
  // leaves this as it was).
  const char* const dataFile = frame->tracker.OriginalDataFile();

  bool rangeCloseFailed = false;
  auto finish = [&](DECRESULT code) -> DECRESULT {
    tracker.reset();
    if (record) record->Done(object, *outAction, outName);
    DECRESULT answer = sink->OnObjectEnd(object, code);
    if (object->CloseCached() == -1 || rangeCloseFailed) return DecErr(DECERR_CONTAINER_CLOSE);
    return answer;
  };
  // Applies an answer and forgets it, so that an engine which leaves its
  // outputs alone never has them applied twice.
  auto apply = [&]() -> DECRESULT {
    // Nearly every engine answers with no action, which changes nothing
    // whatever came before: no call for it.
    if (action == kDecActionNone) {
      nameBuffer[0] = 0;
      return 0;
    }
    DECRESULT r = tracker->Apply(action, nameBuffer);
    action = 0;
    nameBuffer[0] = 0;
    return r;
  };

  uint8_t process = 1;
  DECRESULT rc = sink->OnObjectBegin(object, &action, nameBuffer, &process);
  // After an engine's step: the error it returned asked about (when `ask`),
  // then its answer applied; a value when the walk of the object ends there.
  auto settle = [&](bool ask) -> std::optional<DECRESULT> {
    if (ask && rc < 0) {
      rc = AskEngineError(object, sink, rc, &action, nameBuffer);
      if (rc < 0) return finish(rc);
    }
    const DECRESULT applied = apply();
    if (applied < 0) return finish(applied);
    if (tracker->IsDeleted()) return finish(0);
    return std::nullopt;
  };
  if (rc < 0) return finish(rc);
  uint32_t mode = 2;
  if (GetOption(kOptIdentificationMode, &mode) < 0) mode = 2;
  if (process && (mode != 1 || action != 0)) {
    uint32_t limit = 0;
    if (GetOption(kOptFileSizeLimit, &limit) < 0) limit = 0;
    // Set by the call, read only when it succeeds.
    int64_t fileSize;
    if (dec_file_size(dataFile, &fileSize) != 0) return finish(DecErr(DECERR_CONTAINER_OPEN));
    if (uint64_t(fileSize) > (uint64_t(limit) << 30)) return finish(DecErr(DECERR_DATA_FILE_TOO_LARGE));
  }
  rc = object->SetName2("");
  if (rc < 0) return finish(rc);
  DECRESULT applied = apply();
  if (applied < 0) return finish(applied);
  if (!process || tracker->IsDeleted()) return finish(0);

  // Engine loop.
  CDecObj* const own = CDecObj::Own(object);
  uint8_t handled = 0;
  uint32_t oldType = 0;
  bool retried = false;
  bool zipTail = false, zipTailIfUnhandled = false;
  // The object's type as the engines' turn-down tests see it, read again
  // after every engine that was called (kUnread).
  constexpr int64_t kUnread = -2;
  int64_t type = kUnread;
  // The engines known to turn `type` down by the type alone.
  uint64_t downByType = 0;
  // The walk's own sink, when it is the one: its step is called directly.
  CDecBudgetSink* const budgeted =
      typeid(*sink) == typeid(CDecBudgetSink) ? static_cast<CDecBudgetSink*>(sink) : nullptr;
  for (int32_t i = 0; i < engineCount_; ++i) {
    rc = budgeted ? budgeted->Step() : sink->OnBeforeStep();
    if (rc < 0) return finish(rc);
    // Most engines turn most objects down on their type alone. Such an
    // engine is not called: its step (the check above) is taken all the
    // same, and its answer is the one it would give (go on, nothing
    // handled, no action), which leaves the retry mark, the answer and the
    // name as the step before left them. The identifier is always called.
    if (i > 0) {
      if (type == kUnread) {
        type = ContentTypeOf(object, own);
        downByType = TurnedDownByType(type);
      }
      if ((i < kMemoEngines && (downByType >> i & 1)) || TurnsDown(i, object, type)) {
        handled = 0;
        rc = 0;
        continue;
      }
    }
    rc = engines_[i]->Decompose(this, object, sink, &action, nameBuffer, &handled, &process);
    type = kUnread;
    // Only a malformity answer may ask for the retry: the option and the
    // reason are read for it alone, not after every engine.
    bool retry = false;
    if (rc == DecErr(DECERR_MALFORMED)) {
      uint32_t malformedType = 0, malformedReason = 0;
      object->GetMalformed(&malformedType, &malformedReason);
      uint32_t legacy = 0;
      if (GetOption(kOptHandleLegacyMissedId, &legacy) < 0) legacy = 0;
      retry = legacy != 0 && mode == 4 && malformedReason == 1;
    }
    if (retry) {
      retried = true;
      object->SetMalformed(0, 0);
      handled = 0;
      if (object->GetProperty(DECPROP_CONTENT_TYPE, &oldType) < 0) oldType = 0;
      object->SetProperty(DECPROP_CONTENT_TYPE, 0);
      object->SetCandidateTypeLimit(2);
      object->SetProperty(DECPROP_RETRY_IDENTIFY, 1);
    } else {
      // Once an engine asked for the retry, the engines after it (which no
      // longer see a type of theirs) keep the request for the deep pass.
      if (!retried && !(own && own->SetPresentKnownProperty(CDecObj::kKnownRetryIdentify, 0)))
        object->SetProperty(DECPROP_RETRY_IDENTIFY, 0);
    }
    if (auto end = settle(!retry)) return *end;
    if (i == 0 && process) zipTail = EndsInZipOfItsOwn(object, dataFile, &zipTailIfUnhandled);
    if (!process) break;
  }
  uint32_t walkedAs = 0;
  if (zipTail && zipTailIfUnhandled) {
    zipTail = !handled;
    if (zipTail) ForbidRebuild(object);
  }
  if (zipTail && object->GetContainerType(&walkedAs) >= 0 && walkedAs != 24) {
    // Walked as the ZIP it ends in as well (after whatever its type made
    // of it), with the ZIP engine told to take it.
    const int32_t zip = FindEngineForType(24);
    if (zip > 0) {
      rc = sink->OnBeforeStep();
      if (rc < 0) return finish(rc);
      uint8_t zipHandled = 0, resume = 0;
      object->SetProperty(DECPROP_ZIP_TAIL, 1);
      rc = engines_[zip]->Decompose(this, object, sink, &action, nameBuffer, &zipHandled, &resume);
      object->SetProperty(DECPROP_ZIP_TAIL, 0);
      if (auto end = settle(true)) return *end;
      if (zipHandled) handled = 1;
    }
  }
  if (handled) return finish(0);

  uint32_t extended = 0, retry = 0;
  bool extendedOn = GetOption(kOptExtendedMalformity, &extended) >= 0 && extended == 1;
  // Ours: the known property's slot, as the look-up by name would find it.
  bool retryOn = (own ? own->GetKnownProperty(CDecObj::kKnownRetryIdentify, &retry)
                      : object->GetProperty(DECPROP_RETRY_IDENTIFY, &retry)) >= 0 &&
                 retry == 1;
  if (engineCount_ > 0 && (extendedOn || (retryOn && mode == 4))) {
    // Deep pass.
    object->SetProperty(DECPROP_DEEP_IDENTIFY, 1);
    uint32_t selectedType = 0, selectedOffset = 0;
    int32_t selectedEngine = 0;
    rc = sink->OnBeforeStep();
    if (rc < 0) return finish(rc);
    rc = engines_[0]->Decompose(this, object, sink, &action, nameBuffer, &handled, &process);
    if (auto end = settle(true)) return *end;

    // Candidate choice.
    uint32_t n = object->GetCandidateTypeCount();
    uint32_t j = n;
    for (uint32_t k = 0; k < n; ++k) {
      uint32_t type = 0;
      object->GetCandidateType(&type, nullptr, k);
      if (type != oldType) {
        j = k;
        break;
      }
    }
    uint32_t zip = 0;
    bool zipName = object->GetProperty(DECPROP_ZIP_NAME, &zip) >= 0 && zip == 1;
    bool selected = false;
    if (retried) {
      if (j == n) {
        handled = 0;
        if (zipName && oldType != 24) {
          n = 1;
          selectedType = 24;
          selected = true;
        } else {
          n = 0;
        }
      } else {
        object->GetCandidateType(&selectedType, &selectedOffset, j);
        selected = true;
      }
    } else if (n > 0) {
      if (j == n && zipName) {
        selectedType = 24;
      } else {
        object->GetCandidateType(&selectedType, &selectedOffset, 0);
      }
      selected = true;
    }
    if (selected) {
      selectedEngine = FindEngineForType(selectedType);
      object->SetProperty(DECPROP_CONTENT_TYPE, selectedType);
    }

    uint32_t modeNow = 0;
    if (GetOption(kOptIdentificationMode, &modeNow) >= 0) {
      uint32_t retryNow = 0;
      object->GetProperty(DECPROP_RETRY_IDENTIFY, &retryNow);
      if ((modeNow == 3 || (retryNow == 1 && modeNow == 4)) && n > 0) {
        // Run the selected engine, over the candidate's range when it
        // starts inside the file.
        FilterHold hold;
        if (selectedOffset != 0) {
          std::unique_ptr<char[]> path(new (std::nothrow) char[kDecNameSize]);
          if (!path) return finish(0);
          uint32_t pathSize = kDecNameSize;
          object->GetDataFile(path.get(), &pathSize);
          if (object->CloseCached() == -1) return finish(DecErr(DECERR_CONTAINER_CLOSE));
          auto* filter = new (std::nothrow) CSubRangeFilter(path.get(), selectedOffset, 0);
          if (!filter) return finish(0);
          if (!filter->HasName()) {
            delete filter;
            return finish(0);
          }
          hold.Install(filter);
        }
        rc = sink->OnBeforeStep();
        if (rc < 0) {
          hold.Drop();
          return finish(rc);
        }
        rc = engines_[selectedEngine]->Decompose(this, object, sink, &action, nameBuffer, &handled, &process);
        // A stream the engine left cached reads the range: it goes with
        // the filter, and a failed close is the object's answer at its end.
        if (selectedOffset != 0 && object->CloseCached() == -1) rangeCloseFailed = true;
        hold.Drop();
        if (rc < 0 && selectedOffset != 0) object->SetMalformed(selectedType, n <= 1 ? 6 : 5);
        if (auto end = settle(true)) return *end;
      }
    }

    // Malformity marking.
    if (!(handled && (n == 0 || modeNow != 2))) {
      uint32_t malformed = 0;
      object->GetMalformedType(&malformed);
      if (malformed == 0 && IsTypeHandled(selectedType)) object->SetMalformed(selectedType, n <= 1 ? 6 : 5);
    }
  }

  object->SetAttributeStateInitialized();
  if (handled) return finish(rc);
  uint32_t retryStrict = 0;
  if ((own ? own->GetKnownProperty(CDecObj::kKnownRetryIdentify, &retryStrict)
           : object->GetPropertyStrict(DECPROP_RETRY_IDENTIFY, &retryStrict)) >= 0 &&
      retryStrict == 1) {
    object->SetMalformed(oldType, 1);
    rc = AskEngineError(object, sink, DecErr(DECERR_MALFORMED), &action, nameBuffer);
  } else {
    rc = sink->OnObjectNotHandled(object, &action, nameBuffer);
  }
  if (rc < 0) return finish(rc);
  return finish(apply());
}

DECRESULT DecNewDecomposer(CDecomposer** out) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  *out = new (std::nothrow) CDecomposer();
  return *out ? 0 : DecErr(DECERR_OUT_OF_MEMORY);
}

DECRESULT DecDeleteDecomposer(CDecomposer* decomposer) {
  delete decomposer;
  return 0;
}

DECRESULT DecGetVersion(const char** out) {
  if (out) *out = "5.4.7.5";
  return 0;
}
