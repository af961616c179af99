#include "decomposer/engines/tar/tarengine.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "decomposer/core/decutil.h"
#include "decomposer/core/enginetable.h"
#include "decomposer/core/rebuild/rebuildcheck.h"
#include "decomposer/engines/tar/tarfile.h"
#include "decomposer/io/deccalls.h"

using namespace decomposer;

namespace {

const uint32_t kTarTypes[] = {21, 33, 0};

DecEngineTraits TarTraits() {
  DecEngineTraits t;
  t.id = 21;
  t.types = kTarTypes;
  t.sizeFamily = DecSizeFamily::k64;
  t.compressionOptions = false;
  t.headTest = true;
  return t;
}

bool LinksToDropped(const std::vector<std::string>& dropped, const std::string& target) {
  for (const std::string& name : dropped) {
    if (TarSameName(name, target)) return true;
  }
  return false;
}

// The new name of a renamed member a hard link names, or null.
const std::string* RenamedTarget(const std::vector<std::pair<std::string, std::string>>& renamed,
                                 const std::string& target) {
  for (auto it = renamed.rbegin(); it != renamed.rend(); ++it) {
    if (TarSameName(it->first, target)) return &it->second;
  }
  return nullptr;
}

// Headers that are no member of their own, stepped over by their size as
// GNU tar steps over them: directories (a GNU dumpdir's data is the list
// of its names), a GNU volume label, a pax global header.
bool IsNoMember(char type) { return type == '5' || type == 'D' || type == 'V' || type == 'g'; }

}  // namespace

DecEngineGlobals& TARGlobals() {
  static DecEngineGlobals globals;
  return globals;
}


CTAREngine::CTAREngine() : CDecSkeletonEngine(TarTraits(), TARGlobals()) {}

bool CTAREngine::HeadRulesOut(const uint8_t* head, uint32_t length) const {
  return head && length >= 512 && !TarIsHeader(head);
}

DECRESULT CTAREngine::TestSignature(Context& ctx) {
  // The object's first bytes are at hand: a file whose first block is no
  // header (most members of an archive) is turned down without a reader
  // and without reading the block again.
  if (HeadRulesOut(ctx.head, ctx.headLength)) return 0;
  auto archive = std::make_shared<CTARFile>(ctx.file, 0);
  bool valid = false;
  // A first header whose member cannot be placed (a pax header that
  // cannot be read) claims the file too: the walk then reports it damaged
  // rather than letting it pass as no archive.
  const DECRESULT first = archive->ReadFirstHeader(&valid);
  if ((first != CTARFile::kMember && first >= 0) || !archive->FirstBlockIsHeader()) return 0;
  ctx.engineState = archive.get();
  ctx.held = archive;
  return 1;
}

DECRESULT CTAREngine::Walk(Context& ctx) {
  CTARFile* archive = static_cast<CTARFile*>(ctx.engineState);
  uint8_t canDelete = 0, canModify = 0, canReplace = 0;
  ctx.object->GetCanDelete(&canDelete);
  ctx.object->GetCanModify(&canModify);
  ctx.object->GetCanReplace(&canReplace);

  // Makes the replacement file and starts the rewrite, once.
  auto startRebuild = [&]() -> DECRESULT {
    if (*ctx.action != kDecActionNone) return 0;
    if (MakeReplacementFile(ctx) < 0) return DecErr(DECERR_TEMPFILE_CREATE);
    if (archive->StartRebuild(ctx.replacementName) < 0) {
      dec_remove(ctx.replacementName);
      ctx.replacementName[0] = 0;
      return DecErr(DECERR_CONTAINER_UPDATE);
    }
    return 0;
  };
  // The names of the members left out, for the hard links that name them.
  std::vector<std::string> dropped;
  // Members renamed (old name, new name), for the hard links that name
  // them.
  std::vector<std::pair<std::string, std::string>> renamed;
  auto onOutcome = [&](uint16_t outcome, char* temp, char* replacement) -> DECRESULT {
    switch (outcome) {
      case kDecActionNone:
        return 0;
      case kDecActionChanged:
      case kDecActionReplaced: {
        // The member's name, read while its header is the archive's current one.
        const std::string current = archive->MemberName();
        if (outcome == kDecActionChanged && !canModify) return DecErr(DECERR_INVALID_CHANGE);
        if (outcome == kDecActionReplaced && !canReplace) return DecErr(DECERR_INVALID_REPLACE);
        DECRESULT rc = startRebuild();
        if (rc < 0) return rc;
        char* rename = nullptr;
        if (ctx.object->GetRenameNamePointer(&rename) < 0) rename = nullptr;
        if (!archive->WriteMember(outcome == kDecActionChanged ? temp : replacement, rename)) {
          // The rewrite is gone with its file: no replacement is offered.
          ctx.replacementName[0] = 0;
          *ctx.action = kDecActionNone;
          return DecErr(DECERR_CONTAINER_UPDATE);
        }
        archive->MarkReplaced();
        if (rename && rename[0] && current != rename) renamed.emplace_back(current, rename);
        *ctx.action = kDecActionReplaced;
        return 0;
      }
      case kDecActionDelete: {
        if (!canReplace) return DecMapChildOutcome(ctx.object, outcome, ctx.action);
        const std::string current = archive->MemberName();
        DECRESULT rc = startRebuild();
        if (rc < 0) return rc;
        archive->DropMember();
        dropped.push_back(current);
        *ctx.action = kDecActionReplaced;
        return 0;
      }
      default:
        return DecErr(DECERR_GENERIC);
    }
  };

  // Made once for the walk, not per member: the outcome handler holds more
  // than a std::function keeps without a heap block of its own.
  const OutcomeFn outcome = onOutcome;
  const ChildWriteFn write = [&](const char* temp) {
    return archive->ExtractMember(temp, Globals().abort, Globals().sizeLimit.load());
  };

  archive->UseReadAhead();
  bool valid = false;
  DECRESULT walk = archive->ReadFirstHeader(&valid);
  // The first header was read by the signature test: the same answer.
  while (walk == CTARFile::kMember) {
    DECRESULT rc = Busy(ctx);
    if (rc < 0) return rc;
    const char type = archive->TypeFlag();
    // Extension entries are read with the member after them.
    if (valid && !IsNoMember(type)) {
      // Names past what an object holds are cut, marked "[TRUNCATED]".
      char name[kDecNameSize];
      archive->MemberNameInto(name);
      // A hard link to a member left out goes with it: it would name
      // nothing in the new archive.
      if (type == '1' && archive->Rebuilding() && LinksToDropped(dropped, archive->LinkName())) {
        archive->DropMember();
        dropped.push_back(archive->MemberName());
        if (CDecActionRecord* record = DecCurrentActionRecord()) record->NoteLeftOut(name);
        walk = archive->ReadNextHeader(&valid);
        continue;
      }
      uint32_t year, month, day, hour, minute, second;
      archive->MemberTime(&year, &month, &day, &hour, &minute, &second);
      ctx.object->SetDate(year, month, day);
      ctx.object->SetTime(hour, minute, second, 0);
      ctx.object->SetAttributes(archive->MemberMode(), 1);
      DecChildInfo info;
      info.name = name;
      info.charset = 130;
      info.unpackedSize = info.packedSize = uint64_t(archive->MemberSize());
      info.canDelete = canDelete;
      info.canModify = canModify;
      info.canReplace = canReplace;
      info.canRename = canReplace;
      info.viewInPlace = archive->CanViewMember();
      // ExtractMember opens the member's file "wb" before it writes.
      info.writerCreates = true;
      bool cont = false;
      rc = RunChild(ctx, info, write, &cont, outcome);
      // A hard link to a member renamed names it by its new name: tar
      // would find nothing under the old one.
      const std::string* target = nullptr;
      if (rc >= 0 && type == '1' && archive->Rebuilding() && !archive->MemberActedOn() &&
          (target = RenamedTarget(renamed, archive->LinkName())) != nullptr) {
        if (!archive->WriteLink(*target)) {
          ctx.replacementName[0] = 0;
          *ctx.action = kDecActionNone;
          return DecErr(DECERR_CONTAINER_UPDATE);
        }
        archive->MarkReplaced();
      }
      if (WalkEnds(ctx, rc, cont)) return rc;
    }
    walk = archive->ReadNextHeader(&valid);
  }
  return walk < 0 ? walk : 0;
}

DECRESULT CTAREngine::CloseContainer(Context& ctx, DECRESULT walked) {
  CTARFile* archive = static_cast<CTARFile*>(ctx.engineState);
  if (!archive) return 0;
  // A walk that failed offers no replacement: a rebuild begun before the
  // failure is dropped, not finished (its failure would hide the walk's
  // cause).
  if (walked < 0 && archive->Rebuilding()) {
    archive->AbandonRebuild();
    ctx.replacementName[0] = 0;
    if (*ctx.action == kDecActionReplaced) *ctx.action = kDecActionNone;
  }
  const DECRESULT rc = archive->Close();
  ctx.engineState = nullptr;
  ctx.held.reset();
  return rc;
}

DECRESULT DecNewTAREngine(IDecEngineEx** out) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  *out = new (std::nothrow) CTAREngine();
  return *out ? 0 : DecErr(DECERR_OUT_OF_MEMORY);
}

DECRESULT DecDeleteTAREngine(IDecEngineEx* engine) {
  delete engine;
  return 0;
}
