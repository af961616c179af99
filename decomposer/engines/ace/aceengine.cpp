/*
 * Walks an ACE archive for the decomposer: a member the sink wants is extracted to a temporary
 * file, processed as a child object, and the file removed. Decompose checks type and signature,
 * gathers the limits and gives Extract three static callbacks with a Context as their opaque
 * pointer. BeforeMember decides whether a member is extracted and to which path, PasswordNeeded
 * passes the request to the sink, and AfterMember sends the result through SubmitChild. The
 * member's name and path travel in the Context from BeforeMember to SubmitChild.
 */
#include "decomposer/engines/ace/aceengine.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "decomposer/core/budget/walkbudget.h"
#include "decomposer/core/decobj.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/core/enginetable.h"
#include "decomposer/engines/ace/aceextract.h"
#include "decomposer/engines/common/engineskeleton.h"
#include "decomposer/io/deccalls.h"

using namespace decomposer;
using namespace KorACE;

namespace {

constexpr uint32_t kOptEnforceCRC = 1001;
// Member names are UTF-8.
constexpr uint32_t kNameCharset = 10;

}  // namespace

// Lives on Decompose's stack, so it is valid only while that call runs. The pointers are borrowed;
// `name` and `temp` are overwritten for each member that is to be extracted.
struct CACEEngine::Context {
  CACEEngine* engine;
  IDecomposerEx* decomposer;
  IDecContainerObjectEx* container;
  IDecEventSink* sink;
  uint16_t* action;
  uint32_t version;
  uint32_t maxRatio;
  uint32_t threshold;
  std::string name;
  std::string temp;
};

DECRESULT CACEEngine::AbortProcess(uint8_t) {
  AceAbortFlag().store(1);
  return 0;
}

DECRESULT CACEEngine::SetMaxExtractSize(int64_t size) {
  // Decompose loads this value once, so a call made during a walk does not change the limit
  // already handed to Extract.
  maxExtractSize_.store(size > 0 ? size : INT64_MAX);
  return 0;
}

DECRESULT CACEEngine::GetTypes(uint32_t* list, uint32_t* count) {
  if (!count) return DecErr(DECERR_INVALID_PARAMS);
  *count = 0;
  if (list) {
    list[0] = kACEEngineId;
    *count = 1;
  }
  return 0;
}

namespace {
const uint32_t kAceTypes[] = {kACEEngineId, 0};
}  // namespace

bool CACEEngine::TurnsDown(IDecContainerObjectEx*, int64_t type) { return DecTypedAsNoneOf(type, kAceTypes); }

DECRESULT CACEEngine::Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                                uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) {
  if (!decomposer || !object || !sink || !action || !name || !handled || !resume) {
    return DecErr(DECERR_INVALID_PARAMS);
  }
  *handled = 0;
  *resume = 0;
  *action = 0;
  name[0] = 0;
  uint8_t mine = 1;
  // A failed query leaves `mine` at 1 and the signature check decides; only a definite mismatch
  // passes the object on here.
  if (DecIsObjectOfType(object, kAceTypes, &mine) >= 0 && !mine) {
    *resume = 1;
    return 0;
  }
  // The settings are copied for this call: a nested archive reads its own.
  uint32_t value = 0;
  const uint32_t version = decomposer->GetOption(kOptEventSinkVersion, &value) >= 0 ? value : 1;
  uint32_t maxRatio = 0;
  if (DecRatioTestOn(decomposer)) {
    // An unreadable or zero option gives 14. With the ratio test off, maxRatio stays 0, which
    // disables the check in BeforeMember.
    maxRatio = decomposer->GetOption(kOptMaxCompressionRatio, &value) >= 0 && value != 0 ? value : 14;
    compressionThreshold_ = decomposer->GetOption(kOptCompressionThreshold, &value) >= 0 ? value : 30000000;
  }
  const uint32_t threshold = compressionThreshold_;

  char path[kDecNameSize];
  uint32_t size = sizeof path;
  if (object->GetDataFile(path, &size) < 0) return DecErr(DECERR_CONTAINER_OPEN);
  std::unique_ptr<CACEArchive> archive;
  try {
    archive = std::make_unique<CACEArchive>(path);
  } catch (const std::bad_alloc&) {
    return DecErr(DECERR_OUT_OF_MEMORY);
  }
  int32_t code = 0;
  const bool recognised = archive->IsACE(&code);
  // Set before the error return, so a recognised archive counts as handled even when IsACE reports
  // a failure.
  if (recognised) *handled = 1;
  if (code < 0) return code;
  if (!recognised) {
    if (decomposer->GetOption(kOptExtendedMalformity, &value) < 0) {
      *resume = 1;
    } else if (value == 1) {
      *handled = 1;
      object->SetMalformed(kACEEngineId, 1);
      return DecErr(DECERR_MALFORMED);
    }
    return code;
  }
  AceLimits limits;
  limits.enforceCrc = decomposer->GetOption(kOptEnforceCRC, &value) >= 0 && value != 0;
  limits.maxRatio = maxRatio;
  limits.threshold = threshold;
  limits.maxExtract = maxExtractSize_.load();
  object->SetContainerType(kACEEngineId);
  object->SetAttributeStateInitialized();
  uint8_t go = 1;
  DECRESULT rc = sink->OnContainerBegin(object, &go);
  // A sink that clears `go` ends the call here: no member is extracted and OnContainerEnd is not
  // called.
  if (rc < 0 || !go) return rc;
  Context context{this, decomposer, object, sink, action, version, maxRatio, threshold, {}, {}};
  rc = archive->Extract(&context, limits, &CACEEngine::BeforeMember, &CACEEngine::AfterMember,
                        &CACEEngine::PasswordNeeded);
  if (rc >= 0) rc = sink->OnContainerEnd(object, 0);
  if (rc == DecErr(DECERR_MALFORMED)) object->SetMalformed(kACEEngineId, 4);
  return rc;
}

// The sink gets only the container and the name, so this member's dates, attributes and sizes are
// set on the container before it is asked. The temporary file is created last, once the member is
// wanted and within the ratio; SubmitChild removes it.
int32_t CACEEngine::BeforeMember(void* opaque, const FileInfo& info, bool* extract, std::string* output) {
  Context& c = *static_cast<Context*>(opaque);
  DECRESULT rc = c.sink->OnBeforeStep();
  if (rc < 0) return rc;
  c.container->SetDate(info.year, info.month, info.day);
  c.container->SetTime(info.hour, info.minute, info.second, 0);
  c.container->SetAttributes(info.attributes, 0);
  c.container->SetUncompressedSize(info.size, 0);
  c.container->SetCompressedSize(info.packedSize, 0);
  uint8_t wanted = 1;
  if (c.version == 1) {
    rc = c.sink->OnChildFound(c.container, 0, info.name.c_str(), kNameCharset, &wanted);
  } else if (c.version == 2) {
    rc = c.sink->OnChildFoundEx(c.container, 0, info.name.c_str(), 2, kNameCharset, &wanted);
  } else {
    return DecErr(DECERR_BAD_OPTION_1016);
  }
  if (rc < 0) return rc;
  if (!wanted) {
    *extract = false;
    return rc;
  }
  if (c.maxRatio != 0) {
    if (info.packedSize != 0) {
      // Both conditions must hold, and the division drops the fraction. With limit 14 and
      // threshold 30000000, a member of 30000000 bytes packed to 2000000 gives 15 and is refused;
      // packed to 2100000 it gives 14 and passes.
      if (info.size >= c.threshold && info.size / info.packedSize > c.maxRatio) {
        // Past the ratio: not handed out (a solid archive decodes it for
        // the window alone), and the walk goes on as the host answers.
        uint8_t goOn = 0;
        const DECRESULT code = DecErr(DECERR_CHILD_RATIO_LIMIT);
        rc = c.version == 1 ? c.sink->OnChildError(c.container, code, info.name.c_str(), &goOn)
                            : c.sink->OnChildErrorEx(c.container, code, info.name.c_str(), 2, &goOn);
        if (rc < 0) return rc;
        *extract = false;
        return goOn ? 0 : code;
      }
    } else if (info.size != 0) {
      // Output from no packed data has no ratio to compare; the branch also keeps a zero divisor
      // out of the test above.
      return DecErr(DECERR_MALFORMED);
    }
  }
  char extension[kDecNameSize];
  GetFileExtension(info.name.c_str(), 2, extension);
  char temp[kDecNameSize];
  if (c.engine->CreateTempFile(extension, temp, c.decomposer) < 0) return DecErr(DECERR_TEMPFILE_CREATE);
  DecPlaceLargeChildOnDisk(temp, info.size);
  c.temp = temp;
  c.name = info.name.substr(0, kDecNameSize - 1);
  *output = c.temp;
  *extract = true;
  return 0;
}

int32_t CACEEngine::PasswordNeeded(void* opaque, char* buffer, uint32_t size) {
  Context& c = *static_cast<Context*>(opaque);
  // `buffer` must hold size + 1 bytes. The last one is set to zero again after the sink returns,
  // so the password is terminated even if it fills the buffer.
  memset(buffer, 0, size + 1);
  uint32_t value = 0, value2 = 0;
  uint8_t given = 0;
  DECRESULT rc = c.sink->OnPasswordNeeded(c.container, buffer, size, &value, &given, &value2);
  buffer[size] = 0;
  return rc;
}

int32_t CACEEngine::AfterMember(void* opaque, int32_t status, bool* stop) {
  Context& c = *static_cast<Context*>(opaque);
  DECRESULT rc = c.engine->SubmitChild(c, CACEArchive::MapStatus(status));
  // Deletion concerns the whole container, so the walk need not go on to further members.
  if (rc >= 0 && *c.action == kDecActionDelete) *stop = true;
  return rc;
}

DECRESULT CACEEngine::SubmitChild(Context& c, DECRESULT code) {
  CDecTempFileGuard guard(c.temp.c_str());
  if (code < 0) {
    // An incomplete member is reported, never handed on.
    guard.Remove();
    uint8_t flag = 0;
    if (c.version == 2) {
      c.sink->OnChildErrorEx(c.container, code, c.name.c_str(), 2, &flag);
    } else {
      c.sink->OnChildError(c.container, code, c.name.c_str(), &flag);
    }
    return code;
  }
  uint16_t request = 0;
  DECRESULT rc = 0;
  {
    // The inner scope destroys the child object before its data file is removed below.
    CDecObj child(c.container);
    rc = child.SetName(c.name.c_str());
    if (rc >= 0) {
      child.SetNameCharset(kNameCharset);
      rc = child.SetDataFile(c.temp.c_str());
    }
    if (rc >= 0) {
      child.SetCanDelete(0);
      child.SetCanModify(0);
      child.SetCanReplace(0);
      child.SetCanRename(0);
      auto text = std::make_unique<char[]>(kDecNameSize);
      text[0] = 0;
      rc = c.decomposer->ProcessChild(&child, c.sink, &request, text.get());
      // A replacement is not put into the archive, so its file is deleted here and the request
      // becomes an error below.
      if (request == kDecActionReplaced && text[0]) dec_remove(text.get());
    }
  }
  if (rc >= 0) {
    switch (request) {
      case kDecActionNone:
        rc = 0;
        break;
      case kDecActionChanged:
        rc = DecErr(DECERR_INVALID_CHANGE);
        break;
      case kDecActionReplaced:
        rc = DecErr(DECERR_INVALID_REPLACE);
        break;
      // A member cannot be removed alone: the request is accepted only if the container or an
      // ancestor can be deleted, and is then passed up through `action`.
      case kDecActionDelete: {
        uint8_t canDelete = 0, ancestor = 0;
        uint32_t depth = 0;
        c.container->GetCanDelete(&canDelete);
        c.container->GetDeleteScope(&ancestor, &depth);
        if (canDelete || ancestor) {
          *c.action = kDecActionDelete;
          rc = 0;
        } else {
          rc = DecErr(DECERR_INVALID_DELETE);
        }
        break;
      }
      default:
        rc = DecErr(DECERR_GENERIC);
    }
  }
  dec_chmod(c.temp.c_str(), 0600);
  guard.Remove();
  return rc;
}

DECRESULT DecNewACEEngine(IDecEngineEx** out) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  *out = new (std::nothrow) CACEEngine();
  // The non-throwing new yields null when memory runs out, so the caller gets an error code, not
  // an exception.
  return *out ? 0 : DecErr(DECERR_OUT_OF_MEMORY);
}

DECRESULT DecDeleteACEEngine(IDecEngineEx* engine) {
  delete engine;
  return 0;
}
