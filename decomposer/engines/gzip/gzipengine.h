// Engine 7: gzip, compress (.Z) and LZH (1F A0) files, each holding one
// member. The member is decompressed into a temporary file within the
// size and ratio limits, handed to the core, and after a change written
// back as a new gzip file that replaces the container.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "decomposer/core/decengine.h"
#include "decomposer/core/enginetable.h"

namespace decomposer {
struct GzStreamState;
}

class CGZipEngine : public CDecEngine {
 public:
  DECRESULT AbortProcess(uint8_t flag) override;
  // 1 to 2000000000 is kept, anything else is 2000000000.
  DECRESULT SetMaxExtractSize(int64_t size) override;
  DECRESULT Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                      uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) override;
  DECRESULT GetTypes(uint32_t* list, uint32_t* count) override;
  bool TurnsDown(IDecContainerObjectEx* object, int64_t type) override;

  // The member's name from the container's: ".tgz" and ".taz" become
  // ".tar", the other suffixes of the family are cut off.
  static std::string MemberName(const char* containerName);

 private:
  DECRESULT Extract(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink, uint16_t* action,
                    char* name);
  // Decodes the member of `gz`, opened on `dataFile` and read up to its
  // data, into `temp`; `gz` stays open (its owner closes it).
  DECRESULT Decompress(decomposer::GzStreamState* gz, const char* dataFile, const char* temp);
  DECRESULT Rebuild(IDecContainerObjectEx* object, uint16_t memberAction, const char* memberFile,
                    const char* replacement, const char* rebuildName, uint16_t* action, char* name);

  int32_t sinkVersion_ = 1;
  uint8_t storedName_ = 0;
};

// The engine kind's settings, shared by every gzip engine of the process.
struct GZipEngineSettings {
  std::atomic<uint32_t> sizeLimit{0};
  std::atomic<uint8_t> abort{0};
  std::atomic<uint32_t> ratioLimit{0};
  std::atomic<uint32_t> ratioThreshold{0};
};
GZipEngineSettings& GZipSettings();
