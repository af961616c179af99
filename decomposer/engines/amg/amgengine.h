// Engine 1: holds its place in the engine list and handles no format. It
// can be loaded and called like any engine, lists no content type and
// offers every object on to the next engine, touching nothing else.
#pragma once

#include "decomposer/core/decengine.h"

class CAMGEngine : public CDecEngine {
 public:
  DECRESULT AbortProcess(uint8_t) override { return 0; }
  DECRESULT SetMaxExtractSize(int64_t) override { return 0; }
  DECRESULT Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                      uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) override;
  DECRESULT GetTypes(uint32_t* list, uint32_t* count) override;
  bool TurnsDown(IDecContainerObjectEx* object, int64_t type) override;
  bool TurnsDownByTypeAlone() override { return true; }
};
