/*
 * Walks the two forks of a Macintosh container as children and turns what the host did to them
 * into one rewritten file. The signature test opens a format reader and parks it in the context,
 * where the walk and the closing step find it. The walk extracts both forks, offers each to the
 * sink and hands accepted ones to the decomposer. Outcomes are only recorded in the reader; the
 * new file is written when the container is closed, so the closing result matters as much as the
 * walk's.
 */
#include "decomposer/engines/mac/forkengine.h"

#include <memory>
#include <new>

#include "decomposer/core/decobj.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/core/enginetable.h"
#include "decomposer/engines/mac/asfile.h"
#include "decomposer/engines/mac/mb3file.h"
#include "decomposer/io/deccalls.h"

using namespace decomposer;

namespace {

DecEngineTraits ForkTraits(uint32_t id) {
  DecEngineTraits t;
  t.id = id;
  t.sizeFamily = DecSizeFamily::k32;
  t.typeTestFirst = true;
  t.compressionOptions = false;
  return t;
}

}  // namespace

// One object for the engine and its readers, made on the first call, so the size limit and abort
// checks during extraction look at the same globals the engine was constructed with.
DecEngineGlobals& ASGlobals() {
  static DecEngineGlobals globals;
  return globals;
}

DecEngineGlobals& MB3Globals() {
  static DecEngineGlobals globals;
  return globals;
}

// Answers 1 for a match, 0 for another format and an error otherwise. On a match ctx.held owns the
// reader and engineState is a plain pointer to it; in the other cases the reader dies with the
// local pointer.
DECRESULT CForkEngine::TestSignature(Context& ctx) {
  std::shared_ptr<CForkFile> file = MakeReader();
  const DECRESULT rc = file->Open(ctx.file);
  if (rc == 1) return 0;
  if (rc != 0) return DecErr(DECERR_CONTAINER_OPEN);
  ctx.engineState = file.get();
  ctx.held = file;
  return 1;
}

// Close must come before held is reset, since the reset may destroy the reader and the rebuild's
// error would be lost. The result passed in is not consulted: what gets written depends on the
// changes the reader recorded.
DECRESULT CForkEngine::CloseContainer(Context& ctx, DECRESULT) {
  CForkFile* file = static_cast<CForkFile*>(ctx.engineState);
  if (!file) return 0;
  const DECRESULT rc = file->Close();
  ctx.engineState = nullptr;
  ctx.held.reset();
  return rc;
}

DECRESULT CForkEngine::Walk(Context& ctx) {
  CForkFile& file = *static_cast<CForkFile*>(ctx.engineState);
  std::unique_ptr<char[]> name(new char[CForkFile::kPathSize]);
  file.FirstFork();
  DECRESULT rc = file.GetForkName(name.get(), CForkFile::kPathSize);
  if (rc < 0) return rc;
  // Both forks carry the data fork name's extension.
  char extension[kDecNameSize];
  GetFileExtension(name.get(), 2, extension);
  std::unique_ptr<char[]> temp[2] = {std::unique_ptr<char[]>(new char[kDecNameSize]),
                                     std::unique_ptr<char[]>(new char[kDecNameSize])};
  if (CreateTempFile(extension, temp[0].get(), ctx.decomposer) < 0) return DecErr(DECERR_TEMPFILE_CREATE);
  // Until ExtractForks has taken the paths, the temporary files are this method's to remove on
  // failure. Afterwards the reader's Close removes them, which is why the later returns leave them
  // alone.
  if (CreateTempFile(extension, temp[1].get(), ctx.decomposer) < 0) {
    dec_remove(temp[0].get());
    return DecErr(DECERR_TEMPFILE_CREATE);
  }
  DECRESULT results[2] = {0, 0};
  rc = file.ExtractForks(temp[0].get(), temp[1].get(), &results[0], &results[1]);
  if (rc < 0) {
    dec_remove(temp[0].get());
    dec_remove(temp[1].get());
    uint8_t goOn = 0;
    // The sink's answer stands, an error included.
    return DecSinkChildBad(ctx.sink, SinkVersion(), ctx.object, rc, name.get(), &goOn);
  }
  for (;;) {
    rc = Busy(ctx);
    if (rc < 0) return rc;
    // The data fork's name is still in the buffer from the extension lookup above, so only the
    // resource fork needs a new one.
    if (file.Fork() == 2) {
      rc = file.GetForkName(name.get(), CForkFile::kPathSize);
      if (rc < 0) return rc;
    }
    const DECRESULT extracted = results[file.Fork() - 1];
    if (extracted < 0) {
      uint8_t goOn = 0;
      rc = DecSinkChildBad(ctx.sink, SinkVersion(), ctx.object, extracted, name.get(), &goOn);
      // Without goOn the sink's answer ends the walk; with it, the other fork still gets its turn.
      if (!goOn) return rc;
    } else {
      uint64_t size = 0, stored = 0;
      file.GetForkSize(&size);
      file.GetForkStoredSize(&stored);
      ctx.object->SetUncompressedSize(uint32_t(size), uint32_t(size >> 32));
      ctx.object->SetCompressedSize(uint32_t(stored), uint32_t(stored >> 32));
      uint8_t extract = 1;
      rc = DecSinkChildFound(ctx.sink, SinkVersion(), ctx.object, name.get(), 150, &extract);
      if (rc < 0) return rc;
      if (extract) {
        rc = ProcessFork(ctx, file, name.get());
        if (rc < 0) return rc;
        // A deletion that was passed up to the container ends the walk, so a fork after this one
        // is not offered.
        if (*ctx.action == kDecActionDelete) return 0;
      }
    }
    // Running past the resource fork is the normal end, so the reader's error becomes 0.
    if (file.NextFork() < 0) return 0;
  }
}

DECRESULT CForkEngine::ProcessFork(Context& ctx, CForkFile& file, const char* name) {
  uint8_t canReplace = 0;
  ctx.object->GetCanReplace(&canReplace);
  uint16_t outcome = 0;
  std::unique_ptr<char[]> childReplacement(new char[kDecNameSize]);
  childReplacement[0] = 0;
  DECRESULT rc;
  {
    CDecObj child(ctx.object);
    rc = child.SetName(name);
    if (rc < 0) return rc;
    child.SetNameType(2);
    rc = child.SetDataFile(file.ForkTempFile(file.Fork()).c_str());
    if (rc < 0) return rc;
    // Any change to a child means rewriting the container, so all three rights follow the
    // container's CanReplace.
    child.SetCanDelete(canReplace);
    child.SetCanModify(canReplace);
    child.SetCanReplace(canReplace);
    child.SetCanRename(0);
    child.SetNameCharset(150);
    rc = ctx.decomposer->ProcessChild(&child, ctx.sink, &outcome, childReplacement.get());
  }
  if (rc < 0) {
    // HandleOutcome, whose guard would remove the host's file, is not reached on this path.
    if (outcome == kDecActionReplaced && childReplacement[0]) dec_remove(childReplacement.get());
    return rc;
  }
  return HandleOutcome(ctx, file, outcome, childReplacement.get());
}

// The first recorded change creates the replacement file and gives its path to the reader. A
// change to the second fork finds the action already set and reuses that file, so both forks end
// up in one rebuild.
DECRESULT CForkEngine::PrepareReplacement(Context& ctx, CForkFile& file) {
  if (*ctx.action != kDecActionNone) return 0;
  if (MakeReplacementFile(ctx) < 0) return DecErr(DECERR_TEMPFILE_CREATE);
  if (file.SetOutputPath(ctx.replacementName) < 0) {
    dec_remove(ctx.replacementName);
    ctx.replacementName[0] = 0;
    return DecErr(DECERR_CONTAINER_UPDATE);
  }
  return 0;
}

DECRESULT CForkEngine::HandleOutcome(Context& ctx, CForkFile& file, uint16_t outcome, char* childReplacement) {
  uint8_t canReplace = 0;
  ctx.object->GetCanReplace(&canReplace);
  // The host's replacement is ours to remove unless the reader keeps it.
  CDecTempFileGuard hostFile(outcome == kDecActionReplaced && childReplacement[0] ? childReplacement : nullptr);
  switch (outcome) {
    case kDecActionNone:
      return 0;
    case kDecActionChanged:
    case kDecActionReplaced: {
      if (!canReplace) return DecErr(outcome == kDecActionChanged ? DECERR_INVALID_CHANGE : DECERR_INVALID_REPLACE);
      DECRESULT rc = PrepareReplacement(ctx, file);
      if (rc < 0) return rc;
      char* rename = nullptr;
      // A new name is optional: failing to get one means the stored name is kept.
      if (ctx.object->GetRenameNamePointer(&rename) < 0) rename = nullptr;
      // A changed child was edited in its own temporary file, so that file becomes the fork's new
      // content; a replaced one comes from the host's file.
      const std::string path =
          outcome == kDecActionChanged ? file.ForkTempFile(file.Fork()) : std::string(childReplacement);
      if (file.SetForkReplacement(path.c_str(), rename) < 0) return DecErr(DECERR_CONTAINER_UPDATE);
      // From here the reader has the path and its Close removes the file; on the earlier returns
      // the guard does.
      hostFile.Release();
      *ctx.action = kDecActionReplaced;
      return 0;
    }
    case kDecActionDelete: {
      // With no right to rewrite the container, the deletion cannot be recorded in the reader and
      // is mapped to an outcome for the container itself.
      if (!canReplace) return DecMapChildOutcome(ctx.object, outcome, ctx.action);
      DECRESULT rc = PrepareReplacement(ctx, file);
      if (rc < 0) return rc;
      if (file.DeleteFork() < 0) return DecErr(DECERR_CONTAINER_UPDATE);
      *ctx.action = kDecActionReplaced;
      return 0;
    }
    default:
      return DecErr(DECERR_GENERIC);
  }
}

CASEngine::CASEngine() : CForkEngine(ForkTraits(36), ASGlobals()) {}
std::shared_ptr<CForkFile> CASEngine::MakeReader() { return std::make_shared<CASFile>(ASGlobals()); }

CMB3Engine::CMB3Engine() : CForkEngine(ForkTraits(35), MB3Globals()) {}
std::shared_ptr<CForkFile> CMB3Engine::MakeReader() { return std::make_shared<CMB3File>(MB3Globals()); }

// The nothrow form lets a failed allocation come back as DECERR_OUT_OF_MEMORY with a null *out.
DECRESULT DecNewASEngine(IDecEngineEx** out) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  *out = new (std::nothrow) CASEngine();
  return *out ? 0 : DecErr(DECERR_OUT_OF_MEMORY);
}

DECRESULT DecDeleteASEngine(IDecEngineEx* engine) {
  delete engine;
  return 0;
}

DECRESULT DecNewMB3Engine(IDecEngineEx** out) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  *out = new (std::nothrow) CMB3Engine();
  return *out ? 0 : DecErr(DECERR_OUT_OF_MEMORY);
}

DECRESULT DecDeleteMB3Engine(IDecEngineEx* engine) {
  delete engine;
  return 0;
}
