// Engine 21: tar archives. Each member becomes a child; when the host
// changes, replaces or deletes one, the archive is rewritten with that
// member replaced or left out and every other byte as it stood.
#pragma once

#include "decomposer/engines/common/engineskeleton.h"

DecEngineGlobals& TARGlobals();

class CTAREngine : public CDecSkeletonEngine {
 public:
  CTAREngine();

 protected:
  // A first block that is no header (text, most members of an archive).
  bool HeadRulesOut(const uint8_t* head, uint32_t length) const override;
  DECRESULT TestSignature(Context& ctx) override;
  DECRESULT Walk(Context& ctx) override;
  DECRESULT CloseContainer(Context& ctx, DECRESULT result) override;
};
