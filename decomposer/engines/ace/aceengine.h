// CACEEngine, engine 30: the members of ACE archives extracted one by one
// into temporary files and handed to the decomposer. The engine never
// rewrites an archive: a member's deletion becomes the container's.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "decomposer/core/decengine.h"

namespace KorACE {
struct FileInfo;
}

inline constexpr uint32_t kACEEngineId = 30;

class CACEEngine : public CDecEngine {
 public:
  DECRESULT AbortProcess(uint8_t flag) override;
  // Above 0 kept; 0 or negative: no limit.
  DECRESULT SetMaxExtractSize(int64_t size) override;
  DECRESULT Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                      uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) override;
  DECRESULT GetTypes(uint32_t* list, uint32_t* count) override;
  bool TurnsDown(IDecContainerObjectEx* object, int64_t type) override;
  bool TurnsDownByTypeAlone() override { return true; }

  struct Context;

 private:
  static int32_t BeforeMember(void* context, const KorACE::FileInfo& info, bool* extract,
                              std::string* output);
  static int32_t AfterMember(void* context, int32_t status, bool* stop);
  static int32_t PasswordNeeded(void* context, char* buffer, uint32_t size);
  DECRESULT SubmitChild(Context& c, DECRESULT code);

  std::atomic<int64_t> maxExtractSize_{INT64_MAX};
  uint32_t compressionThreshold_ = 0;
};
