// Engine 47: a bzip2 file holds one member, the decompressed data, named
// after the container without its bzip2 extension. Every stream of the
// file is decoded in turn, as `bzip2 -dc` does; the container is never
// rebuilt.
#pragma once

#include <string>

#include "decomposer/engines/common/engineskeleton.h"

DecEngineGlobals& BZIP2Globals();

class CBZIP2Engine : public CDecSkeletonEngine {
 public:
  CBZIP2Engine();
  // The member's name from the container's name or, without one, from its
  // data file path.
  static std::string ChildName(const char* containerName);
  // Decompresses the open stream `in` (rewound here) into `out`; the ratio
  // test measures against `containerSize`.
  static DECRESULT DecompressStreams(DecFile in, uint64_t containerSize, CDecChildWriter& out);

 protected:
  DECRESULT TestSignature(Context& ctx) override;
  DECRESULT Walk(Context& ctx) override;
};
