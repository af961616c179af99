/*
 * Finds packaged files in a run of OLE 1.0 objects and hands each one out as a child. The
 * signature test and the walk share one parser, which reads an object's header from the current
 * file position and yields the data's offset, size and name. The walk reports that entry to the
 * sink, copies the data out in pieces if the sink wants it, and then parses again from where the
 * file stands. The file position is therefore the state that links one object to the next, and a
 * failed parse is the normal end of the walk.
 */
#include "decomposer/engines/ole1/ole1engine.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "decomposer/core/decutil.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/io/decstream.h"

using namespace decomposer;

namespace {

constexpr uint32_t kOLE1EngineId = 17;
constexpr uint32_t kOleVersion = 0x00000501;
// Serves both as the largest data path length accepted and as the length at which a child's name
// is cut.
constexpr uint32_t kMaxPath = 4095;
constexpr uint32_t kPiece = 32768;

DecEngineTraits OLE1Traits() {
  DecEngineTraits t;
  t.id = kOLE1EngineId;
  t.sizeFamily = DecSizeFamily::k32;
  t.compressionOptions = false;
  return t;
}

uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// A zero count succeeds without touching the file, so empty class names and data paths pass.
bool ReadAll(DecFile file, void* out, size_t n) { return n == 0 || dec_fread(out, 1, n, file) == n; }

// Reads a zero-terminated text byte by byte, keeping at most `keep` bytes;
// the end of the file before the zero fails.
bool ReadText(DecFile file, std::string* text, size_t keep, uint64_t* consumed) {
  for (;;) {
    int c = dec_fgetc(file);
    if (c == EOF) return false;
    // Counts every byte, including the closing zero and those beyond keep, because the caller
    // derives the data offset from this number.
    ++*consumed;
    if (c == 0) return true;
    if (text && text->size() < keep) text->push_back(static_cast<char>(c));
  }
}

}  // namespace

// The file must stand at the object's first byte. The entry is filled only after every check has
// passed, so a failure leaves it as it was.
DECRESULT OLE1ReadObject(DecFile file, OLE1PackageEntry* entry) {
  const DECRESULT fail = DecErr(DECERR_CHILD_ACCESS);
  const int64_t start = dec_ftell64(file);
  if (start < 0) return fail;
  uint8_t head[12];
  if (!ReadAll(file, head, 12) || U32(head) != kOleVersion) return fail;
  const uint32_t classLength = U32(head + 8);
  char className[129] = {};
  const uint32_t take = classLength < 128 ? classLength : 128;
  if (!ReadAll(file, className, take)) return fail;
  // At most 128 bytes of the class name are read and the last of them is cut off, so a longer name
  // is compared by its first 127 bytes.
  className[127] = 0;
  if (DecCompareNoCase(className, "PACKAGE", "package") != 0) return fail;
  // The topic and item names, each a length and its bytes, then the native
  // size. Writers leave both names empty; one that is not is skipped as OLE
  // skips it, so the package is still found (its bytes were once taken for
  // the package's signature and the object was passed over).
  uint64_t p = uint64_t(start) + 12 + classLength;
  // The position is kept in 64 bits, so adding 32-bit lengths cannot wrap it. With start 0, a
  // class length of 8 and two empty names it goes from 20 to 24 to 28.
  for (int field = 0; field < 2; ++field) {
    uint8_t length[4];
    if (dec_fseek64(file, int64_t(p), SEEK_SET) != 0 || !ReadAll(file, length, 4)) return fail;
    p += 4 + uint64_t(U32(length));
  }
  uint8_t nativeSize[4];
  if (dec_fseek64(file, int64_t(p), SEEK_SET) != 0 || !ReadAll(file, nativeSize, 4)) return fail;
  p += 4;
  uint8_t sig[2];
  if (!ReadAll(file, sig, 2) || (sig[0] | sig[1] << 8) != 2) return fail;
  uint64_t consumed = 2;
  if (!ReadText(file, nullptr, 0, &consumed)) return fail;
  std::string name;
  if (!ReadText(file, &name, kMaxPath, &consumed)) return fail;
  uint8_t word[4];
  // Only the upper half of this little-endian word, its third and fourth bytes, must be 3; the
  // lower half is not looked at.
  if (!ReadAll(file, word, 4) || (U32(word) >> 16) != 3) return fail;
  if (!ReadAll(file, word, 4)) return fail;
  const uint32_t d = U32(word);
  // Checked before the string is allocated, so a huge declared length costs no memory.
  if (d > kMaxPath) return fail;
  std::string dataPath(d, '\0');
  if (!ReadAll(file, dataPath.data(), d)) return fail;
  // The data path, up to its first zero, names the child over the start of
  // the packaged path.
  if (d > 0) {
    // A path that holds a zero replaces the whole name. One without a zero overwrites only as many
    // characters as it has: "D:" over "C:\a.txt" gives "D:\a.txt".
    size_t used = strnlen(dataPath.data(), d);
    if (used < d) {
      name = dataPath.substr(0, used);
    } else {
      name.replace(0, std::min(name.size(), size_t(d)), dataPath);
    }
  }
  if (!ReadAll(file, word, 4)) return fail;
  // Here p is the position of the 2-byte signature and consumed covers it and both texts; the rest
  // is the checked word, the path length, the path and the data size. With p 32, consumed 6 and d
  // 2 the data starts at 52.
  const uint64_t offset = p + consumed + 4 + 4 + d + 4;
  if (offset > UINT32_MAX) return fail;
  entry->dataOffset = static_cast<uint32_t>(offset);
  entry->dataSize = U32(word);
  entry->name = name.substr(0, kMaxPath);
  return 0;
}

DecEngineGlobals& COLE1Engine::SharedGlobals() {
  static DecEngineGlobals globals;
  return globals;
}

COLE1Engine::COLE1Engine() : CDecSkeletonEngine(OLE1Traits(), SharedGlobals()) {}

DECRESULT COLE1Engine::TestSignature(Context& ctx) {
  if (dec_fseek64(ctx.file, 0, SEEK_SET) != 0) return 0;
  OLE1PackageEntry entry;
  return OLE1ReadObject(ctx.file, &entry) == 0 ? 1 : 0;
}

DECRESULT COLE1Engine::Walk(Context& ctx) {
  OLE1PackageEntry entry;
  if (dec_fseek64(ctx.file, 0, SEEK_SET) != 0) return 0;
  DECRESULT rc = OLE1ReadObject(ctx.file, &entry);
  while (rc >= 0) {
    rc = Busy(ctx);
    if (rc < 0) return rc;
    DecChildInfo info;
    // Points into the entry's own string, so the entry must not change until the child is done; it
    // is reset only at the end of the loop.
    info.name = entry.name.c_str();
    info.charset = 150;
    uint8_t extract = 1;
    rc = DecSinkChildFound(ctx.sink, SinkVersion(), ctx.object, info.name, info.charset, &extract);
    if (rc < 0) return rc;
    if (extract) {
      bool cont = false;
      rc = ExtractChild(
          ctx, info, [&](const char* path) { return Extract(ctx.file, entry, path); }, &cont);
      // A successful Extract has read exactly the child's data, which leaves the file where the
      // next object would begin.
      if (WalkEnds(ctx, rc, cont)) return rc < 0 ? rc : 0;
    } else if (dec_fseek64(ctx.file, entry.dataOffset, SEEK_SET) != 0) {
      return 0;
    }
    // A declined child leaves the stream at the start of its data, where
    // the next object is looked for.
    entry = OLE1PackageEntry();
    rc = OLE1ReadObject(ctx.file, &entry);
  }
  return 0;
}

DECRESULT COLE1Engine::Extract(DecFile file, const OLE1PackageEntry& entry, const char* path) {
  DecStream out(dec_fopen(path, "wb"));
  if (!out) return DecErr(DECERR_CHILD_EXTRACT);
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kPiece]);
  DECRESULT rc = 0;
  if (!buffer || dec_fseek64(file, entry.dataOffset, SEEK_SET) != 0) rc = DecErr(DECERR_CHILD_EXTRACT);
  uint64_t written = 0;
  while (rc == 0 && written < entry.dataSize) {
    // Tests what is already written, not the declared size, so a child can pass the limit by up to
    // one piece.
    if (DecSizeLimitExceeded(Globals(), written)) {
      rc = DecErr(DECERR_CHILD_SIZE_LIMIT);
      break;
    }
    if (Globals().abort.load() != 0) {
      rc = DecErr(DECERR_USER_CANCEL);
      break;
    }
    size_t piece = std::min<uint64_t>(kPiece, entry.dataSize - written);
    if (dec_fread(buffer.get(), 1, piece, file) != piece || dec_fwrite(buffer.get(), 1, piece, out.get()) != piece) {
      rc = DecErr(DECERR_CHILD_EXTRACT);
      break;
    }
    written += piece;
  }
  // Buffered bytes may fail to reach the disk only at closing, so a close error replaces any
  // earlier result.
  if (!DecCloseStream(out)) rc = DecErr(DECERR_CONTAINER_CLOSE);
  return rc;
}

DECRESULT DecNewOLE1Engine(IDecEngineEx** out) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  *out = new (std::nothrow) COLE1Engine();
  return *out ? 0 : DecErr(DECERR_OUT_OF_MEMORY);
}

DECRESULT DecDeleteOLE1Engine(IDecEngineEx* engine) {
  delete engine;
  return 0;
}
