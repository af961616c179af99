// The text container engine (engine id 33): MIME messages, mailbox files
// and plain text that carries them. Lexers decide the container's format;
// the engine enumerates their parts, hands each to the decomposer as a
// child and rebuilds the container when the host changed a part.
#pragma once

#include <atomic>
#include <cstdint>

#include "decomposer/core/decengine.h"
#include "decomposer/core/budget/walkbudget.h"
#include "decomposer/engines/text/textoptions.h"

// Settings every text engine of the process shares; the lexers read them
// while they produce parts. Each Decompose copies the ratio settings into
// its own call, so a concurrent call cannot change them midway.
struct TextEngineSettings {
  std::atomic<uint32_t> maxExtractSize{0};  // 0: no limit yet
  std::atomic<uint8_t> abortFlag{0};
  std::atomic<uint32_t> maxRatio{0};
  std::atomic<uint32_t> ratioThreshold{0};
  std::atomic<uint8_t> logWarnings{0};
};
TextEngineSettings& TextSettings();

class CTextEngine : public CDecEngine {
 public:
  DECRESULT AbortProcess(uint8_t flag) override;
  DECRESULT SetMaxExtractSize(int64_t size) override;
  DECRESULT Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                      uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) override;
  DECRESULT GetTypes(uint32_t* list, uint32_t* count) override;

  int32_t sinkVersion = 1;
  uint32_t maxRatio = 0;
  uint32_t ratioThreshold = 0;
  // The options this call and the reader read, as of the decomposer's
  // option stamp.
  TextOptionCache options;
};

// The process-wide values at the time of a call, as the lexers use them.
struct TextLimits {
  uint32_t maxSize = 0;  // 0: no limit
  const std::atomic<uint8_t>* abort = nullptr;
  // The kind's flag, or the walk out of its budget.
  bool Aborted() const { return (abort && abort->load(std::memory_order_relaxed)) || DecWalkStopped(); }
};
TextLimits CurrentTextLimits();
