// Engines 36 (AppleSingle) and 35 (MacBinary): the data fork and the
// resource fork of a Macintosh file become two children; a changed,
// replaced or deleted fork (and a new name from the host) rewrites the file.
#pragma once

#include <memory>

#include "decomposer/engines/common/engineskeleton.h"
#include "decomposer/engines/mac/forkfile.h"

class CForkEngine : public CDecSkeletonEngine {
 protected:
  using CDecSkeletonEngine::CDecSkeletonEngine;
  virtual std::shared_ptr<CForkFile> MakeReader() = 0;

  DECRESULT TestSignature(Context& ctx) override;
  DECRESULT Walk(Context& ctx) override;
  DECRESULT CloseContainer(Context& ctx, DECRESULT result) override;

 private:
  DECRESULT ProcessFork(Context& ctx, CForkFile& file, const char* name);
  DECRESULT HandleOutcome(Context& ctx, CForkFile& file, uint16_t outcome, char* childReplacement);
  DECRESULT PrepareReplacement(Context& ctx, CForkFile& file);
};

DecEngineGlobals& ASGlobals();
DecEngineGlobals& MB3Globals();

class CASEngine : public CForkEngine {
 public:
  CASEngine();

 protected:
  std::shared_ptr<CForkFile> MakeReader() override;
};

class CMB3Engine : public CForkEngine {
 public:
  CMB3Engine();

 protected:
  std::shared_ptr<CForkFile> MakeReader() override;
};
