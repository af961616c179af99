/*
 * Implements an engine that declines everything it is given: Decompose clears the handled flag and
 * sets the resume flag, and both turn-down queries answer yes.
 */
#include "decomposer/engines/amg/amgengine.h"

#include <new>

#include "decomposer/core/enginetable.h"

using namespace decomposer;

DECRESULT CAMGEngine::Decompose(IDecomposerEx*, IDecContainerObjectEx*, IDecEventSink*, uint16_t*, char*,
                                uint8_t* handled, uint8_t* resume) {
  // Either flag pointer may be null and is then left out.
  if (handled) *handled = 0;
  if (resume) *resume = 1;
  return 0;
}

// It claims nothing, typed or not.
bool CAMGEngine::TurnsDown(IDecContainerObjectEx*, int64_t) { return true; }

// The caller's preset count stands: no type is listed.
DECRESULT CAMGEngine::GetTypes(uint32_t*, uint32_t*) { return 0; }

DECRESULT DecNewAMGEngine(IDecEngineEx** out) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  *out = new (std::nothrow) CAMGEngine();
  // The nothrow new turns a failed allocation into a return code, with *out left null.
  return *out ? 0 : DecErr(DECERR_OUT_OF_MEMORY);
}

DECRESULT DecDeleteAMGEngine(IDecEngineEx* engine) {
  delete engine;
  return 0;
}
