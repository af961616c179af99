// Engine 21: tar archives. Each member becomes a child; when the host
// changes, replaces or deletes one, the archive is rewritten with that
// member replaced or left out and every other byte as it stood.
#pragma once

#include "decomposer/engines/common/engineskeleton.h"

DecEngineGlobals& TARGlobals();

class CTAREngine : public CDecSkeletonEngine {
 public:
  CTAREngine();
  // Also an object of a type of ours (text among them) whose first block,
  // at hand in its cached head, is no header: what TestSignature turns
  // down first. Not by the type alone, then.
  bool TurnsDown(IDecContainerObjectEx* object, int64_t type) override;
  bool TurnsDownByTypeAlone() override { return false; }

 protected:
  DECRESULT TestSignature(Context& ctx) override;
  DECRESULT Walk(Context& ctx) override;
  DECRESULT CloseContainer(Context& ctx, DECRESULT result) override;
};
