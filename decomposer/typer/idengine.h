// The identification engine, engine 0 of every decomposer: for each object
// it writes the content type the other engines test, the start of an
// archive embedded in an executable, and in the deep pass the candidates
// (content type, offset) of a malformed object. It never extracts anything;
// it lets pictures, media, empty data and excluded names pass without
// engines by clearing the process flag.
#pragma once

#include <cstdint>

#include "decomposer/core/decengine.h"
#include "decomposer/core/enginetable.h"
#include "decomposer/typer/idsignatures.h"
#include "decomposer/typer/typer.h"

class CIDEngine : public CDecEngine {
 public:
  CIDEngine() = default;
  ~CIDEngine() override = default;

  // Loads the built-in typer definitions into the engine's typer: 0,
  // 0x80040250 when the image cannot be described, 0x800402c8 when it does
  // not load.
  DECRESULT LoadDefinitions();

  DECRESULT Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink, uint16_t* action,
                      char* name, uint8_t* handled, uint8_t* resume) override;
  // Lists no type: the core never selects this engine for a type.
  DECRESULT GetTypes(uint32_t* list, uint32_t* count) override;

  // 0 when the typer names the head (a media type other than 0), else
  // 0x800402c8.
  DECRESULT MatchWithTyper(const uint8_t* head, uint32_t length) const;

 private:
  struct Call;
  DECRESULT NormalPass(Call& call, int kind);
  DECRESULT DeepPass(Call& call);
  DECRESULT DeepIdentify(Call& call, uint32_t mode);
  DECRESULT DeepScan(Call& call, uint64_t limit, uint32_t window, uint32_t* found);
  DECRESULT IdentifyByExtension(Call& call);
  // The package rule: is the package kind the tests found accepted under
  // the ExtractAPPV option?
  static bool PackageAccepted(Call& call);
  static void WriteNotes(Call& call, const decomposer::SniffNotes& notes);

  DecTyper::TyperDefinition definitions_;
  DecTyper::Typer typer_;
  uint8_t strict_ = 0;
};
