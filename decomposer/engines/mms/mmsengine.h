// Engine 50: each body part of an MMS message becomes a child named by its
// Content-Location. A message cannot be rewritten: a changed part is
// refused, a deleted one deletes the message where that is allowed.
#pragma once

#include "decomposer/engines/common/engineskeleton.h"

DecEngineGlobals& MMSGlobals();

class CMMSEngine : public CDecSkeletonEngine {
 public:
  CMMSEngine();
  DECRESULT Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                      uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) override;

 protected:
  DECRESULT TestSignature(Context& ctx) override;
  DECRESULT Walk(Context& ctx) override;
  DECRESULT CloseContainer(Context& ctx, DECRESULT result) override;
};
