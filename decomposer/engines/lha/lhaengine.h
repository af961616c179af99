// CLHAEngine, engine 12: members of LHA archives handed to the decomposer
// one by one, and the archive rebuilt when the host changes, replaces or
// deletes a member.
#pragma once

#include <cstdint>

#include "decomposer/core/decengine.h"

namespace KorLHA {
class CLHAArchive;
struct CLHAHeader;
}  // namespace KorLHA

inline constexpr uint32_t kLHAEngineId = 12;

class CLHAEngine : public CDecEngine {
 public:
  DECRESULT AbortProcess(uint8_t flag) override;
  // 1 to 2000000000 kept; 0, negative or larger: 2000000000.
  DECRESULT SetMaxExtractSize(int64_t size) override;
  DECRESULT Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                      uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) override;
  DECRESULT GetTypes(uint32_t* list, uint32_t* count) override;
  bool TurnsDown(IDecContainerObjectEx* object, int64_t type) override;
  bool TurnsDownByTypeAlone() override { return true; }

 private:
  struct Call;
  DECRESULT OpenArchive(IDecContainerObjectEx* container, uint8_t* handled, KorLHA::CLHAArchive* archive);
  DECRESULT ProcessMembers(Call& call);
  DECRESULT ProcessMember(Call& call, KorLHA::CLHAHeader* header, const char* name, bool* next);
  DECRESULT ApplyChildResult(Call& call, KorLHA::CLHAHeader* header, const char* childPath, uint16_t childAction,
                             const char* childReplacement);

  uint32_t eventSinkVersion_ = 1;
  uint32_t maxCompressionRatio_ = 0;
  uint32_t compressionThreshold_ = 0;
};
