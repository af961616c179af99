// The RTF engine (engine id 20): the objects an RTF document embeds, and
// the HTML text of RTF that encapsulates HTML, as children; a rebuilt
// document when the host changes, replaces or deletes one.
#pragma once

#include <atomic>
#include <cstdint>

#include "decomposer/core/decengine.h"

class CRTFEngine : public CDecEngine {
 public:
  DECRESULT AbortProcess(uint8_t flag) override;
  DECRESULT SetMaxExtractSize(int64_t size) override;
  DECRESULT Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                      uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) override;
  DECRESULT GetTypes(uint32_t* list, uint32_t* count) override;
  bool TurnsDown(IDecContainerObjectEx* object, int64_t type) override;

  // The engine-wide settings every RTF engine of the process shares.
  static std::atomic<uint32_t> maxExtractSize;  // 0: no limit yet
  static std::atomic<uint8_t> abortFlag;
};
