// The OLE1 package engine (engine id 17): an OLE 1.0 embedded object of the
// Packager class, its packaged file handed out as the child.
#pragma once

#include <cstdint>
#include <string>

#include "decomposer/engines/common/engineskeleton.h"

// One packaged file found in the data file.
struct OLE1PackageEntry {
  uint32_t dataOffset = 0;
  uint32_t dataSize = 0;
  std::string name = "Unknown";
};

// Reads OLE 1.0 Packager objects from a decomposer file, one after the
// other from the current position. 0 or DECERR_CHILD_ACCESS.
DECRESULT OLE1ReadObject(DecFile file, OLE1PackageEntry* entry);

class COLE1Engine : public CDecSkeletonEngine {
 public:
  COLE1Engine();
  static DecEngineGlobals& SharedGlobals();

 protected:
  DECRESULT TestSignature(Context& ctx) override;
  DECRESULT Walk(Context& ctx) override;

 private:
  DECRESULT Extract(DecFile file, const OLE1PackageEntry& entry, const char* path);
};
