#include "decomposer/engines/sevenzip/sevenzipengine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "decomposer/core/decomposer.h"
#include "decomposer/core/decutil.h"
#include "decomposer/core/enginetable.h"
#include "decomposer/core/budget/walkbudget.h"
#include "decomposer/foundation/hugepages.h"
#include "decomposer/io/accessmanager.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/io/decstream.h"

using namespace decomposer;
using namespace sevenzip;

namespace {

constexpr uint32_t kId = 48;
const uint32_t kTypes[] = {48, 49, 0};
constexpr uint32_t kOptEnforceCRC = 1001;
constexpr uint32_t kOptUseDecFileSystemAsTempBuffer = 1042;
constexpr uint32_t kMaxAllowanceMiB = 10240;
// With no allowance set, folders above this are still decoded through a
// temporary file: a declared size of up to 4 GiB is never allocated.
constexpr uint64_t kMemoryFolderCeiling = uint64_t(64) << 20;
constexpr size_t kCopyPiece = 0x100000;
constexpr uint64_t kDirectMinimum = 0x100000;
constexpr uint64_t kFileTimeTo1970 = 116444736000000000ull;

DecEngineTraits SevenZipTraits() {
  DecEngineTraits t;
  t.id = kId;
  t.types = kTypes;
  t.typeTestFirst = true;
  return t;
}

// Folder buffers come zeroed (and untouched until decoded): a coder that
// ends short leaves zeros, never old heap contents.
void* ZeroedAlloc(const ISzAlloc*, size_t size) { return DecCallocLarge(size); }
void ZeroedFree(const ISzAlloc*, void* p) { free(p); }
const ISzAlloc kFolderAlloc = {ZeroedAlloc, ZeroedFree};

// What the engine keeps of one archive between the claim and the walk.
struct SevenZipState {
  std::unique_ptr<C7zFile> file;
  DECRESULT openResult = 0;
};

}  // namespace

C7zFile::C7zFile(CDecEngine* engine, IDecomposerEx* decomposer, bool enforceCRC)
    : CDecTempFileManager(engine, decomposer) {
  db_.enforceCRC = enforceCRC;
}

C7zFile::~C7zFile() {
  // Before the manager removes the shared file.
  DropSharedReader();
  SzFreeCache(cache_, &kFolderAlloc);
}

void C7zFile::DropSharedReader() {
  sharedFd_ = kor::UniqueFd();
  sharedIO_ = nullptr;
  sharedIn_.reset();
}

int32_t C7zFile::DeleteTempFile(uint8_t* deleted) {
  DropSharedReader();
  return CDecTempFileManager::DeleteTempFile(deleted);
}

DECRESULT C7zFile::Open(DecFile stream, const char* path, int64_t start, uint32_t startOffset) {
  if (!stream || !path) return DecErr(DECERR_CONTAINER_OPEN);
  stream_ = stream;
  db_.path = path;
  db_.startOffset = startOffset;
  lastResult_ = SzArchiveOpen(db_, stream, start);
  switch (lastResult_) {
    case SZ_OK: return 0;
    case SZ_ERROR_MEM: return DecErr(DECERR_OUT_OF_MEMORY);
    case SZ_ERROR_ENCRYPTED: return DecErr(DECERR_CHILD_DECRYPT);
    default: return DecErr(DECERR_GENERIC);
  }
}

DECRESULT C7zFile::GetItemTime(uint32_t item, uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour,
                               uint32_t* minute, uint32_t* second) const {
  if (!year || !month || !day || !hour || !minute || !second) return DecErr(DECERR_GENERIC);
  *year = *month = *day = *hour = *minute = *second = 0;
  if (item >= db_.items.size() || !db_.items[item].mtimeDefined) return DecErr(DECERR_GENERIC);
  const uint64_t ft = db_.items[item].mtime;
  const time_t t = time_t(int64_t(ft / 10000000) - int64_t(kFileTimeTo1970 / 10000000));
  struct tm tm {};
  if (!gmtime_r(&t, &tm)) return DecErr(DECERR_GENERIC);
  *year = uint32_t(tm.tm_year + 1900);
  *month = uint32_t(tm.tm_mon + 1);
  *day = uint32_t(tm.tm_mday);
  *hour = uint32_t(tm.tm_hour);
  *minute = uint32_t(tm.tm_min);
  *second = uint32_t(tm.tm_sec);
  return 0;
}

DECRESULT C7zFile::CopyFromSharedFile(DecFile out, uint32_t offset, uint32_t size) {
  char shared[kDecNameSize] = {};
  uint32_t length = kDecNameSize;
  uint8_t created = 0;
  if (GetTempFileName(shared, &length, &created) < 0) return DecErr(DECERR_TEMPFILE_OPEN);
  DecStream in(dec_fopen(shared, "rb"));
  if (!in) return DecErr(DECERR_TEMPFILE_OPEN);
  if (dec_fseek64(in.get(), offset, SEEK_SET) != 0) return DecErr(DECERR_TEMPFILE_READ);
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCopyPiece]);
  if (!buffer) return DecErr(DECERR_OUT_OF_MEMORY);
  uint64_t left = size;
  while (left > 0) {
    const size_t want = size_t(std::min<uint64_t>(left, kCopyPiece));
    if (dec_fread(buffer.get(), 1, want, in.get()) != want) return DecErr(DECERR_TEMPFILE_READ);
    if (dec_fwrite(buffer.get(), 1, want, out) != want) return DecErr(DECERR_TEMPFILE_WRITE);
    left -= want;
  }
  if (!DecCloseStream(in)) return DecErr(DECERR_CONTAINER_CLOSE);
  return 0;
}

bool C7zFile::ReadShared(uint64_t offset, uint8_t* out, uint32_t size) {
  if (sharedFd_.valid() && CDecIOAccessManager::GetInstance()->GetCurrentIO() == sharedIO_) {
    uint32_t done = 0;
    while (done < size) {
      const ssize_t n = pread64(sharedFd_.get(), out + done, size - done, off64_t(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += uint32_t(n);
    }
    return true;
  }
  return dec_fseek64(sharedIn_.get(), int64_t(offset), SEEK_SET) == 0 &&
         dec_fread(out, 1, size, sharedIn_.get()) == size;
}

DECRESULT C7zFile::CopyFromSharedReader(DecFile out, uint32_t offset, uint32_t size, const uint32_t* crc,
                                        SRes* crcResult) {
  *crcResult = SZ_OK;
  if (!sharedIn_) {
    char shared[kDecNameSize] = {};
    uint32_t length = kDecNameSize;
    uint8_t created = 0;
    if (GetTempFileName(shared, &length, &created) >= 0) sharedIn_.reset(dec_fopen(shared, "rb"));
    if (!sharedIn_) {
      if (crc) *crcResult = SZ_ERROR_READ;
      return DecErr(DECERR_TEMPFILE_OPEN);
    }
    sharedIO_ = CDecIOAccessManager::GetInstance()->GetCurrentIO();
    sharedFd_ = kor::UniqueFd(dec_dup_settled_fd(sharedIn_.get()));
  }
  uint32_t sum = 0;
  // An item of up to a piece is read into storage its memory file can take
  // as its own; larger ones go through a buffer kept for the archive.
  if (size <= kCopyPiece && fill_.Reserve(size)) {
    if (!ReadShared(offset, fill_.Data(), size)) {
      if (crc) *crcResult = SZ_ERROR_READ;
      return DecErr(DECERR_TEMPFILE_READ);
    }
    if (crc && SzCrc32(fill_.Data(), size) != *crc) {
      *crcResult = SZ_ERROR_CRC;
      return 0;
    }
    return size == 0 || dec_fwrite_fill(fill_, size, out) == size ? 0 : DecErr(DECERR_TEMPFILE_WRITE);
  }
  if (!piece_) piece_.reset(new (std::nothrow) uint8_t[kCopyPiece]);
  if (!piece_) return DecErr(DECERR_OUT_OF_MEMORY);
  // With a CRC to test, nothing is written before the whole item has
  // passed it: a second pass writes what the first one tested.
  for (int pass = crc ? 0 : 1; pass < 2; ++pass) {
    for (uint64_t done = 0; done < size;) {
      const uint32_t want = uint32_t(std::min<uint64_t>(size - done, kCopyPiece));
      if (!ReadShared(offset + done, piece_.get(), want)) {
        if (crc) *crcResult = SZ_ERROR_READ;
        return DecErr(DECERR_TEMPFILE_READ);
      }
      if (pass == 0) {
        sum = SzCrc32(piece_.get(), want, sum);
      } else if (dec_fwrite(piece_.get(), 1, want, out) != want) {
        return DecErr(DECERR_TEMPFILE_WRITE);
      }
      done += want;
    }
    if (pass == 0 && sum != *crc) {
      *crcResult = SZ_ERROR_CRC;
      return 0;
    }
  }
  return 0;
}

DECRESULT C7zFile::ExtractWholeFolder(uint32_t item, const char* path) {
  const SzItem& it = db_.items[item];
  // Whatever the shared file held is of no use to this folder's only item.
  uint8_t deleted = 0;
  if (HasTempFile() && DeleteTempFile(&deleted) < 0) {
    lastResult_ = SZ_ERROR_FAIL;
    return C7zEngine::MapResult(lastResult_);
  }
  SzFreeCache(cache_, &kFolderAlloc);
  cache_.folder = -1;
  cache_.size = 0;
  FolderRequest rq;
  rq.db = &db_;
  rq.folder = uint32_t(it.folder);
  rq.stream = stream_;
  rq.outputSize = uint32_t(it.size);
  rq.outputPath = path;
  rq.tempMode = true;
  rq.manager = this;
  SRes r = SzDecodeFolder(rq);
  if (r == SZ_OK && it.crcDefined && db_.enforceCRC) {
    uint32_t crc = 0;
    if (!DecCRC32File(path, it.size, &crc)) {
      r = SZ_ERROR_READ;
    } else if (crc != it.crc) {
      r = SZ_ERROR_CRC;
    }
  }
  lastResult_ = r;
  return r == SZ_OK ? 0 : C7zEngine::MapResult(r);
}

DECRESULT C7zFile::ExtractFromCursor(uint32_t item, const char* path) {
  const SzItem& it = db_.items[item];
  DecStream out(dec_fopen(path, "wb"));
  if (!out) return DecErr(DECERR_CONTAINER_OPEN);
  const bool testCrc = it.crcDefined && db_.enforceCRC;
  SRes r = SZ_OK;
  DECRESULT rc = 0;
  if (DecSizeLimitExceeded(SevenZipGlobals(), it.size)) {
    r = SZ_DEC_SIZE_LIMIT;
  } else if (it.size == 0) {
    // The CRC of no bytes is 0.
    if (testCrc && it.crc != 0) r = SZ_ERROR_CRC;
  } else if (it.size <= kCopyPiece && fill_.Reserve(size_t(it.size))) {
    // A small item is decoded into storage its memory file can take as its
    // own, and its CRC tested before anything is written.
    const size_t size = size_t(it.size);
    r = cursor_.Read(db_, stream_, uint32_t(it.folder), it.offset, fill_.Data(), size);
    if (r == SZ_OK && testCrc && SzCrc32(fill_.Data(), size) != it.crc) r = SZ_ERROR_CRC;
    if (r == SZ_OK && size && dec_fwrite_fill(fill_, size, out.get()) != size) rc = DecErr(DECERR_TEMPFILE_WRITE);
  } else {
    // Larger items go by pieces, and so do all where no memory file can
    // take the bytes (an IO filter watches the calls).
    if (!piece_) piece_.reset(new (std::nothrow) uint8_t[kCopyPiece]);
    if (!piece_) return DecErr(DECERR_OUT_OF_MEMORY);
    for (uint64_t done = 0; done < it.size && r == SZ_OK && rc >= 0;) {
      const size_t want = size_t(std::min<uint64_t>(it.size - done, kCopyPiece));
      r = cursor_.Read(db_, stream_, uint32_t(it.folder), it.offset + done, piece_.get(), want);
      // An item with a CRC to test is one piece (larger ones are copied out
      // of the folder decoded whole): tested before it is written.
      if (r == SZ_OK && testCrc && SzCrc32(piece_.get(), want) != it.crc) r = SZ_ERROR_CRC;
      if (r == SZ_OK && dec_fwrite(piece_.get(), 1, want, out.get()) != want) rc = DecErr(DECERR_TEMPFILE_WRITE);
      done += want;
    }
  }
  lastResult_ = r;
  if (r != SZ_OK) {
    out.reset();
    return C7zEngine::MapResult(r);
  }
  if (!DecCloseStream(out) && rc >= 0) rc = DecErr(DECERR_CONTAINER_CLOSE);
  return rc;
}

bool C7zFile::TakeBytesPassedOver(const SzItem& it) {
  if (it.folder < 0) return true;
  if (passedFolder_ != it.folder) {
    passedFolder_ = it.folder;
    passedEnd_ = 0;
  }
  const uint64_t gap = it.offset > passedEnd_ ? it.offset - passedEnd_ : 0;
  passedEnd_ = std::max(passedEnd_, it.offset + it.size);
  return gap == 0 || DecTakeDecodedBytes(gap);
}

DECRESULT C7zFile::ExtractItem(uint32_t item, const char* path) {
  if (!stream_ || item >= db_.items.size()) return DecErr(DECERR_CHILD_EXTRACT);
  // A folder that is one item's bytes and nothing else is decoded straight
  // into the item's file: in temporary-file mode no shared file written and
  // then copied; in memory mode no buffer of the folder's size faulted in
  // and then copied, for items of a MiB and more without a filter (which
  // a file would take a second pass to convert).
  const SzItem& it = db_.items[item];
  if (it.folder >= 0 && size_t(it.folder) < db_.folders.size() && it.offset == 0 && it.size != 0 &&
      it.size <= UINT32_MAX && it.size == db_.folders[size_t(it.folder)].UnpackSize() &&
      !DecSizeLimitExceeded(SevenZipGlobals(), it.size) &&
      (tempMode_ || (db_.folders[size_t(it.folder)].coders.size() != 2 && it.size >= kDirectMinimum))) {
    return ExtractWholeFolder(item, path);
  }
  // The coder's dictionary stays with the archive while its items are
  // walked: no more than memory mode may hold of a folder.
  if (tempMode_ && it.folder >= 0 && SzFolderCursor::Applies(db_, uint32_t(it.folder), kMemoryFolderCeiling) &&
      !(it.crcDefined && db_.enforceCRC && it.size > kCopyPiece)) {
    if (!TakeBytesPassedOver(it)) return DecAbortCode();
    return ExtractFromCursor(item, path);
  }
  // A shared temporary file is written through the file calls, which count
  // its bytes already; a folder decoded into memory is not.
  if (!tempMode_ && !TakeBytesPassedOver(it)) return DecAbortCode();
  DecStream out(dec_fopen(path, "wb"));
  if (!out) return DecErr(DECERR_CONTAINER_OPEN);
  // Where no IO filter watches the file calls, an item of the shared file
  // is read once, through the descriptor its folder's items share, and
  // its CRC tested on the way; a filter sees the calls of one open per
  // copy and per test.
  const bool shared = tempMode_ && CDecIOAccessManager::GetInstance()->GetFilterCount() == 0;
  cache_.sharedCrcByCaller = shared;
  SRes r;
  uint32_t offset = 0, size = 0;
  if (DecSizeLimitExceeded(SevenZipGlobals(), db_.items[item].size)) {
    r = SZ_DEC_SIZE_LIMIT;
  } else {
    r = SzDecExtract(db_, stream_, item, cache_, this, tempMode_, &offset, &size, &kFolderAlloc, &g_SzDecAlloc7z);
  }
  DECRESULT rc = 0;
  if (r == SZ_OK && shared && it.folder >= 0 && HasTempFile() && (size > 0 || (it.crcDefined && db_.enforceCRC))) {
    rc = CopyFromSharedReader(out.get(), offset, size, it.crcDefined && db_.enforceCRC ? &it.crc : nullptr, &r);
  }
  lastResult_ = r;
  if (r != SZ_OK) {
    out.reset();
    SzFreeCache(cache_, &kFolderAlloc);
    return C7zEngine::MapResult(r);
  }
  if (size > 0 && !shared) {
    if (tempMode_) {
      if (HasTempFile()) rc = CopyFromSharedFile(out.get(), offset, size);
    } else if (!cache_.buffer || dec_fwrite(cache_.buffer + offset, 1, size, out.get()) != size) {
      rc = DecErr(DECERR_CONTAINER_CLOSE);
    }
  }
  if (!DecCloseStream(out) && rc >= 0) rc = DecErr(DECERR_CONTAINER_CLOSE);
  return rc;
}

C7zEngine::C7zEngine() : CDecSkeletonEngine(SevenZipTraits(), SevenZipGlobals()) {}

DECRESULT C7zEngine::AbortProcess(uint8_t flag) {
  // The shared bzip2 and deflate coders read their own copy of the flag.
  Sz7zLimits().abort = flag;
  return CDecSkeletonEngine::AbortProcess(flag);
}

DECRESULT C7zEngine::MapResult(SRes result) {
  switch (result) {
    case SZ_OK: return 0;
    case SZ_ERROR_UNSUPPORTED: return DecErr(DECERR_UNSUPPORTED_METHOD);
    case SZ_DEC_SIZE_LIMIT: return DecErr(DECERR_CHILD_SIZE_LIMIT);
    case SZ_DEC_ABORTED: return DecErr(DECERR_USER_CANCEL);
    case SZ_DEC_RATIO_EXCEEDED: return DecErr(DECERR_CHILD_RATIO_LIMIT);
    case SZ_ERROR_ENCRYPTED: return DecErr(DECERR_CHILD_DECRYPT);
    case SZ_DEC_NO_MANAGER: return DecErr(DECERR_MEMFS_UNAVAILABLE);
    default: return DecErr(DECERR_CHILD_EXTRACT);
  }
}

bool C7zEngine::NeedsTempFile(const SzDatabase& db, uint32_t allowanceMiB) {
  const uint64_t ceiling = allowanceMiB ? uint64_t(allowanceMiB) << 20 : kMemoryFolderCeiling;
  for (const SzFolder& f : db.folders)
    if (f.UnpackSize() > ceiling) return true;
  return false;
}

void C7zEngine::ReadOwnOptions(IDecomposerEx* decomposer) {
  enforceCRC_ = DecReadOption(decomposer, kOptEnforceCRC, 0) != 0;
  extendedMalformity_ = DecReadOption(decomposer, kOptExtendedMalformity, 0) != 0;
  uint32_t allowance = 0;
  optionError_ = 0;
  if (!decomposer || decomposer->GetOption(kOptUseDecFileSystemAsTempBuffer, &allowance) < 0 ||
      allowance > kMaxAllowanceMiB) {
    optionError_ = DecErr(DECERR_MEMFS_UNAVAILABLE);
    allowance = 0;
  }
  tempAllowanceMiB_ = allowance;
  // The shared coders' copies of the ratio test.
  DecEngineGlobals& g = Globals();
  Sz7zLimits().maxRatio = int32_t(g.maxRatio.load());
  Sz7zLimits().ratioThreshold = int32_t(g.ratioThreshold.load());
  Sz7zLimits().abort = g.abort.load();
}

DECRESULT C7zEngine::TestSignature(Context& ctx) {
  if (optionError_ < 0) return optionError_;
  uint32_t start = 0, marker = 0;
  if (ctx.object->GetProperty(DECPROP_ARCHIVE_OFFSET, &start) < 0) start = 0;
  if (ctx.object->GetProperty(DECPROP_7Z_MARKER, &marker) < 0) marker = 0;
  const int64_t at = int64_t(start) + int64_t(marker);
  if (at == 0 && (ctx.headLength < 6 || memcmp(ctx.head, "7z\xBC\xAF\x27\x1C", 6) != 0)) return 0;

  auto state = std::make_shared<SevenZipState>();
  state->file.reset(new (std::nothrow) C7zFile(this, ctx.decomposer, enforceCRC_ != 0));
  if (!state->file) return DecErr(DECERR_OUT_OF_MEMORY);
  const DECRESULT rc = state->file->Open(ctx.file, ctx.dataFile, at, marker);
  if (rc == DecErr(DECERR_OUT_OF_MEMORY)) return rc;
  if (rc < 0 && rc != DecErr(DECERR_CHILD_DECRYPT)) return 0;
  state->openResult = rc;
  if (rc == 0) state->file->SetUseTempFile(NeedsTempFile(state->file->Database(), tempAllowanceMiB_));
  ctx.engineState = state.get();
  ctx.held = state;
  return 1;
}

DECRESULT C7zEngine::Walk(Context& ctx) {
  auto* state = static_cast<SevenZipState*>(ctx.engineState);
  if (state->openResult < 0) return state->openResult;
  C7zFile& archive = *state->file;
  const SzDatabase& db = archive.Database();
  // 7-Zip reads such an archive with a warning: it is marked, not refused.
  if (db.startHeaderRecovered) ctx.object->SetMalformed(48, 3);
  DecEngineGlobals& g = Globals();
  for (uint32_t i = 0; i < db.items.size(); ++i) {
    DECRESULT rc = Busy(ctx);
    if (rc < 0) return rc;
    const SzItem& item = db.items[i];
    if (item.isDir) continue;
    if (!item.hasName) return DecErr(DECERR_CHILD_EXTRACT);
    const std::string name = db.ItemName(item, kDecNameSize - 1);

    ctx.object->SetUncompressedSize(uint32_t(item.size), uint32_t(item.size >> 32));
    ctx.object->SetCompressedSize(0xFFFFFFFF, 0xFFFFFFFF);
    uint32_t year, month, day, hour, minute, second;
    archive.GetItemTime(i, &year, &month, &day, &hour, &minute, &second);
    ctx.object->SetDate(year, month, day);
    ctx.object->SetTime(hour, minute, second, 0);
    ctx.object->SetAttributes(0, 0);
    uint8_t extract = 1;
    rc = DecSinkChildFound(ctx.sink, SinkVersion(), ctx.object, name.c_str(), 10, &extract);
    if (rc < 0) return rc;
    if (!extract) continue;

    // The ratio of the item's declared size to the whole archive file,
    // before anything is decoded. An item past it is not handed out, and
    // the walk goes on: a later item of its solid folder is decoded
    // through it (its bytes counted against the walk's budget), as the
    // folder's decoders stop at the declared sizes.
    if (g.maxRatio.load() != 0) {
      struct stat64 st {};
      if (dec_stat64(ctx.dataFile, &st) == 0 && st.st_size > 0) {
        const uint64_t quotient = item.size / uint64_t(st.st_size);
        if (item.size >= g.ratioThreshold.load() && quotient > g.maxRatio.load()) {
          uint8_t goOn = 0;
          rc = DecSinkChildBad(ctx.sink, SinkVersion(), ctx.object, DecErr(DECERR_CHILD_RATIO_LIMIT), name.c_str(),
                               &goOn);
          if (rc < 0) return rc;
          if (!goOn) return 0;
          continue;
        }
      }
    }
    DecChildInfo info;
    info.name = name.c_str();
    info.charset = 10;
    info.unpackedSize = item.size;
    bool cont = false;
    rc = ExtractChild(ctx, info, [&](const char* temp) { return archive.ExtractItem(i, temp); }, &cont);
    if (rc < 0) return rc;
    if (!cont || *ctx.action == kDecActionDelete) return 0;
  }
  return 0;
}

DECRESULT DecNew7zEngine(IDecEngineEx** out) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  *out = new (std::nothrow) C7zEngine();
  return *out ? 0 : DecErr(DECERR_OUT_OF_MEMORY);
}

DECRESULT DecDelete7zEngine(IDecEngineEx* engine) {
  delete engine;
  return 0;
}
