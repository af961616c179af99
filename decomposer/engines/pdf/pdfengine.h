// Engine 31: a PDF document's embedded files (name tree first, then file
// attachment annotations) and, as one text file "javaScriptFile.js", all
// its JavaScript become children. Documents are never rewritten; nothing
// external is opened and no script runs. Encrypted documents are opened
// with the user password the host gives, a few attempts at most.
#pragma once

#include "decomposer/core/decengine.h"
#include "decomposer/engines/common/engineskeleton.h"

DecEngineGlobals& PDFGlobals();

class CPDFEngine : public CDecEngine {
 public:
  static constexpr uint32_t kOptionExtractPDF = 1028;
  static constexpr uint32_t kExtractAttachments = 4;
  static constexpr uint32_t kExtractScripts = 32;
  static constexpr int kMaxPasswordAttempts = 3;

  DECRESULT AbortProcess(uint8_t flag) override;
  DECRESULT SetMaxExtractSize(int64_t limit) override;
  DECRESULT GetTypes(uint32_t* list, uint32_t* count) override;
  bool TurnsDown(IDecContainerObjectEx* object, int64_t type) override;
  bool TurnsDownByTypeAlone() override { return true; }
  DECRESULT Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                      uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) override;
};
