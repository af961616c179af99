#include "decomposer/engines/cab/cabengine.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "decomposer/core/enginetable.h"
#include "decomposer/engines/common/mspacksystem.h"
#include "decomposer/io/deccalls.h"

using namespace decomposer;

namespace {

constexpr uint32_t kOptCabFixMSZIP = 1029;
constexpr int kDecoderInput = 65536;
constexpr uint16_t kFlagPrevious = 1, kFlagNext = 2, kFlagReserve = 4;

DecEngineTraits CabTraits() {
  DecEngineTraits t;
  t.id = 4;
  t.typeTestFirst = true;
  t.typeTestOnObject = true;  // see TypeTestApplies
  return t;
}

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// One open cabinet: libmspack's decompressor over our system, and the
// ranges of the folders already extracted.
struct CabState {
  DecMspackSystem system;
  mscab_decompressor* cabd = nullptr;
  mscabd_cabinet* cab = nullptr;
  DECRESULT openError = 0;  // claimed, but the cabinet cannot be walked
  bool empty = false;       // no folders or no files: nothing to hand out
  uint16_t flags = 0;
  uint64_t cabinetSize = 0;
  struct Range {
    const mscabd_folder* folder;
    uint64_t start, end;
  };
  std::vector<Range> extracted;
  // Where libmspack's decoder stands in a folder, as far as it is known:
  // the bytes between there and the next file it is asked for are decoded
  // through the discard output (DecodeTo), never passed over by the
  // library unseen, so that they cost the walk what they cost.
  const mscabd_folder* cursorFolder = nullptr;
  uint64_t cursor = 0;
  bool cursorKnown = false;

  ~CabState() {
    if (cabd) {
      if (cab) cabd->close(cabd, cab);
      mspack_destroy_cab_decompressor(cabd);
    }
  }
};

DECRESULT MapOpenError(int err) {
  switch (err) {
    case MSPACK_ERR_ARGS: return DecErr(DECERR_INVALID_PARAMS);
    case MSPACK_ERR_OPEN: return DecErr(DECERR_CONTAINER_OPEN);
    case MSPACK_ERR_READ:
    case MSPACK_ERR_SIGNATURE:
    case MSPACK_ERR_DATAFORMAT: return DecErr(DECERR_MALFORMED);
    case MSPACK_ERR_WRITE: return DecErr(DECERR_TEMPFILE_WRITE);
    case MSPACK_ERR_NOMEMORY: return DecErr(DECERR_OUT_OF_MEMORY);
    default: return DecErr(DECERR_GENERIC);
  }
}

// Reads `n` bytes at `at` of the container's stream.
bool ReadAt(DecFile f, int64_t at, uint8_t* out, size_t n) {
  return dec_fseek64(f, at, SEEK_SET) == 0 && dec_fread(out, 1, n, f) == n;
}

// The decoder's position from which `file` can be reached without the
// library passing over bytes unseen: where it stands, when that is in the
// file's folder and not after the file; else the folder's start, from
// which the library restarts the folder itself.
uint64_t ReachableFrom(const CabState& state, const mscabd_file& file) {
  const bool here = state.cursorKnown && state.cursorFolder == file.folder && state.cursor <= file.offset;
  return here ? state.cursor : 0;
}

// Decodes the bytes of `file`'s folder before it into the discard output,
// so that its own extraction starts where it begins: libmspack's error
// (MSPACK_ERR_OK once there; the system's failure says when the walk's
// budget ended it). A file of no bytes is never decoded to.
int DecodeTo(CabState& state, const mscabd_file& file) {
  if (file.length == 0) return MSPACK_ERR_OK;
  const uint64_t from = ReachableFrom(state, file);
  if (from >= file.offset) return MSPACK_ERR_OK;
  // A file past what its folder's blocks can hold fails its extraction
  // before anything is decoded: nothing to decode to.
  constexpr uint64_t kBlockMax = 32768;
  if (uint64_t(file.offset) + file.length > uint64_t(file.folder->num_blocks) * kBlockMax) return MSPACK_ERR_OK;
  mscabd_file gap{};
  gap.filename = const_cast<char*>("(earlier files of the folder)");
  gap.folder = file.folder;
  gap.offset = unsigned(from);
  gap.length = unsigned(file.offset - from);
  state.system.StartChild(nullptr, state.cabinetSize);
  const int err = state.cabd->extract(state.cabd, &gap, DecMspackSystem::kDiscard);
  state.cursorKnown = err == MSPACK_ERR_OK && state.system.failure == 0;
  if (state.cursorKnown) {
    state.cursorFolder = file.folder;
    state.cursor = file.offset;
  }
  return err;
}

// Where the decoder stands after `file`'s extraction ended with `err`.
void NoteExtracted(CabState& state, const mscabd_file& file, int err) {
  if (err != MSPACK_ERR_OK || state.system.failure < 0) {
    state.cursorKnown = false;
    return;
  }
  if (file.length == 0) {
    // Nothing decoded; the library restarted the folder where it could
    // not reach the file from where it stood.
    if (ReachableFrom(state, file) == 0) state.cursor = 0;
  } else {
    state.cursor = uint64_t(file.offset) + file.length;
  }
  state.cursorFolder = file.folder;
  state.cursorKnown = true;
}

}  // namespace

DecEngineGlobals& CabGlobals() {
  static DecEngineGlobals globals;
  return globals;
}

void CabCheckHeader(const char* path, bool* badType, bool* malformed) {
  *badType = false;
  *malformed = true;
  DecStream f(dec_fopen(path, "rb"));
  if (!f || dec_fseek64(f.get(), 0, SEEK_END) != 0) return;
  const int64_t size = dec_ftell64(f.get());
  uint8_t head[1024] = {};
  if (size < 0 || dec_fseek64(f.get(), 0, SEEK_SET) != 0) return;
  const size_t got = dec_fread(head, 1, sizeof head, f.get());
  if (got < 40) return;
  const uint32_t filesAt = Le32(head + 16);
  if (int64_t(filesAt) >= size) return;
  const uint16_t folders = Le16(head + 26);
  const uint16_t flags = Le16(head + 30);
  if (flags & (kFlagPrevious | kFlagNext)) {
    *malformed = false;
    return;
  }
  uint32_t tableAt = 36;
  uint32_t folderReserve = 0, dataReserve = 0;
  if (flags & kFlagReserve) {
    const uint16_t headerReserve = Le16(head + 36);
    if (headerReserve > 60000) return;
    folderReserve = head[38];
    dataReserve = head[39];
    tableAt = headerReserve + 40;
  }
  const size_t entry = 8 + folderReserve;
  std::vector<uint8_t> record(entry);
  if (dec_fseek64(f.get(), tableAt, SEEK_SET) != 0) return;
  for (uint32_t i = 0; i < folders; ++i) {
    if (CabGlobals().abort.load() != 0) break;
    if (dec_fread(record.data(), 1, entry, f.get()) != entry) return;
    const uint32_t start = Le32(record.data());
    const uint64_t blocks = Le16(record.data() + 4);
    if (int64_t(start) > size || int64_t(blocks * (dataReserve + 8)) >= size) return;
    const uint16_t type = Le16(record.data() + 6) & 15;
    if (type == 15) {
      *badType = true;
      break;
    }
    if (type > 3) return;
  }
  *malformed = false;
}

CCabEngine::CCabEngine() : CDecSkeletonEngine(CabTraits(), CabGlobals()) {}

void CCabEngine::ReadOwnOptions(IDecomposerEx* decomposer) { fixMSZIP_ = DecReadOption(decomposer, kOptCabFixMSZIP, 0); }

bool CCabEngine::TypeTestApplies(IDecContainerObjectEx* object) {
  uint32_t offset = 0;
  return object->GetProperty(DECPROP_ARCHIVE_OFFSET, &offset) < 0 || offset == 0;
}

DECRESULT CCabEngine::TestSignature(Context& ctx) {
  uint32_t offsetProperty = 0;
  if (ctx.object->GetProperty(DECPROP_ARCHIVE_OFFSET, &offsetProperty) < 0) offsetProperty = 0;
  int64_t start = -1;
  bool badType = false, malformed = false;
  if (ctx.headLength >= 4 && memcmp(ctx.head, "MSCF", 4) == 0) {
    start = 0;
    CabCheckHeader(ctx.dataFile, &badType, &malformed);
  } else if (offsetProperty != 0) {
    const int64_t d = offsetProperty;
    uint8_t probe[19];
    if (!ReadAt(ctx.file, d, probe, sizeof probe)) return 0;
    uint8_t magic[4];
    if (probe[0] == 'K' && probe[1] == 'M') {
      const uint32_t e = Le32(probe + 2);
      if (e >= 19 && ReadAt(ctx.file, d + e, magic, 4) && memcmp(magic, "MSCF", 4) == 0) start = d + e;
    } else if (memcmp(probe, "MSCF", 4) == 0) {
      start = d;
    } else {
      const int64_t e = d + int64_t(Le32(probe)) + 4;
      if (ReadAt(ctx.file, e, magic, 4) && memcmp(magic, "MSCF", 4) == 0) start = e;
    }
    if (start < 0) return 0;
  } else {
    return 0;
  }

  auto state = std::make_shared<CabState>();
  ctx.engineState = state.get();
  ctx.held = state;
  state->cabinetSize = ctx.fileSize;
  state->system.globals = &Globals();
  state->system.abortRule = DecAbortRule::kAnyLeft;
  state->system.readPath = ctx.dataFile;
  state->system.readBase = start;
  if (malformed) {
    state->openError = DecErr(DECERR_MALFORMED);
    return 1;
  }
  if (badType) {
    state->openError = DecErr(DECERR_UNSUPPORTED_METHOD);
    return 1;
  }
  // A cabinet without folders or files is claimed with no child.
  uint8_t header[36];
  if (ReadAt(ctx.file, start, header, sizeof header) && (Le16(header + 26) == 0 || Le16(header + 28) == 0)) {
    state->empty = true;
    return 1;
  }
  state->flags = Le16(header + 30);
  state->cabd = mspack_create_cab_decompressor(&state->system.sys);
  if (!state->cabd) {
    ctx.held.reset();
    ctx.engineState = nullptr;
    return DecErr(DECERR_CONTAINER_OPEN);
  }
  state->cab = state->cabd->open(state->cabd, ctx.dataFile);
  if (!state->cab) {
    const int err = state->cabd->last_error(state->cabd);
    if (err == MSPACK_ERR_SIGNATURE) {
      ctx.held.reset();
      ctx.engineState = nullptr;
      return 0;
    }
    state->openError = MapOpenError(err);
    return 1;
  }
  if (!state->cab->files) state->openError = DecErr(DECERR_CONTAINER_OPEN);
  for (const mscabd_folder* folder = state->cab->folders; folder && state->openError == 0; folder = folder->next) {
    if (MSCABD_COMP_METHOD(folder->comp_type) == 15) state->openError = DecErr(DECERR_UNSUPPORTED_METHOD);
  }
  return 1;
}

DECRESULT CCabEngine::Walk(Context& ctx) {
  CabState* state = static_cast<CabState*>(ctx.engineState);
  if (state->openError == DecErr(DECERR_MALFORMED)) ctx.object->SetMalformed(4, 4);
  if (state->openError < 0) return state->openError;
  if (state->empty) return 0;
  if (fixMSZIP_ == 1) state->cabd->set_param(state->cabd, MSCABD_PARAM_FIXMSZIP, 1);
  // The decoders read the cabinet through a buffer of this size (the
  // library's default is 4 KiB): one read of the file per 64 KiB of packed
  // data instead of one per 4 KiB.
  state->cabd->set_param(state->cabd, MSCABD_PARAM_DECOMPBUF, kDecoderInput);

  for (mscabd_file* file = state->cab->files; file; file = file->next) {
    DECRESULT rc = Busy(ctx);
    if (rc < 0) return rc;
    if (!file->filename) continue;
    const std::string name(file->filename, strnlen(file->filename, kDecNameSize - 1));
    const uint32_t charset = (file->attribs & MSCAB_ATTRIB_UTF_NAME) ? 10 : 130;
    ctx.object->SetDate(uint32_t(file->date_y), uint32_t(file->date_m), uint32_t(file->date_d));
    ctx.object->SetTime(uint32_t(file->time_h), uint32_t(file->time_m), uint32_t(file->time_s), 0);
    ctx.object->SetAttributes(uint32_t(file->attribs), 1);
    DecChildInfo info;
    info.name = name.c_str();
    info.charset = charset;
    info.unpackedSize = file->length;
    info.packedSize = UINT64_MAX;
    bool cont = false;
    rc = RunChild(
        ctx, info,
        [&](const char* temp) -> DECRESULT {
          DecEngineGlobals& g = Globals();
          if (DecRatioExceeded(g, file->length, state->cabinetSize)) return DecErr(DECERR_CHILD_RATIO_LIMIT);
          if (DecSizeLimitExceeded(g, file->length)) return DecErr(DECERR_CHILD_SIZE_LIMIT);
          // Files that claim bytes of a folder already handed out are a
          // malformed cabinet: endless children over one small range.
          const uint64_t begin = file->offset, end = uint64_t(file->offset) + file->length;
          for (const CabState::Range& r : state->extracted) {
            if (r.folder == file->folder && begin < r.end && r.start < end) return DecErr(DECERR_MALFORMED);
          }
          if (!file->folder) return DecErr(DECERR_CHILD_EXTRACT);
          const int method = MSCABD_COMP_METHOD(file->folder->comp_type);
          if (method > 3) return DecErr(DECERR_UNSUPPORTED_METHOD);
          if (file->length) state->extracted.push_back({file->folder, begin, end});
          int err = DecodeTo(*state, *file);
          if (state->system.failure < 0) return state->system.failure;
          if (err == MSPACK_ERR_OK) {
            state->system.StartChild(temp, state->cabinetSize);
            err = state->cabd->extract(state->cabd, file, temp);
            NoteExtracted(*state, *file, err);
          }
          if (state->system.failure < 0) return state->system.failure;
          if (err == MSPACK_ERR_OK) return 0;
          // A file that goes on into a cabinet that is not here.
          const bool first = file->folder == state->cab->folders;
          const bool last = !file->folder->next;
          if (err == MSPACK_ERR_DATAFORMAT &&
              (((state->flags & kFlagPrevious) && first) || ((state->flags & kFlagNext) && last)))
            return DecErr(DECERR_CHILD_SPLIT);
          return DecErr(DECERR_CHILD_EXTRACT);
        },
        &cont);
    if (WalkEnds(ctx, rc, cont)) {
      if (rc == DecErr(DECERR_MALFORMED)) ctx.object->SetMalformed(4, 4);
      return rc;
    }
  }
  return 0;
}

DECRESULT CCabEngine::CloseContainer(Context& ctx, DECRESULT) {
  ctx.held.reset();
  ctx.engineState = nullptr;
  return 0;
}

DECRESULT DecNewCabEngine(IDecEngineEx** out) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  *out = new (std::nothrow) CCabEngine();
  return *out ? 0 : DecErr(DECERR_OUT_OF_MEMORY);
}

DECRESULT DecDeleteCabEngine(IDecEngineEx* engine) {
  delete engine;
  return 0;
}
