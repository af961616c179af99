/*
 * Recognises compound files by their signature and drives a CSSWorker over their streams. Walk
 * opens the container, loads its directory and leaves host, storage and worker in ctx.held, where
 * CloseContainer finds them and lets the worker finish. SSDecHost carries the compound-file
 * library's seeks, reads and writes to a decomposer file, with 0 for success and 1 for failure.
 */
#include "decomposer/engines/ole2/ssengine.h"

#include <climits>
#include <cstring>
#include <cwchar>
#include <new>

#include "decomposer/core/decomposer.h"
#include "decomposer/engines/ole2/ssworker.h"
#include "decomposer/io/deccalls.h"

using decomposer::DecErr;
using namespace decomposer;

namespace {

constexpr uint32_t kSSEngineId = 18;
const uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

DecEngineTraits SSTraits() {
  DecEngineTraits t;
  t.id = kSSEngineId;
  t.sizeFamily = DecSizeFamily::k32;
  t.compressionOptions = false;  // no ratio test in this engine
  return t;
}

}  // namespace

// One set of globals serves every engine instance; it is built on the first call.
DecEngineGlobals& CSSEngine::SharedGlobals() {
  static DecEngineGlobals globals;
  return globals;
}

CSSEngine::CSSEngine() : CDecSkeletonEngine(SSTraits(), SharedGlobals()) {}

DECRESULT CSSEngine::TestSignature(Context& ctx) {
  uint8_t head[8];
  if (ctx.headLength >= 8) {
    std::memcpy(head, ctx.head, 8);
  } else {
    // Moves the file position. A file shorter than eight bytes is no match rather than an error.
    if (dec_fseek64(ctx.file, 0, SEEK_SET) != 0 || dec_fread(head, 1, 8, ctx.file) != 8) return 0;
  }
  return std::memcmp(head, kSignature, 8) == 0 ? 1 : 0;
}

namespace {

// What one Decompose keeps from the walk to the close: the container read
// as a compound file and the worker, whose rebuild reads unchanged streams
// from it.
struct SSDecomposeState {
  // Member order matters: destruction runs in reverse, so the worker goes before the storage it
  // reads, and the storage before its host.
  explicit SSDecomposeState(DecFile file) : host(file) {}
  SSDecHost host;
  std::unique_ptr<KorCfb::CSSStorage> storage;
  std::unique_ptr<CSSWorker> worker;
};

}  // namespace

DECRESULT CSSEngine::Walk(Context& ctx) {
  auto state = std::make_shared<SSDecomposeState>(ctx.file);
  // Stored before anything can fail. If the open fails, CloseContainer finds no worker and returns
  // 0.
  ctx.held = state;
  state->host.UsePositionalReads();
  if (KorCfb::CSSStorage::Open(&state->storage, &state->host, 0) != 0) return DecErr(DECERR_CONTAINER_OPEN);
  int loaded = state->storage->LoadDirectory();
  if (loaded == KorCfb::kDirReadError) {
    // What could be read is walked; the container is marked damaged so
    // the streams that could not be reached are not taken for absent.
    ctx.object->SetMalformed(kSSEngineId, 1);
  } else if (loaded != KorCfb::kDirEnd) {
    return DecErr(DECERR_CONTAINER_OPEN);
  }
  state->worker = std::make_unique<CSSWorker>(this, Globals(), SinkVersion(), ctx.decomposer, ctx.object, ctx.sink,
                                              ctx.action, ctx.replacementName);
  bool ok = state->worker->Walk(state->storage.get());
  DECRESULT rc = state->worker->Result();
  if (ok) return rc;
  // A walk that failed without a negative result still has to fail: false with result 0 becomes
  // DECERR_CONTAINER_OPEN.
  return rc < 0 ? rc : DecErr(DECERR_CONTAINER_OPEN);
}

DECRESULT CSSEngine::CloseContainer(Context& ctx, DECRESULT) {
  auto* state = static_cast<SSDecomposeState*>(ctx.held.get());
  if (!state || !state->worker) return 0;
  DECRESULT rc = state->worker->Finish();
  // Dropped after Finish, so a second close does nothing.
  state->worker.reset();
  return rc;
}

int SSDecHost::Seek(int64_t offset, int whence, uint64_t* newPosition) {
  if (whence < 0 || whence > 2) return 1;
  if (dec_fseek64(file_, offset, whence) != 0) return 1;
  if (newPosition) {
    int64_t at = dec_ftell64(file_);
    if (at < 0) return 1;
    *newPosition = static_cast<uint64_t>(at);
  }
  return 0;
}

int SSDecHost::Read(void* buffer, uint32_t count, uint32_t* got) {
  size_t n = count ? dec_fread(buffer, 1, count, file_) : 0;
  if (got) *got = static_cast<uint32_t>(n);
  // A short read fails but still tells its length: 100 bytes of 512 give 1 with *got at 100. A
  // count of 0 succeeds without touching the file.
  return n == count ? 0 : 1;
}

int SSDecHost::Write(const void* buffer, uint32_t count, uint32_t* put) {
  // Bytes buffered by the positional reader may be stale once the file changes, so they are
  // dropped before the write.
  reader_.Forget();
  size_t n = count ? dec_fwrite(buffer, 1, count, file_) : 0;
  if (put) *put = static_cast<uint32_t>(n);
  return n == count ? 0 : 1;
}

int SSDecHost::ReadAt(uint64_t offset, void* buffer, uint32_t count, uint32_t* got) {
  if (!reader_.Usable()) return SSHost::ReadAt(offset, buffer, count, got);
  const uint32_t n = count ? reader_.Read(offset, buffer, count) : 0;
  if (got) *got = n;
  return n == count ? 0 : 1;
}

size_t WideNameToText(const uint16_t* text, size_t count, char* out, size_t capacity, const char* replacement,
                      bool* lossy) {
  if (!out || capacity == 0) return 0;
  out[0] = 0;
  size_t total = 0;
  for (size_t i = 0; i < count && text[i] != 0; ++i) {
    char piece[MB_LEN_MAX];
    size_t n = 1;
    if (text[i] < 0x80) {
      // Every locale's character set holds ASCII as itself: the library
      // call, and its conversion state, are left for the other characters
      // (stream names are nearly always ASCII, and each member has one).
      piece[0] = static_cast<char>(text[i]);
    } else {
      // A fresh state for each unit keeps one conversion from affecting the next; the halves of a
      // surrogate pair are converted separately.
      std::mbstate_t state{};
      n = std::wcrtomb(piece, static_cast<wchar_t>(text[i]), &state);
    }
    if (n == static_cast<size_t>(-1) || n == 0) {
      if (lossy) *lossy = true;
      if (replacement && replacement[0]) {
        n = replacement[1] ? 2 : 1;
        std::memcpy(piece, replacement, n);
      } else {
        piece[0] = '_';
        n = 1;
      }
    }
    // The 1 is for the terminator. With capacity 4, "abc" fits (2 + 1 + 1), while a fourth letter
    // makes 5 and empties the whole text instead of cutting it.
    if (total + n + 1 > capacity) {
      out[0] = 0;
      return 0;
    }
    std::memcpy(out + total, piece, n);
    total += n;
  }
  out[total] = 0;
  return total;
}

DECRESULT DecNewSSEngine(IDecEngineEx** out) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  *out = new (std::nothrow) CSSEngine();
  // The nothrow new leaves *out null when memory runs out, which becomes the error code here.
  return *out ? 0 : DecErr(DECERR_OUT_OF_MEMORY);
}

DECRESULT DecDeleteSSEngine(IDecEngineEx* engine) {
  delete engine;
  return 0;
}
