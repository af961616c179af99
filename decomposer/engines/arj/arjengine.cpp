/*
 * Presents the items of an ARJ archive as child objects, on top of the shared engine skeleton.
 * TestSignature opens a reader on the container's stream and parks it in the context, Walk takes
 * one header after another and has RunChild decode each item into a temporary file, and
 * CloseContainer drops the reader. Reader and walk share one stream position, so Walk notes where
 * an item's data begins and ends and seeks there itself.
 */
#include "decomposer/engines/arj/arjengine.h"

#include <utime.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "decomposer/core/decomposer.h"
#include "decomposer/core/enginetable.h"
#include "decomposer/engines/arj/arjreader.h"
#include "decomposer/io/deccalls.h"

using namespace decomposer;

namespace {

constexpr uint32_t kArjOptEnforceCRC = 1001;

DecEngineTraits ArjTraits() {
  DecEngineTraits t;
  t.id = 3;
  return t;
}

// Translates what CheckItem refused into a child error; unsupported versions, methods and types
// share the general extraction code.
DECRESULT MapCheck(int code) {
  switch (code) {
    case kArjGarbled: return DecErr(DECERR_CHILD_DECRYPT);
    case kArjNextVolume: return DecErr(DECERR_CHILD_SPLIT);
    case kArjPreviousVolume: return DecErr(DECERR_CHILD_SPLIT_PART);
    default: return DecErr(DECERR_CHILD_EXTRACT);
  }
}

// Seconds since 1970 of a DOS date and time read as UTC; 0 for 0.
time_t DosTimeToUnix(uint32_t dos) {
  if (dos == 0) return 0;
  // For example 0x58215000 holds year 44, month 1, day 1 and hour 10, giving 2024-01-01 10:00:00.
  // Seconds are stored halved, hence the doubling.
  struct tm tm {};
  tm.tm_year = int((dos >> 25) & 0x7F) + 80;
  tm.tm_mon = int((dos >> 21) & 0x0F) - 1;
  tm.tm_mday = int((dos >> 16) & 0x1F);
  tm.tm_hour = int((dos >> 11) & 0x1F);
  tm.tm_min = int((dos >> 5) & 0x3F);
  tm.tm_sec = int(dos & 0x1F) * 2;
  return timegm(&tm);
}

struct ArjState {
  std::unique_ptr<CArjReader> reader;
};

}  // namespace

DecEngineGlobals& ARJGlobals() {
  static DecEngineGlobals globals;
  return globals;
}

std::atomic<uint8_t>& ARJEnforceCRC() {
  static std::atomic<uint8_t> flag{0};
  return flag;
}

CARJEngine::CARJEngine() : CDecSkeletonEngine(ArjTraits(), ARJGlobals()) {}

void CARJEngine::ReadOwnOptions(IDecomposerEx* decomposer) {
  // The CRC switch is static and so reaches each engine of this kind, while the mode belongs to
  // this object and counts from the next reader that TestSignature creates.
  ARJEnforceCRC() = DecReadOption(decomposer, kArjOptEnforceCRC, 0) != 0;
  mode_ = DecReadOption(decomposer, kOptIdentificationMode, 0);
}

DECRESULT CARJEngine::TestSignature(Context& ctx) {
  auto state = std::make_shared<ArjState>();
  state->reader.reset(new CArjReader(ctx.file, mode_));
  ArjItem main;
  if (state->reader->OpenArchive(&main) != kArjOk) return 0;
  // engineState is a bare pointer; held owns the state and must live as long as Walk uses it.
  ctx.engineState = state.get();
  ctx.held = state;
  return 1;
}

DECRESULT CARJEngine::Walk(Context& ctx) {
  CArjReader* reader = static_cast<ArjState*>(ctx.engineState)->reader.get();
  ArjItem item;
  for (;;) {
    DECRESULT rc = Busy(ctx);
    if (rc < 0) return rc;
    // A damaged header ends the walk with 0 just as the end mark does, so children already
    // delivered stand.
    if (reader->ReadHeader(false, &item) != kArjOk) return 0;
    const int64_t dataStart = dec_ftell64(ctx.file);
    if (dataStart < 0) return 0;
    const int64_t dataEnd = dataStart + int64_t(item.packedSize);
    // The next header is read after this item's data, whatever became of
    // the item: a failed decode must not hide the items behind it.
    auto skipData = [&]() { return dec_fseek64(ctx.file, dataEnd, SEEK_SET) == 0; };
    const int check = CArjReader::CheckItem(item);
    // Items of an unsupported type are passed over silently only if their name starts with "<<<";
    // others become children that fail with MapCheck's code.
    if (check == kArjNoChild || (check == kArjBadType && item.name.compare(0, 3, "<<<") == 0)) {
      if (!skipData()) return 0;
      continue;
    }
    const uint32_t dos = item.dosTime;
    ctx.object->SetDate(((dos >> 25) & 0x7F) + 1980, (dos >> 21) & 0x0F, (dos >> 16) & 0x1F);
    ctx.object->SetTime((dos >> 11) & 0x1F, (dos >> 5) & 0x3F, (dos & 0x1F) * 2, 0);
    ctx.object->SetAttributes(item.fileMode, item.hostOs != 0);
    DecChildInfo info;
    info.name = item.name.c_str();
    info.charset = 150;
    info.unpackedSize = item.size;
    info.packedSize = item.packedSize;
    bool cont = false;
    rc = RunChild(
        ctx, info,
        [&](const char* temp) -> DECRESULT {
          DecEngineGlobals& g = Globals();
          // The declared sizes tell a bomb before anything is decoded.
          if (g.maxRatio.load() != 0) {
            if (item.packedSize == 0 && item.size != 0) return DecErr(DECERR_MALFORMED);
            if (DecRatioExceeded(g, item.size, item.packedSize)) return DecErr(DECERR_CHILD_RATIO_LIMIT);
          }
          // Refused items fail here, inside the callback, so that they still show up as children
          // with an error.
          if (check != kArjOk) return MapCheck(check);
          if (dec_fseek64(ctx.file, dataStart, SEEK_SET) != 0) return DecErr(DECERR_CHILD_EXTRACT);
          CDecChildWriter out(g, DecAbortRule::kAnyLeft, item.packedSize);
          if (out.Open(temp) < 0) return DecErr(DECERR_TEMPFILE_CREATE);
          uint32_t crc = 0;
          const bool crcOn = ARJEnforceCRC().load() != 0;
          DECRESULT result = reader->Decode(item, out, crcOn, &crc);
          // A close failure is reported only if decoding succeeded; otherwise the earlier error
          // stands.
          if (out.Close() < 0 && result >= 0) result = DecErr(DECERR_TEMPFILE_WRITE);
          if (result < 0) return result;
          const time_t when = DosTimeToUnix(dos);
          // The times are set after Close, since later writes would change the modification time
          // again.
          struct utimbuf times {when, when};
          dec_utime(temp, &times);
          // With the option off no CRC was computed, so there is nothing to compare.
          if (crcOn && crc != item.crc) return DecErr(DECERR_CHILD_EXTRACT);
          return 0;
        },
        &cont);
    if (WalkEnds(ctx, rc, cont)) return rc;
    if (!skipData()) return 0;
  }
}

DECRESULT CARJEngine::CloseContainer(Context& ctx, DECRESULT) {
  ctx.held.reset();
  ctx.engineState = nullptr;
  return 0;
}

DECRESULT DecNewARJEngine(IDecEngineEx** out) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  *out = new (std::nothrow) CARJEngine();
  return *out ? 0 : DecErr(DECERR_OUT_OF_MEMORY);
}

DECRESULT DecDeleteARJEngine(IDecEngineEx* engine) {
  delete engine;
  return 0;
}
