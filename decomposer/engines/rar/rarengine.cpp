/*
 * Runs one RAR archive through the host's event sink, entry by entry. CRAREngine::Decompose checks
 * the object's type, copies the engine's settings, opens the data file through CRARArchive and
 * hands over to ProcessArchive. That loop reads a header, describes the entry on the container
 * object, asks the sink whether it is wanted, then skips it or lets ProcessOneEntry extract it to
 * a temporary file and pass it on as a child. Each entry must be skipped or extracted before the
 * next header is read. Size limit and abort flag are atomics, so other threads may set them during
 * a walk.
 */
#include "decomposer/engines/rar/rarengine.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <new>

#include "decomposer/core/budget/walkbudget.h"
#include "decomposer/core/decobj.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/core/enginetable.h"
#include "decomposer/engines/common/engineskeleton.h"
#include "decomposer/engines/rar/rarhandle.h"
#include "decomposer/engines/rar/rarheaders.h"
#include "decomposer/io/deccalls.h"

using namespace decomposer;
using namespace DecRarEngine;

namespace {

constexpr uint32_t kDefaultRatio = 14;
// Replaces the option only when it cannot be read; a threshold of 0 that the host did set stands,
// and the ratio test then applies at every size.
constexpr uint32_t kDefaultThreshold = 30000000;

// One Decompose: the archive handle over the object's data file and the
// current entry.
class CRARArchive {
 public:
  CRARArchive(IDecContainerObjectEx* object, IDecEventSink* sink) : object_(object), sink_(sink) {}
  // The library code is returned even when no handle results, so Decompose can tell a foreign file
  // from a failed open.
  int Open(const char* path, uint32_t startOffset, const ExtractLimits& limits) {
    int result = 0;
    handle_ = OpenArchive(path, startOffset, limits, &result);
    if (handle_) {
      // Encrypted entries ask the host's sink for their password.
      SetPasswordCallback(handle_.get(), [this](std::string* out) {
        // One byte more than the sink is told of, so the terminator set below always fits after
        // 128 characters.
        char password[129] = {};
        uint32_t value = 0, zero = 0;
        uint8_t given = 0;
        DECRESULT rc = sink_->OnPasswordNeeded(object_, password, 128, &value, &given, &zero);
        password[128] = 0;
        bool ok = rc >= 0 && given != 0 && password[0] != 0;
        if (ok) out->assign(password, strnlen(password, 128));
        // Wipes the stack copy whether or not the password was accepted; a plain memset before
        // return could be optimised away.
        OPENSSL_cleanse(password, sizeof password);
        return ok;
      });
    }
    return result;
  }
  bool Close() { return !handle_ || CloseArchive(std::move(handle_)) == kLibOk; }
  // True when an entry is current; *status an error otherwise.
  bool ReadHeader(DECRESULT* status) {
    *status = 0;
    for (;;) {
      int code = ReadEntryHeader(handle_.get(), &entry_);
      switch (code) {
        case kLibOk:
          return true;
        case kLibSkipped:
          continue;
        case kLibBadPassword:
          // Archive headers are enciphered and the sink gave no password
          // that opens them (it was asked through the password callback).
          *status = DecErr(DECERR_CHILD_DECRYPT);
          return false;
        case kLibNoMemory:
          *status = DecErr(DECERR_OUT_OF_MEMORY);
          return false;
        // Any other code also ends the walk but leaves *status at 0, so ProcessArchive then
        // returns 0.
        default:
          return false;
      }
    }
  }
  // Turns library codes into child errors for the sink. A missing and a wrong password give the
  // same error, and codes without a case, such as kLibAborted, become DECERR_CHILD_EXTRACT.
  DECRESULT ExtractTo(const char* path) {
    int code = ProcessEntry(handle_.get(), kOpExtract, path);
    switch (code) {
      case kLibOk:
        return 0;
      case kLibNoMemory:
        return DecErr(DECERR_OUT_OF_MEMORY);
      case kLibNoPassword:
      case kLibBadPassword:
        return DecErr(DECERR_CHILD_DECRYPT);
      case kLibSizeLimit:
        return DecErr(DECERR_CHILD_SIZE_LIMIT);
      case kLibContinued:
        return DecErr(DECERR_CHILD_SPLIT_PART);
      case kLibSplit:
        return DecErr(DECERR_CHILD_SPLIT);
      case kLibRatio:
        return DecErr(DECERR_CHILD_RATIO_LIMIT);
      default:
        return DecErr(DECERR_CHILD_EXTRACT);
    }
  }
  bool Skip() { return ProcessEntry(handle_.get(), kOpSkip, nullptr) == kLibOk; }
  // The reference shows the current entry only: the next ReadHeader overwrites it in place.
  const EntryInfo& entry() const { return entry_; }

 private:
  // Both pointers are borrowed and must outlive this object, since the password callback uses them
  // too.
  IDecContainerObjectEx* object_;
  IDecEventSink* sink_;
  std::unique_ptr<ArchiveHandle> handle_;
  EntryInfo entry_;
};

struct Settings {
  uint32_t sinkVersion = 1;
  // 0 turns the ratio test off, both here and in the extractor's limits.
  uint32_t ratio = 0;
  uint32_t threshold = 0;
};

// Reports a failed entry in the form the sink's version understands. The result is the sink's own,
// not the entry's error, so one bad entry does not end the walk unless the host says so through
// *next.
DECRESULT ChildError(IDecEventSink* sink, IDecContainerObjectEx* object, const Settings& s, DECRESULT code,
                     const char* name, uint8_t* next) {
  if (s.sinkVersion == 1) return sink->OnChildError(object, code, name, next);
  if (s.sinkVersion == 2) return sink->OnChildErrorEx(object, code, name, 2, next);
  return DecErr(DECERR_BAD_OPTION_1016);
}

// Extracts and hands on one entry; *next says whether the loop goes on.
DECRESULT ProcessOneEntry(CDecEngine* engine, IDecomposerEx* decomposer, IDecContainerObjectEx* object,
                          IDecEventSink* sink, CRARArchive& archive, const Settings& s, uint16_t* action,
                          uint8_t* next) {
  *next = 0;
  const EntryInfo& e = archive.entry();
  char extension[kDecNameSize];
  CDecEngine::GetFileExtension(e.name.c_str(), 2, extension);
  char temp[kDecNameSize];
  if (engine->CreateTempFile(extension, temp, decomposer) < 0) return DecErr(DECERR_TEMPFILE_CREATE);
  CDecTempFileGuard guard(temp);
  // Comes before extraction, while the file has no content yet. An unknown size is passed as the
  // largest value, not as a real length.
  DecPlaceLargeChildOnDisk(temp, e.unpackedSize == uint64_t(kUnknownUnpackedSize) ? UINT64_MAX : e.unpackedSize);
  DECRESULT code = archive.ExtractTo(temp);
  if (code < 0) {
    guard.Remove();
    return ChildError(sink, object, s, code, e.name.c_str(), next);
  }
  uint16_t childAction = 0;
  DECRESULT rc = 0;
  char unused[kDecNameSize] = {};
  {
    // The block ends the child's life before the replacement file is removed and before the guard
    // on the temporary file goes.
    CDecObj child(object);
    rc = child.SetName(e.name.c_str());
    if (rc < 0) return rc;
    child.SetNameCharset(e.nameCharset);
    child.SetNameType(2);
    rc = child.SetDataFile(temp);
    if (rc < 0) return rc;
    child.SetCanDelete(0);
    child.SetCanModify(0);
    child.SetCanReplace(0);
    child.SetCanRename(0);
    rc = decomposer->ProcessChild(&child, sink, &childAction, unused);
  }
  // A replacement the host made is ours to remove: the archive is never
  // rewritten.
  if (childAction == kDecActionReplaced && unused[0]) dec_remove(unused);
  // Checked only after the removal above, so a failed ProcessChild does not leave the host's
  // replacement behind.
  if (rc < 0) return rc;
  switch (childAction) {
    case kDecActionNone:
      break;
    case kDecActionChanged:
      return DecErr(DECERR_INVALID_CHANGE);
    case kDecActionReplaced:
      return DecErr(DECERR_INVALID_REPLACE);
    // A delete request cannot take one entry out, so it is passed up for the whole object. It
    // needs either a deletable container or a delete scope: canDelete 0 with found 1 is accepted,
    // both 0 is an error.
    case kDecActionDelete: {
      uint8_t canDelete = 0, found = 0;
      uint32_t depth = 0;
      object->GetCanDelete(&canDelete);
      if (!canDelete) object->GetDeleteScope(&found, &depth);
      if (!canDelete && !found) return DecErr(DECERR_INVALID_DELETE);
      *action = kDecActionDelete;
      break;
    }
    default:
      return DecErr(DECERR_GENERIC);
  }
  *next = 1;
  return 0;
}

DECRESULT ProcessArchive(CDecEngine* engine, IDecomposerEx* decomposer, IDecContainerObjectEx* object,
                         IDecEventSink* sink, CRARArchive& archive, const Settings& s, uint16_t* action) {
  DECRESULT status = 0;
  bool current = archive.ReadHeader(&status);
  while (current) {
    DECRESULT rc = sink->OnBeforeStep();
    if (rc < 0) return rc;
    const EntryInfo& e = archive.entry();
    // DOS date in the high half, time in the low half: 0x5A216B2F gives 45 + 1980 = 2025, month 1,
    // day 1, and 13:25:30, as seconds are stored halved.
    uint32_t dos = e.dosTime;
    uint32_t month = (dos >> 21) & 0xF, day = (dos >> 16) & 0x1F;
    // Month 0 or 13 to 15 and day 0 fit the bit fields but are no dates; they become 1, so a zero
    // stamp reads as 1 January 1980.
    object->SetDate((dos >> 25) + 1980, month >= 1 && month <= 12 ? month : 1, day ? day : 1);
    uint32_t hour = (dos >> 11) & 0x1F, minute = (dos >> 5) & 0x3F, second = (dos & 0x1F) * 2;
    object->SetTime(hour <= 24 ? hour : 0, minute <= 59 ? minute : 0, second <= 59 ? second : 0, 0);
    object->SetAttributes(e.attributes, 1);
    // Sizes go out as low and high halves: 5 GiB is passed as 0x40000000 and 1.
    object->SetUncompressedSize(uint32_t(e.unpackedSize), uint32_t(e.unpackedSize >> 32));
    object->SetCompressedSize(uint32_t(e.packedSize), uint32_t(e.packedSize >> 32));
    // Preset to 1, so a sink that leaves the answer alone receives the entry.
    uint8_t want = 1;
    if (s.sinkVersion == 1) {
      rc = sink->OnChildFound(object, 0, e.name.c_str(), e.nameCharset, &want);
    } else if (s.sinkVersion == 2) {
      rc = sink->OnChildFoundEx(object, 0, e.name.c_str(), 2, e.nameCharset, &want);
    } else {
      return DecErr(DECERR_BAD_OPTION_1016);
    }
    if (rc < 0) return rc;
    if (!want) {
      if (!archive.Skip()) return rc;
    } else {
      if (s.ratio != 0) {
        // Content out of no packed bytes has no ratio to test, so it is refused here; links are
        // exempt because their data is not decoded.
        if (e.packedSize == 0 && e.linkType == 0 && e.unpackedSize != 0) return DecErr(DECERR_MALFORMED);
        // Whole-number division: with ratio 14, 30000000 from 2000000 bytes gives 15 and is
        // stopped, while 31000000 from 2100000 gives 14 and passes.
        if (e.packedSize != 0 && e.unpackedSize >= s.threshold && e.unpackedSize / e.packedSize > s.ratio) {
          // Past the ratio: not handed out, passed over (decoded without
          // its bytes kept where a solid stream needs it), and the walk
          // goes on as the host answers.
          uint8_t goOn = 0;
          rc = s.sinkVersion == 1
                   ? sink->OnChildError(object, DecErr(DECERR_CHILD_RATIO_LIMIT), e.name.c_str(), &goOn)
                   : sink->OnChildErrorEx(object, DecErr(DECERR_CHILD_RATIO_LIMIT), e.name.c_str(), 2, &goOn);
          if (rc < 0) return rc;
          if (!goOn || !archive.Skip()) return rc;
          current = archive.ReadHeader(&status);
          continue;
        }
      }
      uint8_t next = 1;
      rc = ProcessOneEntry(engine, decomposer, object, sink, archive, s, action, &next);
      if (rc < 0) return rc;
      // After a delete the remaining entries no longer matter, so the walk stops with a success
      // code and Decompose still reports the container's end.
      if (!next || *action == kDecActionDelete) return rc;
    }
    current = archive.ReadHeader(&status);
  }
  return status < 0 ? status : 0;
}

}  // namespace

// The flag stays as set until the next call, across archives too; the extractor polls it as it
// writes output.
DECRESULT CRAREngine::AbortProcess(uint8_t flag) {
  abort_.store(flag);
  return 0;
}

// Zero or a negative size means no limit. Decompose reads the value once at its start, so a change
// takes effect with the next archive.
DECRESULT CRAREngine::SetMaxExtractSize(int64_t size) {
  sizeLimit_.store(size > 0 ? size : INT64_MAX);
  return 0;
}

// The list needs room for one entry; without a list the count stays 0.
DECRESULT CRAREngine::GetTypes(uint32_t* list, uint32_t* count) {
  if (!count) return DecErr(DECERR_INVALID_PARAMS);
  *count = 0;
  if (list) {
    list[0] = kRarEngineId;
    *count = 1;
  }
  return 0;
}

namespace {
const uint32_t kRarTypes[] = {kRarEngineId, 0};
}  // namespace

bool CRAREngine::TurnsDown(IDecContainerObjectEx*, int64_t type) { return DecTypedAsNoneOf(type, kRarTypes); }

// Two flags tell the caller what happened: *resume is 1 when the object is left to others,
// *handled is 1 once the archive is open or is reported as malformed.
DECRESULT CRAREngine::Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                                uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) {
  if (!decomposer || !object || !sink || !action || !name || !handled || !resume) {
    return DecErr(DECERR_INVALID_PARAMS);
  }
  *action = 0;
  name[0] = 0;
  *handled = 0;
  *resume = 0;
  uint8_t mine = 0;
  // Only a definite "not RAR" turns the object away; if the type cannot be determined, opening the
  // file decides.
  if (DecIsObjectOfType(object, kRarTypes, &mine) >= 0 && !mine) {
    *resume = 1;
    return 0;
  }
  // The settings of this call, copied once: other threads may change the
  // engine's while this archive is read.
  Settings s;
  if (decomposer->GetOption(kOptEventSinkVersion, &s.sinkVersion) < 0) s.sinkVersion = 1;
  if (DecRatioTestOn(decomposer)) {
    // A ratio of 0 from the host also becomes the default, because 0 would mean no test at all.
    if (decomposer->GetOption(kOptMaxCompressionRatio, &s.ratio) < 0 || s.ratio == 0) s.ratio = kDefaultRatio;
    if (decomposer->GetOption(kOptCompressionThreshold, &s.threshold) < 0) s.threshold = kDefaultThreshold;
  }
  ExtractLimits limits;
  limits.sizeLimit = sizeLimit_.load();
  // The walk tests the sizes the header declares; the extractor uses these limits to test the
  // bytes really written.
  limits.ratio = s.ratio;
  limits.threshold = s.threshold;
  // A pointer, unlike the copied limits, so an abort during extraction is seen at once.
  limits.abort = &abort_;
  limits.windowCap = windowCap_;

  char path[kDecNameSize];
  uint32_t pathSize = sizeof path;
  if (object->GetDataFile(path, &pathSize) < 0) return DecErr(DECERR_CONTAINER_OPEN);
  uint32_t startOffset = 0;
  // Without the property the archive is taken to begin at the start of the file.
  if (object->GetProperty(DECPROP_ARCHIVE_OFFSET, &startOffset) < 0) startOffset = 0;

  std::unique_ptr<CRARArchive> archive(new (std::nothrow) CRARArchive(object, sink));
  if (!archive) return DecErr(DECERR_OUT_OF_MEMORY);
  int opened = archive->Open(path, startOffset, limits);
  if (opened == kLibNotArchive) {
    uint32_t malformity = 0;
    // The host's option decides about data that is no archive: unreadable leaves the object to
    // others, 1 marks it malformed, and any other value ends quietly with both flags 0.
    if (decomposer->GetOption(kOptExtendedMalformity, &malformity) < 0) {
      *resume = 1;
      return 0;
    }
    if (malformity == 1) {
      *handled = 1;
      object->SetMalformed(kRarEngineId, 1);
      return DecErr(DECERR_MALFORMED);
    }
    return 0;
  }
  if (opened == kLibNoMemory) return DecErr(DECERR_OUT_OF_MEMORY);
  if (opened != kLibOk) return DecErr(DECERR_CONTAINER_OPEN);
  *handled = 1;

  object->SetContainerType(kRarEngineId);
  object->SetAttributeStateInitialized();
  uint8_t enter = 1;
  DECRESULT rc = sink->OnContainerBegin(object, &enter);
  if (rc < 0 || !enter) {
    archive->Close();
    return rc;
  }
  rc = ProcessArchive(this, decomposer, object, sink, *archive, s, action);
  // The sink hears of the container's end only when the walk did not fail.
  if (rc >= 0) rc = sink->OnContainerEnd(object, 0);
  if (!archive->Close()) {
    name[0] = 0;
    // A close failure is reported only if nothing failed earlier, so the first error is kept.
    if (rc >= 0) rc = DecErr(DECERR_CONTAINER_CLOSE);
  }
  return rc;
}

// The caller owns the new engine and gives it back through DecDeleteRAREngine.
DECRESULT DecNewRAREngine(IDecEngineEx** out) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  *out = new (std::nothrow) CRAREngine();
  return *out ? 0 : DecErr(DECERR_OUT_OF_MEMORY);
}

DECRESULT DecDeleteRAREngine(IDecEngineEx* engine) {
  delete engine;
  return 0;
}
