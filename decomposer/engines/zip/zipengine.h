// CZipEngine, engine 24: claims ZIP archives (and self-extracting ZIPs),
// announces each member to the host's event sink, extracts the wanted ones
// into temporary files and hands them to the core as child objects.
#pragma once

#include <cstdint>

#include "decomposer/core/decengine.h"

class CZipFile;
namespace al {
class ALEntry;
}

inline constexpr uint32_t kZipEngineId = 24;
inline constexpr uint32_t kZipSfxType = 43;

class CZipEngine : public CDecEngine {
 public:
  // Wrong passwords tried for one member before it is reported.
  static constexpr int kMaxPasswordTries = 3;

  DECRESULT AbortProcess(uint8_t flag) override;
  DECRESULT SetMaxExtractSize(int64_t size) override;
  DECRESULT Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                      uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) override;
  DECRESULT GetTypes(uint32_t* list, uint32_t* count) override;
  // Decompose's own first test: not handed over as a ZIP tail, of a known
  // type that is not a ZIP, and not an untyped file of a ZIP's name.
  bool TurnsDown(IDecContainerObjectEx* object, int64_t type) override;

 private:
  struct Walk {
    IDecomposerEx* decomposer;
    IDecContainerObjectEx* container;
    IDecEventSink* sink;
    CZipFile* file;
    uint16_t* action;
    char* name;
  };
  DECRESULT EnumerateEntries(Walk& walk);
  DECRESULT ProcessEntry(Walk& walk, al::ALEntry* entry, const char* memberName, uint8_t* memberContinue,
                         uint32_t charset);
  DECRESULT ReportChildError(Walk& walk, DECRESULT code, const char* memberName, uint8_t* memberContinue);
  DECRESULT AskPassword(Walk& walk, char* password, bool* given);
  DECRESULT ApplyChildAction(Walk& walk, al::ALEntry* entry, IDecContainerObjectEx* child, uint16_t memberAction,
                             const char* replacement);
  DECRESULT PrepareRebuildNames(Walk& walk);
  // The OpenDocument test of an extracted "META-INF/manifest.xml".
  DECRESULT ScanManifest(const char* path, bool* encrypted);

  int32_t sinkVersion_ = 1;
  uint32_t maxRatio_ = 0;
  uint32_t ratioThreshold_ = 0;
};

DECRESULT DecNewZipEngine(IDecEngineEx** out);
DECRESULT DecDeleteZipEngine(IDecEngineEx* engine);
