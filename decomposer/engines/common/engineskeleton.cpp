#include "decomposer/engines/common/engineskeleton.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "decomposer/core/decobj.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/core/scratch.h"
#include "decomposer/core/budget/walkbudget.h"
#include "decomposer/io/accessmanager.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/io/decfiles.h"

using namespace decomposer;

namespace {

constexpr uint32_t kDefaultMaxRatio = 14;
constexpr uint32_t kDefaultRatioThreshold = 30000000;

// The two paths of one child's steps (see DecScratch).
struct ChildPaths {
  char temp[kDecNameSize];
  char replacement[kDecNameSize];
};

void AnnounceSizes(IDecContainerObjectEx* object, uint64_t unpacked, uint64_t packed) {
  object->SetUncompressedSize(uint32_t(unpacked), uint32_t(unpacked >> 32));
  object->SetCompressedSize(uint32_t(packed), uint32_t(packed >> 32));
}

// Larger than a memory file may hold, size known.
bool DecTooLargeForMemory(uint64_t announced) {
  if (announced == UINT64_MAX) return false;
  IDecIO* io = CDecIOAccessManager::GetInstance()->GetCurrentIO();
  IDecFiles* files = io ? io->GetFiles() : nullptr;
  return files && announced > files->GetMemFileLimit();
}

}  // namespace

// A memory file that is announced larger than a memory file may grow
// would spill once its first MiB is written: copied out of memory, after
// the memory was grown step by step. Such a child starts as its temporary
// file on disk (the spill, done while it is empty); on failure it stays in
// memory and spills as usual.
void DecPlaceLargeChildOnDisk(const char* temp, uint64_t announced) {
  if (announced == UINT64_MAX || !temp || !DecIsMemName(temp)) return;
  IDecIO* io = CDecIOAccessManager::GetInstance()->GetCurrentIO();
  IDecFiles* files = io ? io->GetFiles() : nullptr;
  if (!files || announced <= files->GetMemFileLimit()) return;
  char real[kDecPathSize];
  files->GetRealFileName(temp, real, sizeof real);
}

uint64_t DecStoredSizeLimit(DecSizeFamily family, int64_t limit) {
  switch (family) {
    case DecSizeFamily::k32:
      return limit >= 1 && limit <= int64_t(kDecMaxExtractSize32) ? uint64_t(limit) : kDecMaxExtractSize32;
    case DecSizeFamily::k64:
      return limit > 0 ? uint64_t(limit) : uint64_t(kDecNoSizeLimit);
    case DecSizeFamily::kIgnored:
      break;
  }
  return 0;
}

bool DecAbortTaken(DecEngineGlobals& globals, DecAbortRule rule) {
  // The walk's own budget stops it as the kind's flag does.
  if (DecWalkStopped()) return true;
  if (rule == DecAbortRule::kAnyLeft) return globals.abort.load() != 0;
  uint8_t one = 1;
  return globals.abort.compare_exchange_strong(one, 0);
}

uint32_t DecReadOption(IDecomposerEx* decomposer, uint32_t id, uint32_t fallback) {
  uint32_t value = 0;
  if (!decomposer || decomposer->GetOption(id, &value) < 0) return fallback;
  return value;
}

int32_t DecReadSinkVersion(IDecomposerEx* decomposer) {
  return int32_t(DecReadOption(decomposer, kOptEventSinkVersion, 1));
}

void DecReadCompressionOptions(IDecomposerEx* decomposer, DecEngineGlobals& globals) {
  if (!DecRatioTestOn(decomposer)) {
    globals.maxRatio = 0;
    return;
  }
  uint32_t ratio = DecReadOption(decomposer, kOptMaxCompressionRatio, 0);
  globals.maxRatio = ratio ? ratio : kDefaultMaxRatio;
  globals.ratioThreshold = DecReadOption(decomposer, kOptCompressionThreshold, kDefaultRatioThreshold);
}

bool DecSizeLimitExceeded(const DecEngineGlobals& globals, uint64_t size) {
  const uint64_t limit = globals.sizeLimit.load();
  return limit != 0 && size > limit;
}

bool DecRatioExceeded(const DecEngineGlobals& globals, uint64_t unpacked, uint64_t packed) {
  const uint32_t ratio = globals.maxRatio.load();
  if (ratio == 0 || packed == 0 || unpacked < globals.ratioThreshold.load()) return false;
  return unpacked / packed > ratio;
}

DECRESULT DecCheckSizeAndRatio(const DecEngineGlobals& globals, uint64_t unpacked, uint64_t packed) {
  if (DecSizeLimitExceeded(globals, unpacked)) return DecErr(DECERR_CHILD_SIZE_LIMIT);
  if (DecRatioExceeded(globals, unpacked, packed)) return DecErr(DECERR_CHILD_RATIO_LIMIT);
  return 0;
}

DECRESULT DecSinkChildFound(IDecEventSink* sink, int32_t version, IDecContainerObjectEx* container,
                            const char* name, uint32_t charset, uint8_t* extract) {
  if (version == 1) return sink->OnChildFound(container, 0, name, charset, extract);
  if (version == 2) return sink->OnChildFoundEx(container, 0, name, 2, charset, extract);
  return DecErr(DECERR_BAD_OPTION_1016);
}

DECRESULT DecSinkChildBad(IDecEventSink* sink, int32_t version, IDecContainerObjectEx* container, DECRESULT error,
                          const char* name, uint8_t* cont) {
  if (version == 1) return sink->OnChildError(container, error, name, cont);
  if (version == 2) return sink->OnChildErrorEx(container, error, name, 2, cont);
  return DecErr(DECERR_BAD_OPTION_1016);
}

DECRESULT DecMapChildOutcome(IDecContainerObjectEx* container, uint16_t outcome, uint16_t* action) {
  switch (outcome) {
    case kDecActionNone:
      return 0;
    case kDecActionChanged:
      return DecErr(DECERR_INVALID_CHANGE);
    case kDecActionReplaced:
      return DecErr(DECERR_INVALID_REPLACE);
    case kDecActionDelete: {
      uint8_t canDelete = 0, found = 0;
      uint32_t depth = 0;
      container->GetCanDelete(&canDelete);
      container->GetDeleteScope(&found, &depth);
      if (!canDelete && !found) return DecErr(DECERR_INVALID_DELETE);
      *action = kDecActionDelete;
      return 0;
    }
    default:
      return DecErr(DECERR_GENERIC);
  }
}

CDecChildWriter::CDecChildWriter(DecEngineGlobals& globals, DecAbortRule rule, uint64_t packedSize)
    : globals_(globals), rule_(rule), packed_(packedSize) {}

DECRESULT CDecChildWriter::Open(const char* path) {
  out_.reset(dec_fopen(path, "wb"));
  written_ = 0;
  return out_ ? 0 : DecErr(DECERR_TEMPFILE_OPEN);
}

DECRESULT CDecChildWriter::Account(uint64_t more) {
  if (DecAbortTaken(globals_, rule_)) return DecErr(DECERR_USER_CANCEL);
  written_ += more;
  return DecCheckSizeAndRatio(globals_, written_, packed_);
}

DECRESULT CDecChildWriter::Write(const void* data, size_t size) {
  if (!out_) return DecErr(DECERR_TEMPFILE_WRITE);
  DECRESULT rc = Account(size);
  // What the stream still holds back may fail on its way to the disk:
  // that failure came first, and is the one kept.
  if (rc < 0) return dec_fflush(out_.get()) != 0 ? DecErr(DECERR_TEMPFILE_WRITE) : rc;
  if (size && dec_fwrite(data, 1, size, out_.get()) != size) return DecErr(DECERR_TEMPFILE_WRITE);
  return 0;
}

DECRESULT CDecChildWriter::Close() {
  if (!out_) return 0;
  const bool failed = dec_ferror(out_.get()) != 0;
  if (!DecCloseStream(out_) || failed) return DecErr(DECERR_TEMPFILE_WRITE);
  return 0;
}

CDecSkeletonEngine::CDecSkeletonEngine(const DecEngineTraits& traits, DecEngineGlobals& globals)
    : traits_(traits), globals_(globals) {
  if (!traits_.types) {
    ownTypes_[0] = traits_.id;
    traits_.types = ownTypes_;
  }
}

DECRESULT CDecSkeletonEngine::AbortProcess(uint8_t flag) {
  if (!traits_.ignoresAbort) globals_.abort = flag;
  return 0;
}

DECRESULT CDecSkeletonEngine::SetMaxExtractSize(int64_t limit) {
  if (traits_.sizeFamily != DecSizeFamily::kIgnored) globals_.sizeLimit = DecStoredSizeLimit(traits_.sizeFamily, limit);
  return 0;
}

DECRESULT CDecSkeletonEngine::GetTypes(uint32_t* list, uint32_t* count) {
  if (!count) return DecErr(DECERR_INVALID_PARAMS);
  if (!traits_.listsTypes) return 0;
  if (list) {
    list[0] = traits_.id;
    *count = 1;
  } else {
    *count = 0;
  }
  return 0;
}

// Every object of a walk is offered to most engines, and the options rarely
// change between two objects: the values are taken from the decomposer
// again only when its option stamp moved (or it cannot give one), and are
// stored into the engine kind's variables on every call as a read would.
inline void CDecSkeletonEngine::ReadCommonOptions(IDecomposerEx* decomposer) {
  const uint64_t stamp = decomposer->OptionStamp();
  if (stamp == 0 || decomposer != options_.owner || stamp != options_.stamp) RereadCommonOptions(decomposer, stamp);
  sinkVersion_ = options_.sinkVersion;
  if (!traits_.compressionOptions) return;
  // Plain stores: only the values matter to the readers, not their order
  // with other memory (a locked exchange per engine and object otherwise).
  // The option is kept as read; whether the walk at hand bounds what a
  // stream past the ratio costs is the calling thread's, asked each time.
  if (!options_.ratioTest || DecWalkBounded()) {
    globals_.maxRatio.store(0, std::memory_order_release);
    return;
  }
  globals_.maxRatio.store(options_.maxRatio, std::memory_order_release);
  globals_.ratioThreshold.store(options_.ratioThreshold, std::memory_order_release);
}

DECRESULT CDecSkeletonEngine::Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                                        uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) {
  if (!decomposer || !object || !sink || !action || !name || !handled || !resume)
    return DecErr(DECERR_INVALID_PARAMS);
  *action = kDecActionNone;
  name[0] = 0;
  *handled = 0;
  *resume = 0;

  uint8_t mine = 1;
  bool typed = false;
  if (!TypeTestApplies(object)) {
    typed = true;
  } else if (traits_.typeTestFirst) {
    typed = true;
    if (DecIsObjectOfType(object, traits_.types, &mine) >= 0 && !mine) {
      *resume = 1;
      return 0;
    }
  }
  ReadCommonOptions(decomposer);
  ReadOwnOptions(decomposer);
  if (!typed && DecIsObjectOfType(object, traits_.types, &mine) >= 0 && !mine) {
    *resume = 1;
    return 0;
  }
  return DecomposeObject(decomposer, object, sink, action, name, handled, resume);
}

bool CDecSkeletonEngine::TurnsDown(IDecContainerObjectEx* object, int64_t type) {
  if (!object) return false;
  // An untyped object is every engine's to test.
  if (DecTypedAsNoneOf(type, traits_.types) && TypeTestApplies(object)) return true;
  if (!traits_.headTest) return false;
  const uint8_t* head = nullptr;
  uint32_t length = 0;
  return CDecObj::CachedHeadOf(object, &head, &length) && HeadRulesOut(head, length);
}

// The steps past the type test, out of line: most objects are turned down
// before them by most engines, which then set up no Context (a frame of a
// path and more) for them.
DECRESULT CDecSkeletonEngine::DecomposeObject(IDecomposerEx* decomposer, IDecContainerObjectEx* object,
                                              IDecEventSink* sink, uint16_t* action, char* name, uint8_t* handled,
                                              uint8_t* resume) {
  Context ctx;
  ctx.decomposer = decomposer;
  ctx.object = object;
  ctx.sink = sink;
  ctx.action = action;
  ctx.replacementName = name;
  uint32_t pathSize = sizeof ctx.dataFile;
  if (object->GetDataFile(ctx.dataFile, &pathSize) < 0) return DecErr(DECERR_CONTAINER_OPEN);
  int64_t size = 0;
  ctx.file = object->OpenDataFile(ctx.dataFile, "rb", &ctx.head, &ctx.headLength, &size);
  if (!ctx.file) return DecErr(DECERR_CONTAINER_OPEN);
  ctx.fileSize = size > 0 ? uint64_t(size) : 0;

  DECRESULT rc = 0;
  try {
    rc = TestSignature(ctx);
  } catch (const std::bad_alloc&) {
    rc = DecErr(DECERR_OUT_OF_MEMORY);
  }
  if (rc <= 0) {
    // A format that is not this engine's leaves the object's stream for
    // the next engine, which rewinds it as it takes it: most objects are
    // turned down by several engines, and each would open the data file
    // anew. The object closes it when it is done. A failed test, or a
    // stream left in error, is closed: the next reader starts afresh.
    if (rc < 0 || dec_ferror(ctx.file)) object->CloseCached();
    if (rc < 0) return rc;
    *resume = 1;
    return 0;
  }
  *handled = 1;
  object->SetContainerType(traits_.id);
  object->SetAttributeStateInitialized();

  uint8_t proceed = 1;
  rc = sink->OnContainerBegin(object, &proceed);
  if (rc >= 0 && !proceed) {
    CloseContainer(ctx, 0);
    object->CloseCached();
    return 0;
  }
  if (rc >= 0) {
    try {
      rc = Walk(ctx);
    } catch (const std::bad_alloc&) {
      rc = DecErr(DECERR_OUT_OF_MEMORY);
    }
    if (rc >= 0) rc = sink->OnContainerEnd(object, 0);
  }
  DECRESULT closed = 0;
  try {
    closed = CloseContainer(ctx, rc);
  } catch (const std::bad_alloc&) {
    closed = DecErr(DECERR_OUT_OF_MEMORY);
  }
  if (object->CloseCached() != 0 && closed >= 0) closed = DecErr(DECERR_CONTAINER_CLOSE);
  if (closed < 0) {
    // A failed close leaves no replacement behind: neither a file nor an
    // action that would point the decomposer at a partial one.
    if (name[0]) dec_remove(name);
    name[0] = 0;
    if (*action == kDecActionReplaced) *action = kDecActionNone;
    if (rc >= 0) rc = DecErr(DECERR_CONTAINER_CLOSE);
  }
  return rc;
}

void CDecSkeletonEngine::RereadCommonOptions(IDecomposerEx* decomposer, uint64_t stamp) {
  options_.owner = decomposer;
  options_.stamp = stamp;
  options_.sinkVersion = DecReadSinkVersion(decomposer);
  if (traits_.compressionOptions) {
    options_.ratioTest = DecReadOption(decomposer, kOptEnableCompressionCheck, 0) != 0;
    if (options_.ratioTest) {
      const uint32_t ratio = DecReadOption(decomposer, kOptMaxCompressionRatio, 0);
      options_.maxRatio = ratio ? ratio : kDefaultMaxRatio;
      options_.ratioThreshold = DecReadOption(decomposer, kOptCompressionThreshold, kDefaultRatioThreshold);
    }
  }
}

DECRESULT CDecSkeletonEngine::Busy(Context& ctx) {
  const DECRESULT rc = ctx.sink->OnBeforeStep();
  return rc < 0 ? rc : 0;
}

DECRESULT CDecSkeletonEngine::RunChild(Context& ctx, const DecChildInfo& info, const ChildWriteFn& write, bool* cont,
                                       const OutcomeFn& outcome) {
  *cont = false;
  AnnounceSizes(ctx.object, info.unpackedSize, info.packedSize);
  uint8_t extract = 1;
  DECRESULT rc = DecSinkChildFound(ctx.sink, sinkVersion_, ctx.object, info.name, info.charset, &extract);
  if (rc < 0) return rc;
  if (!extract) {
    *cont = true;
    return 0;
  }
  return ExtractChild(ctx, info, write, cont, outcome);
}

DECRESULT CDecSkeletonEngine::ExtractChild(Context& ctx, const DecChildInfo& info, const ChildWriteFn& write,
                                           bool* cont, const OutcomeFn& outcome) {
  *cont = false;
  if (traits_.singleChild) {
    DECRESULT busy = Busy(ctx);
    if (busy < 0) return busy;
  }
  char extension[kDecNameSize];
  GetFileExtension(info.name, 2, extension);
  DecScratch<ChildPaths> paths;
  if (!paths) throw std::bad_alloc();
  char* const temp = paths->temp;
  bool byWriter = false;
  const DECRESULT made = DecMakeChildFile(*this, extension, temp, ctx.decomposer, info.unpackedSize,
                                          !info.viewInPlace, info.writerCreates, &byWriter);
  if (made < 0) return made;
  CDecTempFileGuard tempGuard(temp);

  DECRESULT rc = write(temp);
  if (rc < 0) {
    if (byWriter) tempGuard.MakeIfNeverWritten();
    tempGuard.Remove();
    uint8_t goOn = 0;
    const DECRESULT answer = DecSinkChildBad(ctx.sink, sinkVersion_, ctx.object, rc, info.name, &goOn);
    *cont = answer >= 0 && goOn;
    return answer;
  }

  uint16_t childOutcome = 0;
  char* const childReplacement = paths->replacement;
  childReplacement[0] = 0;
  {
    CDecObj child(ctx.object);
    rc = child.SetName(info.name);
    if (rc < 0) return rc;
    child.SetNameType(2);
    rc = child.SetDataFile(temp);
    if (rc < 0) return rc;
    child.SetCanDelete(info.canDelete);
    child.SetCanModify(info.canModify);
    child.SetCanReplace(info.canReplace);
    child.SetCanRename(info.canRename);
    child.SetNameCharset(info.charset);
    rc = ctx.decomposer->ProcessChild(&child, ctx.sink, &childOutcome, childReplacement);
  }
  if (rc >= 0) {
    if (outcome) {
      rc = outcome(childOutcome, temp, childReplacement);
      // A path the engine cleared is its own from now on.
      if (!temp[0]) tempGuard.Release();
    } else {
      rc = DecMapChildOutcome(ctx.object, childOutcome, ctx.action);
    }
  }
  if (childOutcome == kDecActionReplaced && childReplacement[0]) dec_remove(childReplacement);
  if (rc >= 0) *cont = true;
  return rc;
}

DECRESULT CDecSkeletonEngine::MakeReplacementFile(Context& ctx) {
  std::unique_ptr<char[]> objectName(new char[kDecNameSize]);
  uint32_t size = kDecNameSize, charset = 0, nameType = 0;
  if (ctx.object->GetName(objectName.get(), &size, &charset) < 0) objectName[0] = 0;
  objectName[kDecNameSize - 1] = 0;
  ctx.object->GetNameType(&nameType);
  char extension[kDecNameSize];
  GetFileExtension(objectName.get(), nameType, extension);
  if (CreateTempFile(extension, ctx.replacementName, ctx.decomposer) < 0) {
    ctx.replacementName[0] = 0;
    return DecErr(DECERR_TEMPFILE_CREATE);
  }
  return 0;
}

DECRESULT DecMakeChildFile(CDecEngine& engine, const char* extension, char* temp, IDecomposerEx* decomposer,
                           uint64_t announced, bool mayGoToDisk, bool writerCreates, bool* byWriter) {
  // A child placed on disk ahead of its bytes needs its file first.
  const bool onDisk = mayGoToDisk && DecTooLargeForMemory(announced);
  *byWriter = writerCreates && !onDisk;
  const DECRESULT made = *byWriter ? engine.CreateTempFileForWriter(extension, temp, decomposer)
                                   : engine.CreateTempFile(extension, temp, decomposer);
  if (made < 0) return DecErr(DECERR_TEMPFILE_CREATE);
  if (onDisk) DecPlaceLargeChildOnDisk(temp, announced);
  return 0;
}
