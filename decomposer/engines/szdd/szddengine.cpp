/*
 * Claims SZDD files, expands their one child through libmspack and, when that child is changed or
 * replaced, compresses it into a new container. TestSignature must accept the head first, because
 * Walk reads the letter and size bytes without checking the length again. Walk works out the
 * child's name and declared size, then hands RunChild two callbacks: one expands into a temporary
 * file, the other turns the outcome into an action or a replacement file.
 */
#include "decomposer/engines/szdd/szddengine.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <new>
#include <vector>

#include "decomposer/core/enginetable.h"
#include "decomposer/engines/common/mspacksystem.h"
#include "decomposer/io/deccalls.h"

using namespace decomposer;

namespace {

const uint32_t kLzTypes[] = {14, 33, 0};
const uint8_t kMagic[8] = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33};

DecEngineTraits LzTraits() {
  DecEngineTraits t;
  t.id = 14;
  t.types = kLzTypes;
  t.typeTestFirst = true;
  t.singleChild = true;
  t.headTest = true;
  return t;
}

struct Restore {
  const char* extension;
  char letter;
};
const Restore kRestore[] = {{"CO_", 'M'}, {"DL_", 'L'}, {"EX_", 'E'}, {"DO_", 'C'}, {"XL_", 'S'},
                            {"PP_", 'T'}, {"AR_", 'J'}, {"CA_", 'B'}, {"LZ_", 'H'}, {"MM_", 'E'},
                            {"NW_", 'S'}, {"UU_", 'E'}, {"ZI_", 'P'}};

}  // namespace

DecEngineGlobals& LZGlobals() {
  static DecEngineGlobals globals;
  return globals;
}

std::string SzddRestoreName(const std::string& containerName, char missing) {
  std::string name = containerName;
  const size_t dot = name.rfind('.');
  // A '/' after the last dot means the dot belongs to a directory, so "a.b/c_" has no extension
  // and stays as it is.
  if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return name;
  const std::string extension = name.substr(dot + 1);
  if (extension.empty() || extension.back() != '_') return name;
  // The restored letter takes the case of the one before it, so that
  // setup.ex_ gives setup.exe and SETUP.EX_ gives SETUP.EXE.
  const bool lower = name.size() >= 2 && islower(static_cast<unsigned char>(name[name.size() - 2]));
  // A nonzero header letter wins: the table is searched only while letter is 0, so x.ex_ with 'Q'
  // becomes x.exq, and an unlisted extension without a letter leaves the name unchanged.
  char letter = missing;
  for (const Restore& r : kRestore) {
    if (!letter && strcasecmp(extension.c_str(), r.extension) == 0) letter = r.letter;
  }
  if (!letter) return name;
  name.back() = lower ? char(tolower(static_cast<unsigned char>(letter))) : letter;
  return name;
}

CLZEngine::CLZEngine() : CDecSkeletonEngine(LzTraits(), LZGlobals()) {}

// No SZDD magic.
bool CLZEngine::HeadRulesOut(const uint8_t* head, uint32_t length) const {
  // Fourteen bytes cover the magic (0-7), mode (8), missing letter (9) and size (10-13), so a head
  // that passes can be indexed up to head[13].
  return length < 14 || memcmp(head, kMagic, sizeof kMagic) != 0;
}

DECRESULT CLZEngine::TestSignature(Context& ctx) {
  if (HeadRulesOut(ctx.head, ctx.headLength)) return 0;
  // Another mode is SZDD that this engine cannot expand.
  return ctx.head[8] == 0x41 ? 1 : DecErr(DECERR_CONTAINER_OPEN);
}

DECRESULT CLZEngine::Walk(Context& ctx) {
  std::vector<char> containerName(kDecNameSize);
  uint32_t size = kDecNameSize, charset = 130;
  if (ctx.object->GetName(containerName.data(), &size, &charset) < 0) containerName[0] = 0;
  // Forces a terminator into the last byte, so that building the string below cannot run past the
  // buffer.
  containerName[kDecNameSize - 1] = 0;
  std::string base = containerName.data();
  if (base.empty()) {
    // A container without a name is still scanned: its child is named
    // from the data file.
    base = ctx.dataFile;
    const size_t slash = base.find_last_of("/\\");
    if (slash != std::string::npos) base = base.substr(slash + 1);
    charset = 130;
  }
  if (charset == 0) charset = 130;
  const std::string name = SzddRestoreName(base, char(ctx.head[9]));
  // The size is stored low byte first: 04 00 00 00 is 4. Each byte is widened to unsigned before
  // its shift, so a top byte of 0x80 or more does not overflow a signed int.
  const uint32_t declared = uint32_t(ctx.head[10]) | uint32_t(ctx.head[11]) << 8 | uint32_t(ctx.head[12]) << 16 |
                            uint32_t(ctx.head[13]) << 24;

  uint8_t canDelete = 0, canModify = 0, canReplace = 0;
  ctx.object->GetCanDelete(&canDelete);
  ctx.object->GetCanModify(&canModify);
  ctx.object->GetCanReplace(&canReplace);
  DecChildInfo info;
  info.name = name.c_str();
  info.charset = charset;
  info.unpackedSize = declared;
  info.packedSize = ctx.fileSize;
  info.canDelete = canDelete;
  info.canModify = canModify;
  info.canReplace = canReplace;

  auto expand = [&](const char* temp) -> DECRESULT {
    DecEngineGlobals& g = Globals();
    // The declared sizes tell a bomb before anything is expanded.
    if (g.maxRatio.load() != 0) {
      // With a file size of 0 there is no ratio to work out, so a nonzero declared size is refused
      // here; a maxRatio of 0 skips both tests.
      if (ctx.fileSize == 0 && declared != 0) return DecErr(DECERR_MALFORMED);
      if (DecRatioExceeded(g, declared, ctx.fileSize)) return DecErr(DECERR_CHILD_RATIO_LIMIT);
    }
    DecMspackSystem system;
    system.globals = &g;
    system.abortRule = DecAbortRule::kAnyLeft;
    system.readPath = ctx.dataFile;
    system.StartChild(temp, ctx.fileSize);
    msszdd_decompressor* lz = mspack_create_szdd_decompressor(&system.sys);
    if (!lz) return DecErr(DECERR_OUT_OF_MEMORY);
    DECRESULT rc = 0;
    msszddd_header* header = lz->open(lz, ctx.dataFile);
    if (!header) {
      rc = DecErr(DECERR_CHILD_EXTRACT);
    } else {
      const int err = lz->extract(lz, header, temp);
      // A failure recorded in system takes precedence over libmspack's own code, which is mapped
      // only when none was recorded.
      if (system.failure < 0) {
        rc = system.failure;
      } else if (err == MSPACK_ERR_NOMEMORY) {
        rc = DecErr(DECERR_OUT_OF_MEMORY);
      } else if (err != MSPACK_ERR_OK) {
        rc = DecErr(DECERR_CHILD_EXTRACT);
      }
      lz->close(lz, header);
    }
    mspack_destroy_szdd_decompressor(lz);
    return rc;
  };

  auto onOutcome = [&](uint16_t outcome, char* temp, char* replacement) -> DECRESULT {
    if (outcome != kDecActionChanged && outcome != kDecActionReplaced)
      return DecMapChildOutcome(ctx.object, outcome, ctx.action);
    // Both outcomes rewrite the container, so both need canReplace; only the error code tells them
    // apart.
    if (!canReplace) return DecErr(outcome == kDecActionChanged ? DECERR_INVALID_CHANGE : DECERR_INVALID_REPLACE);
    // A replacement file is made only when no action is set yet; otherwise the name already in ctx
    // is written to again.
    if (*ctx.action == kDecActionNone && MakeReplacementFile(ctx) < 0) return DecErr(DECERR_TEMPFILE_CREATE);
    if (SzddCompress(outcome == kDecActionChanged ? temp : replacement, ctx.replacementName) != 0) {
      // No partial replacement is offered.
      dec_remove(ctx.replacementName);
      ctx.replacementName[0] = 0;
      *ctx.action = kDecActionNone;
      return DecErr(DECERR_CONTAINER_UPDATE);
    }
    *ctx.action = kDecActionReplaced;
    return 0;
  };

  bool cont = false;
  return RunChild(ctx, info, expand, &cont, onOutcome);
}

DECRESULT DecNewLZEngine(IDecEngineEx** out) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  *out = new (std::nothrow) CLZEngine();
  return *out ? 0 : DecErr(DECERR_OUT_OF_MEMORY);
}

DECRESULT DecDeleteLZEngine(IDecEngineEx* engine) {
  delete engine;
  return 0;
}
