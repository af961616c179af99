/*
 * Presents the objects inside an RTF document to the host as children and carries the host's
 * changes back into a rebuilt document. Decompose checks that the input is RTF, opens a reader and
 * runs Call::ObjectLoop, which names each object, asks the sink about it and passes it to
 * ExtractChild. That writes the object to a temporary file, lets the decomposer process it and
 * gives the resulting action to ApplyChange. The caller's action word links the steps:
 * kDecActionReplaced there makes Decompose finish the rebuild, and kDecActionDelete ends the loop
 * early.
 */
#include "decomposer/engines/rtf/rtfengine.h"

#include <cstdio>
#include <memory>
#include <new>

#include "decomposer/core/decobj.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/core/enginetable.h"
#include "decomposer/engines/rtf/rtfreader.h"
#include "decomposer/io/deccalls.h"

using namespace decomposer;
using rtfengine::RTFDocumentReader;
using rtfengine::RTFObjectInfo;

std::atomic<uint32_t> CRTFEngine::maxExtractSize{0};
std::atomic<uint8_t> CRTFEngine::abortFlag{0};

namespace {

constexpr uint32_t kRtfType = 20;
constexpr uint32_t kTextType = 33;
constexpr uint32_t kNameCharset = 150;

// One Decompose call: the reader, the host's sink and the call's result word.
struct Call {
  // The pointers are borrowed for the length of the call. action and replacement are Decompose's
  // own output parameters, so what is written here is what its caller sees.
  CRTFEngine* engine;
  IDecomposerEx* decomposer;
  IDecContainerObjectEx* container;
  IDecEventSink* sink;
  uint32_t sinkVersion;
  RTFDocumentReader& reader;
  uint16_t* action;
  char* replacement;

  DECRESULT ObjectLoop();
  DECRESULT ExtractChild(const char* childName, RTFObjectInfo* info, bool* done);
  DECRESULT ApplyChange(uint16_t childAction, RTFObjectInfo* info, const char* extracted, const char* newFile);
};

// Walks the objects in document order. A document without objects is a success, as is reaching the
// last one; negative results come from the sink, the naming or the processing of a child.
DECRESULT Call::ObjectLoop() {
  RTFObjectInfo info;
  if (reader.FirstObject(&info) < 0) return 0;
  std::unique_ptr<char[]> childName(new char[kDecNameSize]);
  for (;;) {
    DECRESULT rc = sink->OnBeforeStep();
    if (rc < 0) return rc;
    rc = reader.GetObjectName(&info, childName.get(), kDecNameSize);
    if (rc < 0) return rc;
    uint8_t extract = 1;
    if (sinkVersion == 1) {
      rc = sink->OnChildFound(container, 0, childName.get(), kNameCharset, &extract);
    } else if (sinkVersion == 2) {
      rc = sink->OnChildFoundEx(container, 0, childName.get(), 2, kNameCharset, &extract);
    } else {
      // An unsupported sink version is noticed when the first object turns up, so a document
      // without objects passes with it.
      return DecErr(DECERR_BAD_OPTION_1016);
    }
    if (rc < 0) return rc;
    if (extract) {
      bool done = false;
      rc = ExtractChild(childName.get(), &info, &done);
      if (rc < 0) return rc;
      // done is false when the host answered an extraction error with a zero flag. Both that and a
      // delete of the whole document end the walk without an error, so Decompose still reports the
      // container's end.
      if (!done || *action == kDecActionDelete) return 0;
    }
    if (reader.NextObject(&info) < 0) return 0;
  }
}

// Sets done when the walk may go on to the next object. The extracted file belongs to the guard
// and lasts until this method returns, because ApplyChange may still read it.
DECRESULT Call::ExtractChild(const char* childName, RTFObjectInfo* info, bool* done) {
  *done = false;
  char extension[kDecNameSize];
  CDecEngine::GetFileExtension(childName, 2, extension);
  char temp[kDecNameSize];
  if (engine->CreateTempFile(extension, temp, decomposer) < 0) return DecErr(DECERR_TEMPFILE_CREATE);
  CDecTempFileGuard guard(temp);

  rtfengine::ExtractLimits limits;
  limits.maxSize = CRTFEngine::maxExtractSize.load();
  limits.abort = &CRTFEngine::abortFlag;
  DECRESULT rc = reader.ExtractObject(info, temp, false, limits);
  if (rc < 0) {
    // The partial file goes before the sink hears of the error. The sink's result then replaces
    // the extraction error, so a host that returns success with a nonzero flag skips just this
    // object.
    guard.Remove();
    uint8_t flag = 0;
    if (sinkVersion == 1) {
      rc = sink->OnChildError(container, rc, childName, &flag);
    } else if (sinkVersion == 2) {
      rc = sink->OnChildErrorEx(container, rc, childName, 2, &flag);
    } else {
      return DecErr(DECERR_BAD_OPTION_1016);
    }
    *done = flag != 0;
    return rc;
  }

  // The child inherits the container's permission to be replaced. For HTML it stays 0, so the host
  // is told that this child cannot be changed, replaced or deleted.
  uint8_t permission = 0;
  const bool html = info->html;
  if (html) {
    info->html = false;
  } else {
    container->GetCanReplace(&permission);
  }
  std::unique_ptr<char[]> newFile(new char[kDecNameSize]);
  newFile[0] = 0;
  uint16_t childAction = kDecActionNone;
  {
    // The inner scope ends the child object's life before ApplyChange works on the same temporary
    // file.
    CDecObj child(container);
    if ((rc = child.SetName(childName)) < 0) return rc;
    child.SetNameType(2);
    if ((rc = child.SetDataFile(temp)) < 0) return rc;
    child.SetCanDelete(permission);
    child.SetCanModify(permission);
    child.SetCanReplace(permission);
    child.SetCanRename(0);
    child.SetNameCharset(kNameCharset);
    rc = decomposer->ProcessChild(&child, sink, &childAction, newFile.get());
  }
  if (rc >= 0) {
    rc = ApplyChange(childAction, info, temp, newFile.get());
    if (rc >= 0) *done = true;
  } else if (childAction == kDecActionReplaced && newFile[0]) {
    // ApplyChange, which otherwise removes the host's new file, is not reached after a failure, so
    // the file is deleted here.
    dec_remove(newFile.get());
  }
  return rc;
}

// Turns the child's action into one on the document. A change or replacement needs the container's
// permission and rebuilds the document around the new data; changed means the host edited the
// extracted file in place, replaced that it supplied another one.
DECRESULT Call::ApplyChange(uint16_t childAction, RTFObjectInfo* info, const char* extracted, const char* newFile) {
  uint8_t canReplace = 0;
  uint8_t canDelete = 0;
  uint8_t ancestor = 0;
  uint32_t ancestorDepth = 0;
  container->GetCanReplace(&canReplace);
  container->GetCanDelete(&canDelete);
  container->GetDeleteScope(&ancestor, &ancestorDepth);
  switch (childAction) {
    case kDecActionNone:
      return 0;
    case kDecActionChanged:
      if (!canReplace) return DecErr(DECERR_INVALID_CHANGE);
      if (reader.BeginRebuild(engine, decomposer, container, *action, replacement) < 0 ||
          reader.ReplaceObject(info, extracted) < 0) {
        return DecErr(DECERR_CONTAINER_UPDATE);
      }
      *action = kDecActionReplaced;
      return 0;
    case kDecActionReplaced: {
      CDecTempFileGuard newGuard(newFile);  // removed in every case
      if (!canReplace) return DecErr(DECERR_INVALID_REPLACE);
      if (reader.BeginRebuild(engine, decomposer, container, *action, replacement) < 0 ||
          reader.ReplaceObject(info, newFile) < 0) {
        return DecErr(DECERR_CONTAINER_UPDATE);
      }
      *action = kDecActionReplaced;
      return 0;
    }
    case kDecActionDelete:
      if (canReplace) {
        if (reader.BeginRebuild(engine, decomposer, container, *action, replacement) < 0 ||
            reader.DeleteObject(info) < 0) {
          return DecErr(DECERR_CONTAINER_UPDATE);
        }
        *action = kDecActionReplaced;
        return 0;
      }
      // Without permission to rebuild, the object can go only with its container: the delete is
      // passed upward when the document itself or an ancestor may be deleted.
      if (canDelete || ancestor) {
        *action = kDecActionDelete;
        return 0;
      }
      return DecErr(DECERR_INVALID_DELETE);
    default:
      return DecErr(DECERR_GENERIC);
  }
}

}  // namespace

DECRESULT CRTFEngine::AbortProcess(uint8_t flag) {
  // The flag is polled between pieces by a running extraction. Decompose does not reset it, so it
  // keeps stopping extractions until a call with 0.
  abortFlag.store(flag);
  return 0;
}

DECRESULT CRTFEngine::SetMaxExtractSize(int64_t size) {
  // A size outside 1 to kDecMaxExtractSize32, zero and negative values included, selects the
  // maximum, so no call restores the initial state without a limit.
  maxExtractSize.store(size >= 1 && size <= int64_t(kDecMaxExtractSize32) ? uint32_t(size) : kDecMaxExtractSize32);
  return 0;
}

DECRESULT CRTFEngine::GetTypes(uint32_t* list, uint32_t* count) {
  if (!count) return DecErr(DECERR_INVALID_PARAMS);
  *count = 0;
  if (list) {
    list[0] = kRtfType;
    *count = 1;
  }
  return 0;
}

namespace {
// The list is handed on without a length, so the closing 0 has to stay. Plain text is listed
// because RTF may arrive typed that way.
const uint32_t kRtfTypes[] = {kRtfType, kTextType, 0};
}  // namespace

// Also an object, typed as ours or not, whose head (when the object holds
// it already) opens no document: what Decompose turns down first.
bool CRTFEngine::TurnsDown(IDecContainerObjectEx* object, int64_t type) {
  if (DecTypedAsNoneOf(type, kRtfTypes)) return true;
  const uint8_t* head = nullptr;
  uint32_t length = 0;
  // Without a cached head the answer is false, and Decompose finds out by opening the file.
  return CDecObj::CachedHeadOf(object, &head, &length) && head && (length < 8 || !RTFDocumentReader::StartsDocument(head));
}

DECRESULT CRTFEngine::Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                                uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) {
  if (!decomposer || !object || !sink || !action || !name || !handled || !resume) {
    return DecErr(DECERR_INVALID_PARAMS);
  }
  *handled = 0;
  *resume = 0;
  *action = kDecActionNone;
  name[0] = 0;
  uint32_t value = 0;
  // HTML extraction is on unless the option can be read and is 0.
  const bool html = decomposer->GetOption(kOptExtractRTFHTML, &value) < 0 || value != 0;
  uint32_t sinkVersion = 1;
  if (decomposer->GetOption(kOptEventSinkVersion, &sinkVersion) < 0) sinkVersion = 1;

  RTFDocumentReader reader;
  uint8_t mine = 0;
  bool rtf = false;
  // A failed type query counts as a match; the file's first bytes then decide.
  if (DecIsObjectOfType(object, kRtfTypes, &mine) < 0 || mine) {
    char path[kDecNameSize];
    uint32_t size = sizeof path;
    if (object->GetDataFile(path, &size) < 0) return DecErr(DECERR_CONTAINER_OPEN);
    // The object's cached head (the stream the other engines share, open
    // by the time most objects get here) answers for most text without a
    // stream of the reader's own: fewer than eight bytes, or eight that do
    // not open a document, are what its own first read would turn down.
    const uint8_t* head = nullptr;
    uint32_t headLength = 0;
    int64_t headFileSize = 0;
    const bool notDocument = object->OpenDataFile(path, "rb", &head, &headLength, &headFileSize) && head &&
                             (headLength < 8 || !RTFDocumentReader::StartsDocument(head));
    // 1 stands for "not an RTF document", the value Open returns for it, and leads to handled 0
    // and resume 1 instead of an error.
    DECRESULT r = notDocument ? 1 : reader.Open(path);
    if (r == 0) {
      reader.SetHtmlOption(html);
      rtf = true;
    } else if (r == DecErr(DECERR_OUT_OF_MEMORY)) {
      return r;
    } else if (r != 1) {
      return DecErr(DECERR_CONTAINER_OPEN);
    }
  }
  if (!rtf) {
    *resume = 1;
    return 0;
  }
  *handled = 1;
  object->SetContainerType(kRtfType);
  object->SetAttributeStateInitialized();
  uint8_t extract = 1;
  DECRESULT rc = sink->OnContainerBegin(object, &extract);
  if (rc >= 0 && extract) {
    Call call{this, decomposer, object, sink, sinkVersion, reader, action, name};
    rc = call.ObjectLoop();
    if (rc >= 0) rc = sink->OnContainerEnd(object, 0);
    // The rebuild is completed after the sink accepted the container's end, so a refusal there
    // still discards it.
    if (rc >= 0 && *action == kDecActionReplaced && reader.FinishRebuild() < 0) rc = DecErr(DECERR_CONTAINER_CLOSE);
  }
  // A failed call, or one that ends in deleting the whole document, leaves
  // no rebuilt document behind.
  if (rc < 0 || *action != kDecActionReplaced) {
    reader.DiscardRebuild();
    if (*action == kDecActionReplaced) {
      if (name[0]) dec_remove(name);
      *action = kDecActionNone;
    }
    // For a delete of the document the name is left as it stands; otherwise no stale file name may
    // reach the caller.
    if (*action != kDecActionDelete) name[0] = 0;
  }
  return rc;
}

DECRESULT DecNewRTFEngine(IDecEngineEx** out) {
  // The caller owns the new engine and gives it back through DecDeleteRTFEngine.
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  *out = new (std::nothrow) CRTFEngine();
  return *out ? 0 : DecErr(DECERR_OUT_OF_MEMORY);
}

DECRESULT DecDeleteRTFEngine(IDecEngineEx* engine) {
  delete engine;
  return 0;
}
