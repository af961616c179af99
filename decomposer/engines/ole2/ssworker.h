// The work of one Decompose of the OLE2 engine: the stream walk, the child
// reports and submissions, and the stream handlers chosen by name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "decomposer/core/decengine.h"
#include "decomposer/engines/common/engineskeleton.h"
#include "decomposer/engines/ole2/cfb/cfb.h"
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

class CSSWorker {
 public:
  CSSWorker(CDecEngine* engine, DecEngineGlobals& globals, int32_t sinkVersion, IDecomposerEx* decomposer,
            IDecContainerObjectEx* container, IDecEventSink* sink, uint16_t* action);

  // The stream walk over the open compound file; false when it could not
  // be done (the worker's result says why when it is an error).
  bool Walk(KorCfb::CSSStorage* storage);
  DECRESULT Result() const { return result_; }

 private:
  using Handler = bool (CSSWorker::*)(KorCfb::CSSStream*, SSStreamContext*, bool* quiet);

  bool ExtractStreams(KorCfb::CSSStorage* storage);
  bool Dispatch(KorCfb::CSSStream* stream, SSStreamContext* c, bool* quiet);
  bool ReportChild(const char* name, const char* override, uint64_t compressed, uint64_t uncompressed,
                   std::string* tempPath, bool* quiet);
  void ReportChildError();
  void ReportLimit(bool cancelled);
  bool SubmitChild();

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
  // DECERR_CHILD_DECRYPT when an encryption marker was met.
  DECRESULT CopyStreamToFile(KorCfb::CSSStream* stream, DecFile out, uint64_t length, uint64_t start,
                             const char* name);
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
  std::string childName_;
  std::string childTempPath_;
  bool stop_ = false;
  DECRESULT result_ = 0;
  bool extractOle10NativeOnly_ = false;
  bool useOle10NativeChildName_ = false;
  std::unique_ptr<uint8_t[]> buffer_;
};
