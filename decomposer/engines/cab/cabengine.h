// Engine 4: Microsoft cabinet files ("MSCF"), also behind a start offset
// inside another file. libmspack decodes the folders (stored, MSZIP,
// Quantum, LZX) over the decomposer's file calls; the engine checks the
// header first, marks a malformed one, and never rebuilds the cabinet.
#pragma once

#include <cstdint>

#include "decomposer/engines/common/engineskeleton.h"

DecEngineGlobals& CabGlobals();

// The header test on a cabinet at offset 0: malformed, or a folder of
// compression type 15 (badType).
void CabCheckHeader(const char* path, bool* badType, bool* malformed);

class CCabEngine : public CDecSkeletonEngine {
 public:
  CCabEngine();

 protected:
  void ReadOwnOptions(IDecomposerEx* decomposer) override;
  bool TypeTestApplies(IDecContainerObjectEx* object) override;
  DECRESULT TestSignature(Context& ctx) override;
  DECRESULT Walk(Context& ctx) override;
  DECRESULT CloseContainer(Context& ctx, DECRESULT result) override;

 private:
  uint32_t fixMSZIP_ = 0;
};
