/*
 * Recognises a gzip, compress or LZH container by its first two bytes, decodes its one member into
 * a temporary file and passes that file to the core as a child object. Decompose runs the
 * container's callbacks and calls Extract, which names the member, has Decompress fill the file
 * and, once the child is processed, lets Rebuild turn the member's action into one for the
 * container. A changed or replaced member is compressed into a new file whose path goes back
 * through `name`. The limits and the abort flag sit in one settings object of the process, which a
 * decode reads through Limits.
 */
#include "decomposer/engines/gzip/gzipengine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "decomposer/core/budget/walkbudget.h"
#include "decomposer/core/decobj.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/core/decutil.h"
#include "decomposer/engines/gzip/gzdecoders.h"
#include "decomposer/engines/gzip/gzstream.h"
#include "decomposer/io/deccalls.h"

using namespace decomposer;

namespace {

// The limits are tested after every block of output; a piece holds a
// whole number of blocks.
constexpr uint32_t kBlock = 16384;
// 262144 bytes. Were it no multiple of kBlock, a full piece would end in a short block and the
// limits would be tested at other offsets.
constexpr uint32_t kInflatePiece = 16 * kBlock;
constexpr uint32_t kOptMaxRatioId = 1031;
constexpr uint32_t kOptRatioThresholdId = 1035;

// GZ_DECODE_FAILED has no case of its own and ends in the default with unknown codes. Extract
// tells a failed decode by the negative result.
DECRESULT MapDecode(int code) {
  switch (code) {
    case GZ_DECODE_OK: return 0;
    case GZ_DECODE_SIZE_LIMIT: return DecErr(DECERR_CHILD_SIZE_LIMIT);
    case GZ_DECODE_ABORT: return DecErr(DECERR_USER_CANCEL);
    case GZ_DECODE_RATIO: return DecErr(DECERR_CHILD_RATIO_LIMIT);
    default: return DecErr(DECERR_CHILD_EXTRACT);
  }
}

// Drops the result of GzStreamClose, which suits a stream opened for reading. CompressInto closes
// its stream by hand, since there a failed close means an incomplete file.
struct GzCloser {
  void operator()(GzStreamState* s) const { GzStreamClose(s); }
};
using GzStreamPtr = std::unique_ptr<GzStreamState, GzCloser>;

// The abort flag goes in as a pointer, so an AbortProcess during a decode can still reach it. The
// three numbers are copies and stay the same for the whole decode.
GzLimits Limits(const char* container) {
  GZipEngineSettings& s = GZipSettings();
  GzLimits limits;
  limits.abort = &s.abort;
  limits.sizeLimit = s.sizeLimit.load();
  limits.ratioLimit = s.ratioLimit.load();
  limits.ratioThreshold = s.ratioThreshold.load();
  limits.containerPath = container;
  return limits;
}

// Compresses `source` into a new gzip file at source + ".gz" storing
// `storedName` (none when null); true with the new path in `out`.
bool CompressInto(const char* source, const char* storedName, char* out) {
  // A source of 4090 characters gives a target of 4093 and its terminator.
  if (strlen(source) > 4090) return false;
  char target[kDecNameSize];
  snprintf(target, sizeof target, "%s.gz", source);
  struct stat64 st {};
  if (dec_stat64(source, &st) != 0) return false;
  DecFile in = dec_fopen(source, "rb");
  if (!in) return false;
  GzStreamState* gz = GzStreamOpen(target, "wb", uint32_t(st.st_mtime), storedName);
  if (!gz) {
    dec_fclose(in);
    return false;
  }
  std::vector<uint8_t> buffer(kBlock);
  bool ok = true;
  for (;;) {
    // A count of 0 stands for the end as well as for a read error; dec_ferror tells them apart.
    const size_t n = dec_fread(buffer.data(), 1, kBlock, in);
    if (n == 0) {
      ok = !dec_ferror(in);
      break;
    }
    if (GzStreamWrite(gz, buffer.data(), uint32_t(n)) != int32_t(n)) {
      ok = false;
      break;
    }
  }
  if (dec_fclose(in) != 0) ok = false;
  // Closing writes the last compressed bytes and the trailer, so the file is complete only when
  // this succeeds. Both files are closed after a failure too, before the partial target is
  // removed.
  if (GzStreamClose(gz) != 0) ok = false;
  if (!ok) {
    dec_remove(target);
    return false;
  }
  snprintf(out, kDecNameSize, "%s", target);
  return true;
}

}  // namespace

GZipEngineSettings& GZipSettings() {
  static GZipEngineSettings settings;
  return settings;
}

// The flag is shared, so it reaches the decodes of all gzip engines in the process. Decompose does
// not clear it; a call with 0 does.
DECRESULT CGZipEngine::AbortProcess(uint8_t flag) {
  GZipSettings().abort = flag;
  return 0;
}

DECRESULT CGZipEngine::SetMaxExtractSize(int64_t size) {
  // A size of 0 does not switch the limit off here but stores the maximum. The 0 that GzLimits
  // reads as "none" is the setting's initial value.
  GZipSettings().sizeLimit = size >= 1 && size <= kDecMaxExtractSize32 ? uint32_t(size) : kDecMaxExtractSize32;
  return 0;
}

// The list needs room for one entry; the value `count` has on entry is not read.
DECRESULT CGZipEngine::GetTypes(uint32_t* list, uint32_t* count) {
  if (!count) return DecErr(DECERR_INVALID_PARAMS);
  if (list) {
    list[0] = 7;
    *count = 1;
  } else {
    *count = 0;
  }
  return 0;
}

// Tries the suffixes in order, ignoring case, and cuts the first that fits. The bare "z" has to
// stay last: "a.tgz" passes ".gz", ".z" and ".taz", matches ".tgz" and gives "a.tar", while an
// earlier "z" would make it "a.tg". A null or overlong name gives an empty string, a name without
// a suffix comes back as it is.
std::string CGZipEngine::MemberName(const char* containerName) {
  if (!containerName) return "";
  const size_t length = strlen(containerName);
  if (length > 4094) return "";
  const std::string name(containerName);
  // The last 31 characters are enough, as the longest suffix has 4 and one more is looked at
  // before it.
  const std::string tail = length > 30 ? name.substr(length - 31) : name;
  static const char* const kSuffixes[] = {".gz", ".z", ".taz", ".tgz", "-gz", "-z", "_z", "z"};
  for (const char* suffix : kSuffixes) {
    const size_t n = strlen(suffix);
    if (n >= tail.size()) continue;
    const char before = tail[tail.size() - n - 1];
    // A suffix that would be the whole file name is not cut: "dir/z" stays "dir/z".
    if (before == '/' || before == '\\') continue;
    if (strcasecmp(tail.c_str() + tail.size() - n, suffix) != 0) continue;
    std::string member = name.substr(0, length - n);
    if (strcasecmp(suffix, ".tgz") == 0 || strcasecmp(suffix, ".taz") == 0) member += ".tar";
    return member;
  }
  return name;
}

namespace {

// TurnsDown and Decompose test against this same list, so that an early refusal agrees with the
// full test.
const uint32_t kGZipTypes[] = {7, 33, 0};

// A gzip stream's first two bytes.
bool StartsGZip(const uint8_t* head, uint32_t length) {
  // These second bytes must match those GzStreamOpen accepts: 8B and 9E lead to deflate, 9D to
  // compress, A0 to LZH.
  return head && length >= 2 && head[0] == 0x1F &&
         (head[1] == 0x8B || head[1] == 0x9E || head[1] == 0xA0 || head[1] == 0x9D);
}

}  // namespace

// The options read before the type test are read again by every call
// that passes it. Any other object is turned down on its head, when
// the object holds it already, as Decompose would.
bool CGZipEngine::TurnsDown(IDecContainerObjectEx* object, int64_t type) {
  if (DecTypedAsNoneOf(type, kGZipTypes)) return true;
  const uint8_t* head = nullptr;
  uint32_t length = 0;
  // Without a cached head the answer is false, which leaves the decision to Decompose.
  return CDecObj::CachedHeadOf(object, &head, &length) && !StartsGZip(head, length);
}

// An object that is not of this engine's kind returns 0 with `resume` set and `handled` clear.
// `handled` is set once the signature has matched and the container is closed again, so a later
// error still comes with it.
DECRESULT CGZipEngine::Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                                 uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) {
  if (!decomposer || !object || !sink || !action || !name || !handled || !resume)
    return DecErr(DECERR_INVALID_PARAMS);
  *handled = 0;
  *resume = 0;
  *action = 0;
  name[0] = 0;
  uint32_t v = 0;
  // Without the option the sink counts as version 1. Extract knows versions 1 and 2 and fails on
  // others, but only when it comes to report the member.
  sinkVersion_ = decomposer->GetOption(kOptEventSinkVersion, &v) < 0 ? 1 : int32_t(v);
  GZipEngineSettings& settings = GZipSettings();
  if (DecRatioTestOn(decomposer)) {
    uint32_t ratio = 0, threshold = 0;
    // A ratio of 0 is replaced by 14 because 0 in the settings means no check. A threshold of 0 is
    // kept; only a missing one becomes 30000000.
    if (decomposer->GetOption(kOptMaxRatioId, &ratio) < 0 || ratio == 0) ratio = 14;
    if (decomposer->GetOption(kOptRatioThresholdId, &threshold) < 0) threshold = 30000000;
    DecStoreIfChanged(settings.ratioLimit, ratio);
    DecStoreIfChanged(settings.ratioThreshold, threshold);
  } else {
    // The 0 must be stored, since the shared settings may still hold the ratio of an earlier call.
    DecStoreIfChanged(settings.ratioLimit, 0);
  }

  uint8_t mine = 0;
  DecIsObjectOfType(object, kGZipTypes, &mine);
  if (!mine) {
    *resume = 1;
    return 0;
  }
  char path[kDecNameSize];
  uint32_t pathSize = sizeof path;
  object->GetDataFile(path, &pathSize);
  const uint8_t* head = nullptr;
  uint32_t headLength = 0, fileSize = 0;
  if (!object->OpenCached(path, "rb", &head, &headLength, &fileSize)) return DecErr(DECERR_CONTAINER_OPEN);
  if (!StartsGZip(head, headLength)) {
    *resume = 1;
    return 0;
  }
  if (object->CloseCached() == -1) return DecErr(DECERR_CONTAINER_CLOSE);
  // Set before OnContainerBegin, so the sink is handed an object that already has its type.
  object->SetContainerType(7);
  object->SetAttributeStateInitialized();
  *handled = 1;
  uint8_t extract = 1;
  DECRESULT rc = sink->OnContainerBegin(object, &extract);
  // OnContainerEnd follows only a successful Extract; a sink that clears `extract` gets none.
  if (rc >= 0 && extract == 1) {
    rc = Extract(decomposer, object, sink, action, name);
    if (rc >= 0) rc = sink->OnContainerEnd(object, 0);
  }
  return rc;
}

// Settles the member's name, announces it, decodes it, runs the child through the core and
// rebuilds the container from the answer. `action` and `name` are filled only by Rebuild, at the
// end.
DECRESULT CGZipEngine::Extract(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                               uint16_t* action, char* name) {
  DECRESULT rc = sink->OnBeforeStep();
  if (rc < 0) return rc;
  char objectName[kDecNameSize] = {};
  uint32_t nameSize = sizeof objectName, charset = 0;
  if (object->GetName(objectName, &nameSize, &charset) < 0) objectName[0] = 0;
  objectName[sizeof objectName - 1] = 0;
  char path[kDecNameSize];
  uint32_t pathSize = sizeof path;
  object->GetDataFile(path, &pathSize);
  // The name derived from the container is the fallback; a non-empty name stored in the gzip
  // header replaces it below.
  std::string member = MemberName(objectName);

  storedName_ = 0;
  // One open of the container serves the stored name and the decoding,
  // which goes on behind the header read here.
  GzStreamPtr gz(GzStreamOpen(path, "rb", 0, nullptr));
  struct stat64 st {};
  // When the stream could not be opened the size is taken by path. The member is still announced
  // then, and Decompress reports the failure for the null stream.
  const bool sized = gz ? dec_fstat64(gz->file, &st) == 0 : dec_stat64(path, &st) == 0;
  const uint32_t containerSize = sized ? uint32_t(st.st_size) : 0;
  if (gz && gz->hasStoredName && gz->storedName[0]) {
    member = gz->storedName;
    storedName_ = 1;
  }
  object->SetUncompressedSize(0xFFFFFFFFu, 0xFFFFFFFFu);
  object->SetCompressedSize(containerSize, int32_t(containerSize) < 0 ? 0xFFFFFFFFu : 0);

  uint8_t extract = 1;
  if (sinkVersion_ == 1) {
    rc = sink->OnChildFound(object, 0, member.c_str(), charset, &extract);
  } else if (sinkVersion_ == 2) {
    rc = sink->OnChildFoundEx(object, 0, member.c_str(), 2, charset, &extract);
  } else {
    return DecErr(DECERR_BAD_OPTION_1016);
  }
  if (rc < 0 || extract == 0) return rc;

  char extension[kDecNameSize];
  GetFileExtension(member.c_str(), 2, extension);
  char temp[kDecNameSize];
  if (CreateTempFile(extension, temp, decomposer) < 0) return DecErr(DECERR_TEMPFILE_CREATE);
  CDecTempFileGuard guard(temp);
  const DECRESULT decoded = Decompress(gz.get(), path, temp);
  // Closes the container before the child is processed and a new container is built.
  gz.reset();
  if (decoded < 0) {
    guard.Remove();
    uint8_t flag = 0;
    // The sink's answer becomes the result: if it returns 0 for a failed member, Decompose goes on
    // to OnContainerEnd as after a success.
    if (sinkVersion_ == 2) return sink->OnChildErrorEx(object, decoded, member.c_str(), 2, &flag);
    return sink->OnChildError(object, decoded, member.c_str(), &flag);
  }

  uint8_t canDelete = 0, canModify = 0, canReplace = 0;
  object->GetCanDelete(&canDelete);
  object->GetCanModify(&canModify);
  object->GetCanReplace(&canReplace);
  uint16_t memberAction = 0;
  std::unique_ptr<char[]> memberOut(new (std::nothrow) char[kDecNameSize]);
  if (!memberOut) return DecErr(DECERR_OUT_OF_MEMORY);
  memberOut[0] = 0;
  {
    // The child lives only in this block, so it is destroyed before Rebuild reads the temporary
    // file.
    CDecObj child(object);
    rc = child.SetName(member.c_str());
    if (rc < 0) return rc;
    child.SetNameType(2);
    rc = child.SetDataFile(temp);
    if (rc < 0) return rc;
    child.SetCanDelete(canDelete);
    child.SetCanModify(canModify);
    child.SetCanReplace(canReplace);
    // Renaming depends on the right to replace, as a new name gets into the container only when
    // Rebuild writes a new one.
    child.SetCanRename(canReplace);
    child.SetNameCharset(130);
    rc = decomposer->ProcessChild(&child, sink, &memberAction, memberOut.get());
  }
  // A replacement file named by the member's answer is ours to remove.
  CDecTempFileGuard replacementGuard(memberAction == kDecActionReplaced && memberOut[0] ? memberOut.get() : nullptr);
  if (rc >= 0) {
    char* rename = nullptr;
    const char* rebuildName = nullptr;
    // A name set by renaming comes first, then the stored name. With neither, the new header
    // carries no name, so one merely derived from the container is not written into it.
    if (object->GetRenameNamePointer(&rename) >= 0 && rename && rename[0]) {
      rebuildName = rename;
    } else if (storedName_) {
      rebuildName = member.c_str();
    }
    rc = Rebuild(object, memberAction, temp, memberOut.get(), rebuildName, action, name);
  }
  return rc;
}

DECRESULT CGZipEngine::Decompress(GzStreamState* gz, const char* dataFile, const char* temp) {
  if (!gz) return DecErr(DECERR_CHILD_EXTRACT);
  DecFile out = dec_fopen(temp, "wb");
  if (!out) return DecErr(DECERR_CHILD_EXTRACT);
  // The writer keeps a reference to `limits`, which therefore has to outlive it.
  const GzLimits limits = Limits(dataFile);
  GzBlockWriter writer(out, limits);
  // Stays a failure when the method is unknown or the seek below fails.
  int code = GZ_DECODE_FAILED;
  if (gz->method == GZ_METHOD_DEFLATE) {
    // The stream is inflated a large piece at a time (zlib copies every
    // call's output into its window, all of it when the call gives less
    // than the window holds) and written in one call; the limits are
    // tested block by block as the piece's blocks were written: an error
    // inside a piece still finds the blocks before it written and tested,
    // and the one it cut short dropped.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kInflatePiece]);
    if (!buffer) {
      dec_fclose(out);
      return DecErr(DECERR_OUT_OF_MEMORY);
    }
    for (;;) {
      uint32_t produced = 0;
      const int32_t n = GzStreamReadSome(gz, buffer.get(), kInflatePiece, &produced);
      if (n == 0) {
        // The end, or a file cut inside its data: what was decoded counts.
        code = GZ_DECODE_OK;
        break;
      }
      // A block cut short by an error is neither written nor tested.
      const size_t usable = n < 0 ? produced - produced % kBlock : size_t(n);
      const size_t written = writer.WriteBytes(buffer.get(), usable);
      code = GZ_DECODE_OK;
      for (size_t at = 0; at < usable && code == GZ_DECODE_OK; at += kBlock) {
        const size_t block = std::min<size_t>(kBlock, usable - at);
        // A block counts only if it was written in full. With 20000 of 32768 bytes written, the
        // first block is tested and the second gives GZ_DECODE_FAILED, so a limit hit in the first
        // is still the one reported.
        code = written >= at + block ? writer.Count(block) : GZ_DECODE_FAILED;
      }
      if (code != GZ_DECODE_OK) break;
      if (n < 0) {
        code = GZ_DECODE_FAILED;
        break;
      }
    }
  } else if (gz->method == GZ_METHOD_COMPRESS || gz->method == GZ_METHOD_LZH) {
    // Opening the stream read ahead into its buffer, so the file is set back to just behind the
    // signature.
    if (dec_fseek(gz->file, 2, SEEK_SET) == 0)
      code = gz->method == GZ_METHOD_COMPRESS ? DecodeCompress(gz->file, writer) : DecodeLzh(gz->file, writer);
  }
  // A failed close does not replace an earlier, more exact code.
  if (dec_fclose(out) != 0 && code == GZ_DECODE_OK) code = GZ_DECODE_FAILED;
  return MapDecode(code);
}

// Turns the member's action into the container's. A changed member is compressed from the
// temporary file, a replaced one from the file it named; both make the container itself
// "replaced", with the new path in `name`.
DECRESULT CGZipEngine::Rebuild(IDecContainerObjectEx* object, uint16_t memberAction, const char* memberFile,
                               const char* replacement, const char* rebuildName, uint16_t* action, char* name) {
  uint8_t canReplace = 0, canDelete = 0, found = 0;
  uint32_t depth = 0;
  object->GetCanReplace(&canReplace);
  object->GetCanDelete(&canDelete);
  object->GetDeleteScope(&found, &depth);
  switch (memberAction) {
    case kDecActionNone:
      return 0;
    case kDecActionChanged:
    case kDecActionReplaced: {
      if (!canReplace)
        return DecErr(memberAction == kDecActionChanged ? DECERR_INVALID_CHANGE : DECERR_INVALID_REPLACE);
      const char* source = memberAction == kDecActionChanged ? memberFile : replacement;
      if (!source || !source[0] || !CompressInto(source, rebuildName, name)) {
        name[0] = 0;
        return DecErr(DECERR_CONTAINER_UPDATE);
      }
      *action = kDecActionReplaced;
      return 0;
    }
    case kDecActionDelete:
      // The container holds one member, so deleting that deletes the container. Either its own
      // right to be deleted or a delete scope found for it allows this.
      if (canDelete || found) {
        *action = kDecActionDelete;
        return 0;
      }
      return DecErr(DECERR_INVALID_DELETE);
    default:
      return DecErr(DECERR_GENERIC);
  }
}

// The caller owns the engine and gives it back through DecDeleteGZipEngine.
DECRESULT DecNewGZipEngine(IDecEngineEx** out) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  *out = new (std::nothrow) CGZipEngine();
  return *out ? 0 : DecErr(DECERR_OUT_OF_MEMORY);
}

DECRESULT DecDeleteGZipEngine(IDecEngineEx* engine) {
  delete engine;
  return 0;
}
