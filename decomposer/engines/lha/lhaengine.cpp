#include "decomposer/engines/lha/lhaengine.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "decomposer/core/budget/walkbudget.h"
#include "decomposer/core/decobj.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/core/enginetable.h"
#include "decomposer/engines/common/engineskeleton.h"
#include "decomposer/engines/lha/lhaarchive.h"
#include "decomposer/io/deccalls.h"

using namespace decomposer;
using namespace KorLHA;

struct CLHAEngine::Call {
  IDecomposerEx* decomposer;
  IDecContainerObjectEx* container;
  IDecEventSink* sink;
  uint16_t* action;
  char* replacement;
  CLHAArchive* archive;
  uint32_t version;
  bool updateFailed;
};

namespace {

constexpr uint32_t kNameCharset = 130;

void StampMember(IDecContainerObjectEx* container, const CLHAHeader& h) {
  if (h.level == 2) {
    time_t when = time_t(h.time);
    struct tm member {}, now {};
    time_t current = time(nullptr);
    if (localtime_r(&when, &member) && localtime_r(&current, &now)) {
      if (now.tm_isdst > 0 && member.tm_isdst <= 0) {
        when += 3600;
      } else if (member.tm_isdst > 0 && now.tm_isdst <= 0) {
        when -= 3600;
      }
      if (localtime_r(&when, &member)) {
        container->SetDate(uint32_t(member.tm_year + 1900), uint32_t(member.tm_mon + 1), uint32_t(member.tm_mday));
        container->SetTime(uint32_t(member.tm_hour), uint32_t(member.tm_min), uint32_t(member.tm_sec), 0);
      }
    }
  } else {
    uint32_t t = h.time;
    container->SetDate(1980 + (t >> 25), (t >> 21) & 0xF, (t >> 16) & 0x1F);
    container->SetTime((t >> 11) & 0x1F, (t >> 5) & 0x3F, 2 * (t & 0x1F), 0);
  }
  if (h.osId == 'U') {
    container->SetAttributes(h.unixMode, 1);
  } else {
    container->SetAttributes(h.attribute, 0);
  }
  container->SetUncompressedSize(h.uncompressedSize, 0);
  container->SetCompressedSize(h.packedSize, 0);
}

DECRESULT MapError(_E_LHA_ERROR e) {
  switch (e) {
    case E_LHA_UNKNOWN_METHOD:
    case E_LHA_UNSUPPORTED_METHOD:
      return DecErr(DECERR_UNSUPPORTED_METHOD);
    case E_LHA_SIZE_LIMIT:
      return DecErr(DECERR_CHILD_SIZE_LIMIT);
    case E_LHA_ABORTED:
      return DecErr(DECERR_USER_CANCEL);
    case E_LHA_RATIO:
      return DecErr(DECERR_CHILD_RATIO_LIMIT);
    case E_LHA_NO_MEMORY:
      return DecErr(DECERR_OUT_OF_MEMORY);
    default:
      return DecErr(DECERR_CHILD_EXTRACT);
  }
}

}  // namespace

DECRESULT CLHAEngine::AbortProcess(uint8_t flag) {
  ProcessLimits().abort.store(flag);
  return 0;
}

DECRESULT CLHAEngine::SetMaxExtractSize(int64_t size) {
  uint64_t below = uint64_t(size) - 1;
  ProcessLimits().sizeLimit.store(below > kDecMaxExtractSize32 - 1 ? kDecMaxExtractSize32 : uint32_t(size));
  return 0;
}

DECRESULT CLHAEngine::GetTypes(uint32_t* list, uint32_t* count) {
  if (!count) return DecErr(DECERR_INVALID_PARAMS);
  *count = 0;
  if (list) {
    list[0] = kLHAEngineId;
    *count = 1;
  }
  return 0;
}

namespace {
const uint32_t kLhaTypes[] = {kLHAEngineId, 0};
}  // namespace

bool CLHAEngine::TurnsDown(IDecContainerObjectEx*, int64_t type) { return DecTypedAsNoneOf(type, kLhaTypes); }

DECRESULT CLHAEngine::Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                                uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) {
  if (!decomposer || !object || !sink || !action || !name || !handled || !resume) {
    return DecErr(DECERR_INVALID_PARAMS);
  }
  *handled = 0;
  *resume = 0;
  *action = 0;
  name[0] = 0;
  uint8_t mine = 1;
  if (DecIsObjectOfType(object, kLhaTypes, &mine) >= 0 && !mine) {
    *resume = 1;
    return 0;
  }
  uint32_t value = 0;
  eventSinkVersion_ = decomposer->GetOption(kOptEventSinkVersion, &value) >= 0 ? value : 1;
  RatioSettings ratio;
  if (!DecRatioTestOn(decomposer)) {
    maxCompressionRatio_ = 0;
  } else {
    maxCompressionRatio_ = decomposer->GetOption(kOptMaxCompressionRatio, &value) >= 0 && value != 0 ? value : 14;
    compressionThreshold_ =
        decomposer->GetOption(kOptCompressionThreshold, &value) >= 0 ? value : 30000000;
  }
  ratio.limit = maxCompressionRatio_;
  ratio.threshold = compressionThreshold_;

  std::unique_ptr<CLHAArchive> archive;
  try {
    archive = std::make_unique<CLHAArchive>();
  } catch (const std::bad_alloc&) {
    return DecErr(DECERR_OUT_OF_MEMORY);
  }
  archive->SetRatio(ratio);
  DECRESULT rc = OpenArchive(object, handled, archive.get());
  if (rc < 0) return rc;
  if (!*handled) {
    archive->Close();
    if (decomposer->GetOption(kOptExtendedMalformity, &value) < 0) {
      *resume = 1;
    } else if (value == 1) {
      object->SetMalformed(kLHAEngineId, 1);
      *handled = 1;
      return DecErr(DECERR_MALFORMED);
    }
    return 0;
  }
  object->SetContainerType(kLHAEngineId);
  object->SetAttributeStateInitialized();
  uint8_t go = 1;
  rc = sink->OnContainerBegin(object, &go);
  if (rc < 0 || !go) {
    archive->Close();
    return rc;
  }
  Call call{decomposer, object, sink, action, name, archive.get(), eventSinkVersion_, false};
  rc = ProcessMembers(call);
  if (rc >= 0) rc = sink->OnContainerEnd(object, 0);
  bool closed = archive->Close() == E_LHA_OK;
  if (!closed) rc = DecErr(DECERR_CONTAINER_CLOSE);
  if (!closed || call.updateFailed) {
    // A new archive that could not be written whole is never handed on.
    if (name[0]) dec_remove(name);
    name[0] = 0;
    if (*action == kDecActionReplaced) *action = 0;
  }
  return rc;
}

DECRESULT CLHAEngine::OpenArchive(IDecContainerObjectEx* container, uint8_t* handled, CLHAArchive* archive) {
  char path[kDecNameSize];
  uint32_t size = sizeof path;
  if (container->GetDataFile(path, &size) < 0) return DecErr(DECERR_CONTAINER_OPEN);
  uint32_t offset = 0;
  if (container->GetProperty(DECPROP_ARCHIVE_OFFSET, &offset) < 0) offset = 0;
  if (archive->Open(path, offset) != E_LHA_OK) {
    archive->Close();
    return DecErr(DECERR_CONTAINER_OPEN);
  }
  CLHAHeader header;
  _E_LHA_ERROR e = archive->ReadHeader(&header);
  if (e == E_LHA_OK || e == E_LHA_UNKNOWN_LEVEL) {
    *handled = 1;
    archive->Rewind();
  }
  return 0;
}

DECRESULT CLHAEngine::ProcessMembers(Call& call) {
  auto header = std::make_unique<CLHAHeader>();
  auto name = std::make_unique<char[]>(kDecNameSize);
  DECRESULT result = 0;
  _E_LHA_ERROR ended = E_LHA_OK;
  for (;;) {
    _E_LHA_ERROR e = call.archive->ReadHeader(header.get());
    if (e != E_LHA_OK) {
      ended = e;
      break;
    }
    DECRESULT rc = call.sink->OnBeforeStep();
    if (rc < 0) return rc;
    if (memcmp(header->method, "-lhd-", 5) == 0) continue;
    snprintf(name.get(), kDecNameSize, "%s", header->name);
    CLHAArchive::ConvertDelimiters(name.get());
    StampMember(call.container, *header);
    uint8_t extract = 1;
    if (call.version == 1) {
      rc = call.sink->OnChildFound(call.container, 0, name.get(), kNameCharset, &extract);
    } else if (call.version == 2) {
      rc = call.sink->OnChildFoundEx(call.container, 0, name.get(), 2, kNameCharset, &extract);
    } else {
      return DecErr(DECERR_BAD_OPTION_1016);
    }
    if (rc < 0) return rc;
    if (!extract) {
      call.archive->SkipMember(header.get());
      continue;
    }
    if (maxCompressionRatio_ != 0) {
      if (header->packedSize == 0) {
        if (header->uncompressedSize != 0) return DecErr(DECERR_MALFORMED);
      } else if (header->uncompressedSize >= compressionThreshold_ &&
                 uint64_t(header->uncompressedSize) / header->packedSize > maxCompressionRatio_) {
        // Past the ratio: not handed out, passed over, and the walk goes
        // on with the next member as the host answers.
        uint8_t goOn = 0;
        rc = call.version == 1
                 ? call.sink->OnChildError(call.container, DecErr(DECERR_CHILD_RATIO_LIMIT), name.get(), &goOn)
                 : call.sink->OnChildErrorEx(call.container, DecErr(DECERR_CHILD_RATIO_LIMIT), name.get(), 2, &goOn);
        if (rc < 0) return rc;
        if (!goOn) return result;
        call.archive->SkipMember(header.get());
        continue;
      }
    }
    bool next = true;
    rc = ProcessMember(call, header.get(), name.get(), &next);
    if (rc < 0) return rc;
    result = rc;
    if (!next || *call.action == kDecActionDelete) return result;
  }
  switch (ended) {
    case E_LHA_END_OF_ARCHIVE:
      return result;
    case E_LHA_BAD_DATA:
      call.container->SetMalformed(kLHAEngineId, 4);
      return DecErr(DECERR_MALFORMED);
    case E_LHA_UNKNOWN_LEVEL:
      return DecErr(DECERR_UNSUPPORTED_METHOD);
    default:
      // Any other failure (a read error, a bad level-0 layout): nothing
      // further can be found, and reading the same place again would loop.
      return DecErr(DECERR_CONTAINER_ACCESS);
  }
}

DECRESULT CLHAEngine::ProcessMember(Call& call, CLHAHeader* header, const char* name, bool* next) {
  *next = false;
  char extension[kDecNameSize];
  GetFileExtension(name, 2, extension);
  char temp[kDecNameSize];
  if (CreateTempFile(extension, temp, call.decomposer) < 0) {
    // Step past the member so the archive stays in order for a rebuild.
    call.archive->SkipMember(header);
    return DecErr(DECERR_TEMPFILE_CREATE);
  }
  CDecTempFileGuard guard(temp);
  DecPlaceLargeChildOnDisk(temp, header->uncompressedSize);
  _E_LHA_ERROR e = call.archive->ExtractMember(header, temp);
  if (e == E_LHA_OK) {
    uint8_t canDelete = 0, canModify = 0, canReplace = 0;
    call.container->GetCanDelete(&canDelete);
    call.container->GetCanModify(&canModify);
    call.container->GetCanReplace(&canReplace);
    uint16_t childAction = 0;
    auto childName = std::make_unique<char[]>(kDecNameSize);
    childName[0] = 0;
    DECRESULT rc = 0;
    {
      CDecObj child(call.container);
      rc = child.SetName(name);
      if (rc >= 0) {
        child.SetNameType(2);
        rc = child.SetDataFile(temp);
      }
      if (rc >= 0) {
        child.SetCanDelete(canDelete);
        child.SetCanModify(canModify);
        child.SetCanReplace(canReplace);
        child.SetCanRename(0);
        child.SetNameCharset(kNameCharset);
        rc = call.decomposer->ProcessChild(&child, call.sink, &childAction, childName.get());
      }
    }
    if (rc >= 0) {
      rc = ApplyChildResult(call, header, temp, childAction, childName.get());
      if (rc >= 0) *next = true;
    } else if (childAction == kDecActionReplaced && childName[0]) {
      dec_remove(childName.get());
    }
    guard.Remove();
    return rc;
  }
  // An output that could not be written, or a decoder without memory,
  // leaves an incomplete member: it is reported, never handed on.
  DECRESULT code = MapError(e);
  guard.Remove();
  uint8_t go = 0;
  if (call.version == 1) {
    code = call.sink->OnChildError(call.container, code, name, &go);
  } else if (call.version == 2) {
    code = call.sink->OnChildErrorEx(call.container, code, name, 2, &go);
  } else {
    return DecErr(DECERR_BAD_OPTION_1016);
  }
  *next = go != 0;
  return code;
}

DECRESULT CLHAEngine::ApplyChildResult(Call& call, CLHAHeader* header, const char* childPath,
                                       uint16_t childAction, const char* childReplacement) {
  uint8_t canReplace = 0, canDelete = 0, ancestor = 0;
  uint32_t depth = 0;
  call.container->GetCanReplace(&canReplace);
  call.container->GetCanDelete(&canDelete);
  call.container->GetDeleteScope(&ancestor, &depth);
  auto prepare = [&]() -> DECRESULT {
    if (*call.action == kDecActionReplaced) return 0;
    char containerName[kDecNameSize];
    uint32_t size = sizeof containerName;
    uint32_t charset = 0, nameType = 0;
    if (call.container->GetName(containerName, &size, &charset) < 0) containerName[0] = 0;
    call.container->GetNameType(&nameType);
    char extension[kDecNameSize];
    GetFileExtension(containerName, nameType, extension);
    if (CreateTempFile(extension, call.replacement, call.decomposer) < 0) {
      call.replacement[0] = 0;
      return DecErr(DECERR_TEMPFILE_CREATE);
    }
    return 0;
  };
  auto rewrite = [&](const char* source, int mode) -> DECRESULT {
    DECRESULT rc = prepare();
    if (rc < 0) return rc;
    if (call.archive->CopyAndReplace(header, call.replacement, source, mode) != E_LHA_OK) {
      call.updateFailed = true;
      return DecErr(DECERR_CONTAINER_UPDATE);
    }
    *call.action = kDecActionReplaced;
    return 0;
  };
  switch (childAction) {
    case kDecActionNone:
      return 0;
    case kDecActionChanged:
      if (!canReplace) return DecErr(DECERR_INVALID_CHANGE);
      return rewrite(childPath, 0);
    case kDecActionReplaced: {
      if (!canReplace) {
        if (childReplacement[0]) dec_remove(childReplacement);
        return DecErr(DECERR_INVALID_CHANGE);
      }
      DECRESULT rc = rewrite(childReplacement, 1);
      if (childReplacement[0]) dec_remove(childReplacement);
      return rc;
    }
    case kDecActionDelete:
      if (canReplace) return rewrite(nullptr, 2);
      if (canDelete || ancestor) {
        *call.action = kDecActionDelete;
        return 0;
      }
      return DecErr(DECERR_INVALID_CHANGE);
    default:
      return DecErr(DECERR_GENERIC);
  }
}

DECRESULT DecNewLHAEngine(IDecEngineEx** out) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  *out = new (std::nothrow) CLHAEngine();
  return *out ? 0 : DecErr(DECERR_OUT_OF_MEMORY);
}

DECRESULT DecDeleteLHAEngine(IDecEngineEx* engine) {
  delete engine;
  return 0;
}
