// The shape that the archive and document engines share: the settings one
// engine kind keeps for all its instances (abort flag, size limit, ratio
// test), the reading of the common options, the sink calls chosen by the
// sink version, the steps of one child with the mapping of its outcome, a
// child writer that runs the limit, ratio and abort tests on every block,
// and CDecSkeletonEngine, which runs the whole Decompose sequence around an
// engine's own format test and member walk.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "decomposer/core/decengine.h"
#include "decomposer/io/decstream.h"

class IDecomposerEx;

// The values one engine kind shares across its instances and threads. They
// are rewritten by every Decompose (options) and by AbortProcess and
// SetMaxExtractSize while other threads read them, hence atomics.
struct DecEngineGlobals {
  std::atomic<uint8_t> abort{0};
  std::atomic<uint64_t> sizeLimit{0};  // 0: no test
  std::atomic<uint32_t> maxRatio{0};   // 0: no ratio test
  std::atomic<uint32_t> ratioThreshold{0};
};

// How SetMaxExtractSize stores a limit.
enum class DecSizeFamily : uint8_t {
  k32,       // 1..2000000000 kept; 0, negative and larger values: 2000000000
  k64,       // above 0 kept; 0 and negative: no limit (INT64_MAX)
  kIgnored,  // the limit is not kept
};
uint64_t DecStoredSizeLimit(DecSizeFamily family, int64_t limit);

// A child's new temporary file announced larger than the memory-file limit
// starts on disk, so that its data is written once, not first into memory
// and then spilled. Unknown sizes (all ones) and files not in memory are
// left as they are; a failed placement leaves the file in memory.
void DecPlaceLargeChildOnDisk(const char* temp, uint64_t announced);
// A child's temporary file (name in temp, kDecNameSize bytes). A child
// announced larger than a memory file may hold (unless it is left where it
// lies, mayGoToDisk false) gets its file first, on disk ahead of its
// bytes; any other is left to its writer when writerCreates (a writer that
// opens it "wb" or "w+b" before anything else), else made empty.
// *byWriter: the file was left to the writer, so a writer that fails
// before its open must have it made before its removal
// (CDecTempFileGuard::MakeIfNeverWritten). DECERR_TEMPFILE_CREATE when no
// file can be made.
DECRESULT DecMakeChildFile(CDecEngine& engine, const char* extension, char* temp, IDecomposerEx* decomposer,
                           uint64_t announced, bool mayGoToDisk, bool writerCreates, bool* byWriter);

// Which abort value stops an extraction loop.
enum class DecAbortRule : uint8_t {
  kOneCleared,  // 1 stops, and the flag is cleared as the loop stops
  kAnyLeft,     // any value but 0 stops, the flag stays set
};
// True when the loop must stop (DECERR_USER_CANCEL): the kind's flag, or
// the calling thread's walk out of its budget (DecWalkStopped).
bool DecAbortTaken(DecEngineGlobals& globals, DecAbortRule rule);

// An option's value, or `fallback` when it cannot be read.
uint32_t DecReadOption(IDecomposerEx* decomposer, uint32_t id, uint32_t fallback);
// Option 1016; 1 when it cannot be read.
int32_t DecReadSinkVersion(IDecomposerEx* decomposer);
// Options 1030, 1031 (14 when unreadable or 0) and 1035 (30000000 when
// unreadable) into the ratio values; with 1030 off or unreadable the ratio
// test is off and the threshold keeps its last value.
void DecReadCompressionOptions(IDecomposerEx* decomposer, DecEngineGlobals& globals);

// A size equal to the limit passes.
bool DecSizeLimitExceeded(const DecEngineGlobals& globals, uint64_t size);
// unpacked ÷ packed (integer) above the maximum, once unpacked reaches the
// threshold; never with the test off or packed 0.
bool DecRatioExceeded(const DecEngineGlobals& globals, uint64_t unpacked, uint64_t packed);
// 0, 0x8004022e (size limit) or 0x80040230 (ratio), the size first.
DECRESULT DecCheckSizeAndRatio(const DecEngineGlobals& globals, uint64_t unpacked, uint64_t packed);

// OnChildFound (version 1) or OnChildFoundEx with name type 2 (version 2);
// 0x8004020c for any other version.
DECRESULT DecSinkChildFound(IDecEventSink* sink, int32_t version, IDecContainerObjectEx* container,
                            const char* name, uint32_t charset, uint8_t* extract);
// OnChildBad / OnChildBadEx likewise.
DECRESULT DecSinkChildBad(IDecEventSink* sink, int32_t version, IDecContainerObjectEx* container, DECRESULT error,
                          const char* name, uint8_t* cont);

// A child outcome for an engine that cannot rebuild its container: 0 ok;
// 1 0x8004025b; 2 0x8004025c; 3 action 3 when the container or an ancestor
// may be deleted, else 0x8004025d; others 0x800402c8.
DECRESULT DecMapChildOutcome(IDecContainerObjectEx* container, uint16_t outcome, uint16_t* action);

// A child's temporary file written block by block, each block tested for
// abort, size limit (bytes so far) and ratio (bytes so far against the
// packed size) before it is written.
class CDecChildWriter {
 public:
  CDecChildWriter(DecEngineGlobals& globals, DecAbortRule rule, uint64_t packedSize);
  // DECERR_TEMPFILE_OPEN when the file cannot be opened ("wb").
  DECRESULT Open(const char* path);
  // 0, DECERR_USER_CANCEL, 0x8004022e, 0x80040230 or DECERR_TEMPFILE_WRITE.
  DECRESULT Write(const void* data, size_t size);
  // The tests alone, for bytes a library writes by itself.
  DECRESULT Account(uint64_t more);
  // DECERR_TEMPFILE_WRITE when the close fails.
  DECRESULT Close();
  uint64_t Written() const { return written_; }
  void SetPackedSize(uint64_t packed) { packed_ = packed; }
  DecFile Stream() const { return out_.get(); }

 private:
  DecEngineGlobals& globals_;
  DecAbortRule rule_;
  uint64_t packed_;
  uint64_t written_ = 0;
  DecStream out_;
};

// What the engine reports of one child.
struct DecChildInfo {
  const char* name = "";
  uint32_t charset = 130;
  uint64_t unpackedSize = UINT64_MAX;  // announced on the container; all ones: unknown
  uint64_t packedSize = UINT64_MAX;
  uint8_t canDelete = 0, canModify = 0, canReplace = 0, canRename = 0;
  // The engine leaves a large member where it lies in the container's file
  // (a view): the child is not placed on disk ahead of its bytes.
  bool viewInPlace = false;
  // The write function opens the temporary file "wb" before anything else
  // it does that may succeed (it may fail before): a memory file is then
  // not made empty ahead of it (CreateTempFileForWriter).
  bool writerCreates = false;
};

// The engine's static description.
struct DecEngineTraits {
  uint32_t id = 0;
  const uint32_t* types = nullptr;  // zero-ended; null: {id}
  DecSizeFamily sizeFamily = DecSizeFamily::k32;
  bool typeTestFirst = false;       // type test before the options, no options for other types
  bool compressionOptions = true;   // reads 1030, 1031, 1035
  bool singleChild = false;         // OnBusy inside the child steps
  bool listsTypes = true;           // GetTypes answers the id
  bool ignoresAbort = false;
  // TypeTestApplies looks at the object (its own override): the type
  // test's answer is not the type's alone.
  bool typeTestOnObject = false;
  // HeadRulesOut answers for some heads (the engine's own override).
  bool headTest = false;
};

class CDecSkeletonEngine : public CDecEngine {
 public:
  DECRESULT AbortProcess(uint8_t flag) override;
  DECRESULT SetMaxExtractSize(int64_t limit) override;
  DECRESULT GetTypes(uint32_t* list, uint32_t* count) override;
  DECRESULT Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                      uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) override;
  // The type test: an object whose type is known and not one of the
  // engine's; else, with headTest, TestSignature's answer on the head the
  // object holds already. What Decompose reads of the options before
  // those tests is read again by every call that goes past them.
  bool TurnsDown(IDecContainerObjectEx* object, int64_t type) override;
  bool TurnsDownByTypeAlone() override { return !traits_.typeTestOnObject && !traits_.headTest; }

  int32_t SinkVersion() const { return sinkVersion_; }

 protected:
  // One Decompose call.
  struct Context {
    IDecomposerEx* decomposer = nullptr;
    IDecContainerObjectEx* object = nullptr;
    IDecEventSink* sink = nullptr;
    uint16_t* action = nullptr;
    char* replacementName = nullptr;  // kDecNameSize
    // A string: only the bytes up to its terminator are read, so a call
    // (one per engine and object) does not clear the rest.
    char dataFile[kDecNameSize];
    DecFile file = nullptr;           // the object's cached stream ("rb")
    const uint8_t* head = nullptr;    // its first bytes
    uint32_t headLength = 0;
    uint64_t fileSize = 0;
    void* engineState = nullptr;      // free for the engine
    std::shared_ptr<void> held;       // the engine's reader, released after the close

    Context() { dataFile[0] = 0; }
  };
  // Writes the child's data into the temporary file; 0 or the error.
  using ChildWriteFn = std::function<DECRESULT(const char* tempPath)>;
  // A rebuilding engine's answer to an outcome. The engine may keep the
  // child's temporary file or the host's replacement by clearing the path
  // (it then removes the file itself); otherwise both are removed.
  using OutcomeFn = std::function<DECRESULT(uint16_t outcome, char* tempPath, char* childReplacement)>;

  CDecSkeletonEngine(const DecEngineTraits& traits, DecEngineGlobals& globals);

  // Engine options besides 1016 and the compression ones.
  virtual void ReadOwnOptions(IDecomposerEx*) {}
  // False skips the type test for this object (an archive found at an
  // offset inside a file of another type).
  virtual bool TypeTestApplies(IDecContainerObjectEx*) { return true; }
  // True when TestSignature, given the object's head (`length` bytes of
  // the file's first, as the object holds them), answers 0 on them alone
  // without reading more or changing anything; an engine that overrides
  // it sets the traits' headTest.
  virtual bool HeadRulesOut(const uint8_t*, uint32_t) const { return false; }
  // The signature test on the opened data file: 1 claims, 0 is not this
  // format, an error is returned unclaimed.
  virtual DECRESULT TestSignature(Context& ctx) = 0;
  // The children.
  virtual DECRESULT Walk(Context& ctx) = 0;
  // Closing the container (a rebuilding engine writes it here); an error
  // becomes DECERR_CONTAINER_CLOSE and undoes any replacement.
  virtual DECRESULT CloseContainer(Context&, DECRESULT) { return 0; }

  // Step 6.1 of a multi-child engine: OnBusy, its negative answer or 0.
  DECRESULT Busy(Context& ctx);
  // Steps 6.2 to 6.4: sizes, OnChildFound, then (unless the host declined)
  // the child steps. `cont` is true when the walk may go on.
  DECRESULT RunChild(Context& ctx, const DecChildInfo& info, const ChildWriteFn& write, bool* cont,
                     const OutcomeFn& outcome = nullptr);
  // The child steps alone (temporary file, data, OnChildBad, child object,
  // ProcessChild, outcome, removal).
  DECRESULT ExtractChild(Context& ctx, const DecChildInfo& info, const ChildWriteFn& write, bool* cont,
                         const OutcomeFn& outcome = nullptr);
  // A new empty replacement file for the container, named into
  // ctx.replacementName; DECERR_TEMPFILE_CREATE on failure.
  DECRESULT MakeReplacementFile(Context& ctx);
  // True when a multi-child walk ends after this child.
  static bool WalkEnds(const Context& ctx, DECRESULT rc, bool cont) {
    return rc < 0 || !cont || *ctx.action == kDecActionDelete;
  }

  const DecEngineTraits& Traits() const { return traits_; }
  DecEngineGlobals& Globals() { return globals_; }

 private:
  // Options 1016, 1030, 1031 and 1035 as read for the decomposer and its
  // option stamp: read again only when the stamp changes.
  struct CommonOptions {
    const IDecomposerEx* owner = nullptr;
    uint64_t stamp = 0;
    int32_t sinkVersion = 1;
    bool ratioTest = false;
    uint32_t maxRatio = 0;
    uint32_t ratioThreshold = 0;
  };
  // Decompose once the object passed the type test.
  __attribute__((noinline)) DECRESULT DecomposeObject(IDecomposerEx* decomposer, IDecContainerObjectEx* object,
                                                      IDecEventSink* sink, uint16_t* action, char* name,
                                                      uint8_t* handled, uint8_t* resume);
  // In line in Decompose, which every engine runs for every object.
  __attribute__((always_inline)) inline void ReadCommonOptions(IDecomposerEx* decomposer);
  // The values again from the decomposer (its stamp moved); out of line,
  // so that the usual call is only the stamp's test and the stores.
  __attribute__((noinline)) void RereadCommonOptions(IDecomposerEx* decomposer, uint64_t stamp);

  DecEngineTraits traits_;
  DecEngineGlobals& globals_;
  uint32_t ownTypes_[2] = {};
  int32_t sinkVersion_ = 1;
  CommonOptions options_;
};
