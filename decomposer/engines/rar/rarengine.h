// CRAREngine, decomposer engine 19: opens the objects typed RAR, reports
// the container and each entry to the host's event sink, extracts every
// wanted entry of the first volume into a temporary file and hands it back
// as a child. It never rewrites an archive.
#pragma once

#include <atomic>
#include <cstdint>

#include "decomposer/core/decengine.h"

inline constexpr uint32_t kRarEngineId = 19;

class CRAREngine : public CDecEngine {
 public:
  DECRESULT AbortProcess(uint8_t flag) override;
  DECRESULT SetMaxExtractSize(int64_t size) override;
  DECRESULT Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                      uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) override;
  DECRESULT GetTypes(uint32_t* list, uint32_t* count) override;
  bool TurnsDown(IDecContainerObjectEx* object, int64_t type) override;
  bool TurnsDownByTypeAlone() override { return true; }
  // The largest window any entry may ask for (0: 256 MiB).
  void SetWindowCap(uint64_t bytes) { windowCap_ = bytes; }

 private:
  std::atomic<int64_t> sizeLimit_{INT64_MAX};
  std::atomic<uint8_t> abort_{0};
  uint64_t windowCap_ = 0;
};
