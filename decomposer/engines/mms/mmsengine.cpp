/*
 * Offers the parts of an MMS message to the decomposer as children. TestSignature opens and parses
 * the message and leaves the CMMSFile in the context, Walk goes through its parts and has RunChild
 * extract each one through a callback, and CloseContainer releases the file. Walk uses
 * ctx.engineState unchecked, so it needs a TestSignature that returned 1.
 */
#include "decomposer/engines/mms/mmsengine.h"

#include <memory>
#include <new>

#include "decomposer/core/enginetable.h"
#include "decomposer/engines/mms/mmsfile.h"

using namespace decomposer;

namespace {

DecEngineTraits MMSTraits() {
  DecEngineTraits t;
  t.id = 50;
  t.sizeFamily = DecSizeFamily::k32;
  t.compressionOptions = false;
  return t;
}

}  // namespace

DecEngineGlobals& MMSGlobals() {
  static DecEngineGlobals globals;
  return globals;
}

CMMSEngine::CMMSEngine() : CDecSkeletonEngine(MMSTraits(), MMSGlobals()) {}

DECRESULT CMMSEngine::Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                                uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) {
  const DECRESULT rc = CDecSkeletonEngine::Decompose(decomposer, object, sink, action, name, handled, resume);
  // A malformed header or first part, or an over-long text in them: the
  // message is ours, and only the first is marked malformed.
  if (handled && !*handled && (rc == DecErr(DECERR_MALFORMED) || rc == DecErr(DECERR_GENERIC))) {
    *handled = 1;
    if (rc == DecErr(DECERR_MALFORMED)) object->SetMalformed(50, 3);
  }
  return rc;
}

DECRESULT CMMSEngine::TestSignature(Context& ctx) {
  auto file = std::make_shared<CMMSFile>(Globals());
  const DECRESULT rc = file->Open(ctx.dataFile, ctx.fileSize);
  if (rc < 0) return rc;
  // The raw pointer is what Walk uses, while ctx.held keeps the object alive. On a failed Open
  // neither is set and the file goes away here.
  ctx.engineState = file.get();
  ctx.held = file;
  return 1;
}

DECRESULT CMMSEngine::Walk(Context& ctx) {
  CMMSFile& file = *static_cast<CMMSFile*>(ctx.engineState);
  // NextEntry gives null at the end and also at a later part that cannot be parsed, so such a
  // message ends the walk with 0 and the children before it stand.
  for (CMMSEntry* entry = file.FirstEntry(); entry; entry = file.NextEntry()) {
    DECRESULT rc = Busy(ctx);
    if (rc < 0) return rc;
    if (!entry->extract) continue;
    DecChildInfo info;
    info.name = entry->name.c_str();
    info.charset = 130;
    // Parts are stored uncompressed, so both sizes are the same.
    info.unpackedSize = info.packedSize = entry->length;
    bool cont = false;
    rc = RunChild(ctx, info, [&](const char* temp) { return file.ExtractEntry(*entry, temp); }, &cont);
    if (WalkEnds(ctx, rc, cont)) return rc;
  }
  return 0;
}

DECRESULT CMMSEngine::CloseContainer(Context& ctx, DECRESULT) {
  // The state is null if no message was accepted.
  if (CMMSFile* file = static_cast<CMMSFile*>(ctx.engineState)) file->Close();
  ctx.engineState = nullptr;
  ctx.held.reset();
  return 0;
}

DECRESULT DecNewMMSEngine(IDecEngineEx** out) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  *out = new (std::nothrow) CMMSEngine();
  return *out ? 0 : DecErr(DECERR_OUT_OF_MEMORY);
}

DECRESULT DecDeleteMMSEngine(IDecEngineEx* engine) {
  delete engine;
  return 0;
}
