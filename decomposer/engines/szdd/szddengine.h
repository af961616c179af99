// Engine 14: files compressed in Microsoft's SZDD format ("SZDD" 88 F0 27
// 33, mode 'A'). The one child is expanded by libmspack, named from the
// container by restoring the last character of its extension, and a
// changed or replaced child is compressed again into a new SZDD file.
#pragma once

#include <string>

#include "decomposer/engines/common/engineskeleton.h"

DecEngineGlobals& LZGlobals();

// The child's name: the container's, with a final '_' of its extension
// replaced by the header's missing character or, without one, by the
// letter of the known extensions (EX_ -> EXE, DL_ -> DLL, ...).
std::string SzddRestoreName(const std::string& containerName, char missing);
// Writes `source` as an SZDD file at `target`; 0 or -1.
int SzddCompress(const char* source, const char* target);

class CLZEngine : public CDecSkeletonEngine {
 public:
  CLZEngine();

 protected:
  bool HeadRulesOut(const uint8_t* head, uint32_t length) const override;
  DECRESULT TestSignature(Context& ctx) override;
  DECRESULT Walk(Context& ctx) override;
};
