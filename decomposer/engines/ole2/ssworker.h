// The work of one Decompose of the OLE2 engine: the embedded-object pass,
// the stream walk, the child reports and submissions, the stream handlers
// chosen by name, and the rebuild of the container when the host changes,
// replaces or deletes a child that stands for an embedded object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "decomposer/core/decengine.h"
#include "decomposer/engines/common/engineskeleton.h"
#include "decomposer/engines/ole2/cfb/cfb.h"
#include "decomposer/engines/ole2/cfb/cfbembedded.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/io/decstream.h"
#include "decomposer/engines/ole2/cfb/pptrecords.h"

class IDecomposerEx;

// What the walk hands a stream handler, reused for every stream of a walk.
struct SSStreamContext {
  uint32_t index = 0;
  uint8_t raw[KorCfb::kEntrySize] = {};
  char name[64] = {};
  std::string tempPath;
  bool haveTempFile = false;
  bool limitHit = false;
  bool cancelled = false;
  bool reported = false;
  bool skipped = false;
  bool repeat = false;
  uint32_t packageMarker = 0;
  std::string embeddedName;
  // The PowerPoint walk, kept while the same stream is handled again.
  uint32_t currentEdit = 0;
  uint32_t objectOffset = 0;
  uint32_t objectLength = 0;
  bool compressed = false;
  KorCfb::PptRecordRange range;
};

// Where the child being processed came from, when it stands for an
// embedded object or its package payload.
struct SSEmbeddedInfo {
  uint32_t type = 0;  // 0 a whole object, 1 an OLE1 package payload, 2 an OOXML package payload
  KorCfb::EmbeddedOLEObject* object = nullptr;
  uint32_t marker = 0;  // 0x1111: the host may change the child
  std::string name;     // type 1: the package's label
  uint32_t documentKind = 0;
};

class CSSWorker {
 public:
  CSSWorker(CDecEngine* engine, DecEngineGlobals& globals, int32_t sinkVersion, IDecomposerEx* decomposer,
            IDecContainerObjectEx* container, IDecEventSink* sink, uint16_t* action, char* replacementName);
  ~CSSWorker();

  // The embedded-object pass (option 1038) and the stream walk over the
  // open compound file; false when it could not be done (the worker's
  // result says why when it is an error).
  bool Walk(KorCfb::CSSStorage* storage);
  DECRESULT Result() const { return result_; }
  // After OnContainerEnd: writes the rebuilt container when one is pending
  // and removes the scratch files; 0 or the error.
  DECRESULT Finish();

  // Rebuild steps, public for the tests of the library's users.
  // Removes X from the sibling tree below P in the working directory.
  DECRESULT UnlinkEntry(uint32_t parent, uint32_t entry);

 private:
  using Handler = bool (CSSWorker::*)(KorCfb::CSSStream*, SSStreamContext*, bool* quiet);

  bool ExtractStreams(KorCfb::CSSStorage* storage);
  bool Dispatch(KorCfb::CSSStream* stream, SSStreamContext* c, bool* quiet);
  bool ReportChild(const char* name, const char* override, uint64_t compressed, uint64_t uncompressed,
                   std::string* tempPath, bool* quiet);
  void ReportChildError();
  void ReportLimit(bool cancelled);
  bool SubmitChild();

  // Embedded objects (ssembedded.cpp).
  bool EmbeddedPass(KorCfb::CSSStorage* storage);
  DECRESULT ExtractEmbeddedObjects(KorCfb::EmbeddedList& list);
  bool ExtractEmbeddedObject(KorCfb::EmbeddedOLEObject* object, SSStreamContext* c, bool* quiet);
  DECRESULT ExtractEmbeddedStreams(KorCfb::EmbeddedOLEObject* object, bool* quiet);

  // The rebuild (ssrebuild.cpp).
  DECRESULT ApplyChildOutcome(uint16_t outcome, bool childCanDelete, const char* childReplacementName);
  DECRESULT PrepareRebuild();
  DECRESULT DeleteEmbeddedObject();
  DECRESULT WriteRebuiltContainer();
  KorCfb::CSSDirectoryEntry* Working(uint32_t index);
  // The replacement writers.
  DECRESULT ReplaceEmbeddedObject(const char* path);
  DECRESULT OpenScratch();
  // A new stream entry of the working directory whose data `write` appends
  // to the scratch file (through WriteScratch).
  DECRESULT AppendEntry(const char16_t* name, uint16_t nameBytes, uint8_t colour, uint32_t left, uint32_t right,
                        uint32_t size, const std::function<DECRESULT()>& write);
  DECRESULT WriteScratch(const void* data, size_t size);
  DECRESULT CopyFileToScratch(DecFile file, uint64_t size);
  DECRESULT WritePackageObject(const char* path, DecFile file, uint32_t kind);
  DECRESULT WriteOle10NativeObject(const char* path, DecFile file);
  DECRESULT CopyStorageTree(KorCfb::CSSStorage* replacement);
  DECRESULT CopyStreamData(KorCfb::CSSStorage* replacement, const KorCfb::CSSDirectoryEntry* source);
  std::string RenameName() const;

  // Handler steps shared by all handlers.
  bool StreamName(SSStreamContext* c);
  bool SizeAndAbortTests(KorCfb::CSSStream* stream, SSStreamContext* c);
  bool Aborted() const;

  bool HandleDefaultStream(KorCfb::CSSStream* stream, SSStreamContext* c, bool* quiet);
  bool HandlePackageStream(KorCfb::CSSStream* stream, SSStreamContext* c, bool* quiet);
  bool HandleOle10NativeStream(KorCfb::CSSStream* stream, SSStreamContext* c, bool* quiet);
  bool HandleDataStream(KorCfb::CSSStream* stream, SSStreamContext* c, bool* quiet);
  bool HandlePowerPointStream(KorCfb::CSSStream* stream, SSStreamContext* c, bool* quiet);
  // One embedded object's data into the child's file: copied, or inflated
  // with its output counted against the size limit. 0, 1 failed,
  // 0x8004022e or DECERR_USER_CANCEL.
  DECRESULT ExtractPptObject(KorCfb::CSSStream* stream, SSStreamContext* c);
  // Moves to the next embedded object while the walk repeats; false when
  // the list could not be read on.
  bool AdvancePptObject(KorCfb::CSSStream* stream, SSStreamContext* c);

  // 0 copied (a read error keeps what was written), 1 failed,
  // DECERR_CHILD_DECRYPT when an encryption marker was met. `firstRun`:
  // the bytes of the copy's first run that the caller already read, into
  // `filled` where it is given, else into the run buffer (0: none).
  DECRESULT CopyStreamToFile(KorCfb::CSSStream* stream, DecFile out, uint64_t length, uint64_t start,
                             const char* name, uint32_t firstRun = 0, DecFillBuffer* filled = nullptr);
  // 0 inflated, 1 not inflatable, 0x8004022e over the size limit,
  // DECERR_USER_CANCEL on abort.
  DECRESULT InflateStreamToFile(KorCfb::CSSStream* stream, DecFile out, uint32_t length);

  CDecEngine* engine_;
  DecEngineGlobals& globals_;
  int32_t sinkVersion_;
  IDecomposerEx* decomposer_;
  IDecContainerObjectEx* container_;
  IDecEventSink* sink_;
  uint16_t* action_;
  char* replacementName_;
  KorCfb::CSSStorage* storage_ = nullptr;
  bool oleInOle_ = false;
  std::unique_ptr<SSEmbeddedInfo> embeddedInfo_;
  // The rebuild: the working copy of the directory, the ".rep" and ".tmp"
  // files, and whether a rebuilt container is to be written.
  std::vector<std::unique_ptr<KorCfb::CSSDirectoryEntry>> newDirectory_;
  bool haveDirectory_ = false;
  bool changed_ = false;
  std::string replacementPath_;
  std::string scratchPath_;
  DecStream scratch_;
  uint64_t scratchEnd_ = 0;
  std::string childName_;
  std::string childTempPath_;
  bool stop_ = false;
  DECRESULT result_ = 0;
  bool extractOle10NativeOnly_ = false;
  bool useOle10NativeChildName_ = false;
  std::unique_ptr<uint8_t[]> buffer_;
  // The runs of chunks a stream's copy reads at once (made for the first
  // stream longer than one chunk; null when it could not be made, and the
  // copy then goes chunk by chunk). Its blocks start on a cache line:
  // the kernel's copy into it, from sectors that start on 512-byte
  // boundaries, then never runs at a page offset just past its source,
  // where some processors' string moves are many times slower.
  struct alignas(64) RunBlock {
    uint8_t bytes[64];
  };
  std::unique_ptr<RunBlock[]> runBuffer_;
  // A stream's first run, read before its child's file exists, goes here
  // where the file system allows it: a new memory file then takes these
  // bytes as its own storage instead of a copy of them.
  DecFillBuffer firstRun_;
  uint8_t* RunBuffer();
  uint8_t* RunBytes() { return reinterpret_cast<uint8_t*>(runBuffer_.get()); }
};
