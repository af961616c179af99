// ToyEngine: an engine of a small test format that exercises the whole
// engine contract (claim, members through ProcessChild, limits, abort,
// rebuild after the host's answers) without any real archive format.
//
// A toy container is "KORTOY1\n" followed by records, each a member name
// line ("\n"-terminated), its length in decimal on the next line and then
// exactly that many bytes. A member may itself be a toy container.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "decomposer/core/decengine.h"

inline constexpr uint32_t kToyEngineId = 99;
inline constexpr char kToyMagic[] = "KORTOY1\n";

class ToyEngine : public CDecEngine {
 public:
  DECRESULT AbortProcess(uint8_t flag) override;
  // A 32-bit limit: 1 to 2000000000 is kept, anything else is 2000000000.
  DECRESULT SetMaxExtractSize(int64_t size) override;
  DECRESULT Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                      uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) override;
  DECRESULT GetTypes(uint32_t* list, uint32_t* count) override;

  uint32_t MaxExtractSize() const { return maxExtract_.load(); }

 private:
  std::atomic<uint8_t> abort_{0};
  std::atomic<uint32_t> maxExtract_{kDecMaxExtractSize32};
};

// A toy container holding the members in order.
std::string ToyContainer(const std::vector<std::pair<std::string, std::string>>& members);
