// The one table from engine id to the engine's create and destroy pair.
#pragma once

#include <cstdint>

#include "decomposer/core/decengine.h"

using DecEngineCreate = DECRESULT (*)(IDecEngineEx** out);
using DecEngineDestroy = DECRESULT (*)(IDecEngineEx* engine);

struct DecEnginePair {
  uint32_t id;
  DecEngineCreate create;
  DecEngineDestroy destroy;
};

// The pair of an engine id, or null: any id outside the table selects none.
const DecEnginePair* DecFindEnginePair(uint32_t id);
const DecEnginePair* DecEnginePairs(uint32_t* count);

#define DEC_DECLARE_ENGINE_PAIR(Name)          \
  DECRESULT DecNew##Name##Engine(IDecEngineEx** out); \
  DECRESULT DecDelete##Name##Engine(IDecEngineEx* engine);
DEC_DECLARE_ENGINE_PAIR(AMG)
DEC_DECLARE_ENGINE_PAIR(ARJ)
DEC_DECLARE_ENGINE_PAIR(Cab)
DEC_DECLARE_ENGINE_PAIR(GZip)
DEC_DECLARE_ENGINE_PAIR(ID)
DEC_DECLARE_ENGINE_PAIR(LHA)
DEC_DECLARE_ENGINE_PAIR(LZ)
DEC_DECLARE_ENGINE_PAIR(OLE1)
DEC_DECLARE_ENGINE_PAIR(SS)
DEC_DECLARE_ENGINE_PAIR(RAR)
DEC_DECLARE_ENGINE_PAIR(RTF)
DEC_DECLARE_ENGINE_PAIR(TAR)
DEC_DECLARE_ENGINE_PAIR(TNEF)
DEC_DECLARE_ENGINE_PAIR(Zip)
DEC_DECLARE_ENGINE_PAIR(ACE)
DEC_DECLARE_ENGINE_PAIR(PDF)
DEC_DECLARE_ENGINE_PAIR(Text)
DEC_DECLARE_ENGINE_PAIR(MB3)
DEC_DECLARE_ENGINE_PAIR(AS)
DEC_DECLARE_ENGINE_PAIR(BZIP2)
DEC_DECLARE_ENGINE_PAIR(7z)
DEC_DECLARE_ENGINE_PAIR(MMS)
#undef DEC_DECLARE_ENGINE_PAIR
