// Engine 3: ARJ archives, also self-extracting ones whose archive starts
// some way into the file. Each file item becomes a child; directories,
// volume labels and comments do not; the archive is never rebuilt.
#pragma once

#include <atomic>

#include "decomposer/engines/common/engineskeleton.h"

DecEngineGlobals& ARJGlobals();
// Option 1001, shared like the other settings of the engine kind.
std::atomic<uint8_t>& ARJEnforceCRC();

class CARJEngine : public CDecSkeletonEngine {
 public:
  CARJEngine();

 protected:
  void ReadOwnOptions(IDecomposerEx* decomposer) override;
  DECRESULT TestSignature(Context& ctx) override;
  DECRESULT Walk(Context& ctx) override;
  DECRESULT CloseContainer(Context& ctx, DECRESULT result) override;

 private:
  uint32_t mode_ = 0;
};
