#include "decomposer/engines/zip/zipengine.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "decomposer/core/budget/walkbudget.h"
#include "decomposer/core/decobj.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/core/decutil.h"
#include "decomposer/core/rebuild/rebuildcheck.h"
#include "decomposer/core/scratch.h"
#include "decomposer/engines/common/engineskeleton.h"
#include "decomposer/engines/zip/archive/alcrypto.h"
#include "decomposer/engines/zip/zipfile.h"
#include "decomposer/io/deccalls.h"

using namespace decomposer;
using al::ALEntry;

namespace {

constexpr uint32_t kDefaultMaxRatio = 14;
constexpr uint32_t kDefaultRatioThreshold = 30000000;
constexpr uint32_t kPasswordBuffer = 257;
constexpr char kManifestName[] = "META-INF/manifest.xml";
constexpr char kEncryptionTag[] = "manifest:encryption-data";
constexpr size_t kEncryptionTagLength = sizeof kEncryptionTag - 1;

struct ManifestCloser {
  void operator()(DecFile f) const {
    if (f) dec_fclose(f);
  }
};

// Clears a password from memory when it goes.
struct PasswordBuffer {
  char text[kPasswordBuffer] = {};
  ~PasswordBuffer() {
    volatile char* p = text;
    for (size_t i = 0; i < sizeof text; ++i) p[i] = 0;
  }
};

// Where the host names a member's replacement (see DecScratch).
struct ReplacementName {
  char text[kDecNameSize];
};

}  // namespace

DECRESULT CZipEngine::AbortProcess(uint8_t flag) {
  al::ALLimits().abort.store(flag);
  return 0;
}

DECRESULT CZipEngine::SetMaxExtractSize(int64_t size) {
  al::ALLimits().maxExtractSize.store(size > 0 ? size : INT64_MAX);
  return 0;
}

DECRESULT CZipEngine::GetTypes(uint32_t* list, uint32_t* count) {
  if (!count) return DecErr(DECERR_INVALID_PARAMS);
  *count = 0;
  if (list) {
    list[0] = kZipEngineId;
    *count = 1;
  }
  return 0;
}

namespace {
const uint32_t kZipTypes[] = {kZipEngineId, kZipSfxType, 0};
}  // namespace

bool CZipEngine::TurnsDown(IDecContainerObjectEx* object, int64_t type) {
  // Untyped: a ZIP's to test.
  if (!object || type < 0) return false;
  for (const uint32_t* t = kZipTypes; *t; ++t) {
    if (*t == type) return false;
  }
  // The object's own marks, straight from their slots on an object of the
  // walk's own kind (what GetPropertyStrict answers for a known name).
  const CDecObj* own = CDecObj::Own(object);
  auto strict = [&](uint32_t known, const char* name, uint32_t* value) {
    return own ? own->GetKnownProperty(known, value) : object->GetPropertyStrict(name, value);
  };
  uint32_t tail = 0, strictType = 0, zipName = 0;
  if (strict(CDecObj::kKnownZipTail, DECPROP_ZIP_TAIL, &tail) >= 0 && tail == 1) return false;
  if (strict(CDecObj::kKnownContentType, DECPROP_CONTENT_TYPE, &strictType) >= 0 && strictType != 0) return true;
  return strict(CDecObj::kKnownZipName, DECPROP_ZIP_NAME, &zipName) < 0 || zipName != 1;
}

DECRESULT CZipEngine::Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                                uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) {
  if (!decomposer || !object || !sink || !action || !name || !handled || !resume) {
    return DecErr(DECERR_INVALID_PARAMS);
  }
  *handled = 0;
  *resume = 0;
  *action = 0;
  name[0] = 0;

  uint8_t mine = 0;
  // A file of another type that ends in a ZIP, which the core hands over
  // after that type's own walk.
  uint32_t tail = 0;
  const bool behind = object->GetPropertyStrict(DECPROP_ZIP_TAIL, &tail) >= 0 && tail == 1;
  bool claimed = behind || DecIsObjectOfType(object, kZipTypes, &mine) < 0 || mine;
  if (!claimed) {
    uint32_t type = 0;
    if (object->GetPropertyStrict(DECPROP_CONTENT_TYPE, &type) >= 0 && type != 0) {
      *resume = 1;
      return 0;
    }
    uint32_t zipName = 0;
    if (object->GetPropertyStrict(DECPROP_ZIP_NAME, &zipName) < 0 || zipName != 1) {
      *resume = 1;
      return 0;
    }
    object->SetMalformed(kZipEngineId, 1);
  }

  uint32_t value = 0;
  bool enforceCrc = decomposer->GetOption(1001, &value) >= 0 && value != 0;
  value = 1;
  sinkVersion_ = decomposer->GetOption(kOptEventSinkVersion, &value) >= 0 ? int32_t(value) : 1;
  value = 0;
  bool malformity = decomposer->GetOption(kOptExtendedMalformity, &value) >= 0 && value != 0;
  value = 0;
  al::ALExtractLimits& limits = al::ALLimits();
  if (DecRatioTestOn(decomposer)) {
    uint32_t ratio = 0;
    if (decomposer->GetOption(kOptMaxCompressionRatio, &ratio) < 0 || ratio == 0) ratio = kDefaultMaxRatio;
    uint32_t threshold = kDefaultRatioThreshold;
    if (decomposer->GetOption(kOptCompressionThreshold, &threshold) < 0) threshold = kDefaultRatioThreshold;
    maxRatio_ = ratio;
    ratioThreshold_ = threshold;
    limits.maxRatio.store(int32_t(ratio));
    limits.ratioThreshold.store(int32_t(threshold));
  } else {
    maxRatio_ = 0;
    limits.maxRatio.store(0);
  }

  std::unique_ptr<CZipFile> file(new (std::nothrow) CZipFile(enforceCrc, malformity));
  if (!file) return DecErr(DECERR_OUT_OF_MEMORY);
  // A recorded walk counts the members' names of this container in a
  // table that outlives this call: the directory keeps its names there, so
  // that each lies once.
  if (CDecActionRecord* record = DecCurrentActionRecord()) file->KeepNamesIn(record->NamesOf(object));

  char path[kDecNameSize];
  uint32_t pathSize = sizeof path;
  if (object->GetDataFile(path, &pathSize) < 0) return DecErr(DECERR_CONTAINER_OPEN);
  uint32_t archiveOffset = 0;
  if (object->GetPropertyStrict(DECPROP_ARCHIVE_OFFSET, &archiveOffset) < 0) archiveOffset = 0;
  bool ooxml = false;
  DECRESULT rc = file->Open(path, archiveOffset != 0 || behind, &ooxml);
  if (behind) file->RefuseRebuild();
  if (rc == 0) {
    *handled = 1;
    if (ooxml) object->SetProperty(DECPROP_OOXML_PACKAGE, 1);
  } else if (rc == 1) {
    rc = 0;
  } else if (rc != DecErr(DECERR_MALFORMED) && rc != DecErr(DECERR_OUT_OF_MEMORY)) {
    rc = DecErr(DECERR_CONTAINER_OPEN);
  }
  if (rc < 0) return rc;

  if (!*handled && behind) return 0;
  if (!*handled) {
    uint32_t type = 0;
    if (object->GetPropertyStrict(DECPROP_CONTENT_TYPE, &type) < 0) type = 0;
    if (claimed && malformity && type != kZipSfxType) {
      *handled = 1;
      object->SetMalformed(kZipEngineId, 1);
      return DecErr(DECERR_MALFORMED);
    }
    *resume = 1;
    return 0;
  }

  object->SetContainerType(kZipEngineId);
  object->SetAttributeStateInitialized();
  uint8_t extract = 1;
  rc = sink->OnContainerBegin(object, &extract);
  if (rc >= 0 && extract) {
    Walk walk{decomposer, object, sink, file.get(), action, name};
    rc = EnumerateEntries(walk);
    if (rc >= 0) rc = sink->OnContainerEnd(object, 0);
  }
  // A walk that failed leaves the container as it was.
  if (rc < 0) file->AbandonRebuild();
  DECRESULT closed = file->Close();
  if (closed < 0) {
    name[0] = 0;
    if (*action == kDecActionReplaced) *action = kDecActionNone;
    if (rc >= 0) rc = DecErr(DECERR_CONTAINER_CLOSE);
  } else if (closed == 1 && *action == kDecActionReplaced) {
    // Nothing was rebuilt after all: no replacement.
    if (name[0]) dec_remove(name);
    name[0] = 0;
    *action = kDecActionNone;
  }
  return rc;
}

DECRESULT CZipEngine::EnumerateEntries(Walk& walk) {
  std::unique_ptr<char[]> memberName;
  for (ALEntry* entry = walk.file->FirstEntry(); entry; entry = entry->GetNextEntry()) {
    DECRESULT rc = walk.sink->OnBeforeStep();
    if (rc < 0) return rc;
    al::ALMemberInfo* info = entry->Info();
    if (info->Attributes().Has(al::ALAttributeBits::kDirectory)) continue;
    if (!memberName) {
      memberName.reset(new (std::nothrow) char[kDecNameSize]);
      if (!memberName) return DecErr(DECERR_OUT_OF_MEMORY);
    }
    DecCopyFileName(info->Name(), memberName.get());

    IDecContainerObjectEx* c = walk.container;
    int64_t size = info->Size();
    int64_t packed = entry->CompressedSize();
    c->SetUncompressedSize(uint32_t(uint64_t(size)), uint32_t(uint64_t(size) >> 32));
    c->SetCompressedSize(uint32_t(uint64_t(packed)), uint32_t(uint64_t(packed) >> 32));
    const al::ALDateTime t = info->Time();
    c->SetDate(uint32_t(t.year), uint32_t(t.month), uint32_t(t.day));
    c->SetTime(uint32_t(t.hour), uint32_t(t.minute), uint32_t(t.second), 0);
    c->SetAttributes(CZipFile::GetEntryAttributes(entry), 0);
    uint32_t charset = entry->utf8Name ? 10 : 150;

    uint8_t extract = 1;
    if (sinkVersion_ == 1) {
      rc = walk.sink->OnChildFound(c, 0, memberName.get(), charset, &extract);
    } else if (sinkVersion_ == 2) {
      rc = walk.sink->OnChildFoundEx(c, 0, memberName.get(), 2, charset, &extract);
    } else {
      rc = DecErr(DECERR_BAD_OPTION_1016);
    }
    if (rc < 0) return rc;
    if (!extract) continue;

    if (maxRatio_ != 0) {
      uint64_t usize = uint64_t(size);
      uint64_t csize = uint64_t(packed);
      if (csize != 0) {
        // Past the ratio: not handed out, and the walk goes on with the
        // next member as the host answers.
        if (usize / csize > maxRatio_ && usize >= ratioThreshold_) {
          uint8_t goOn = 0;
          rc = ReportChildError(walk, DecErr(DECERR_CHILD_RATIO_LIMIT), memberName.get(), &goOn);
          if (rc < 0) return rc;
          if (!goOn) return 0;
          continue;
        }
      } else if (usize != 0) {
        return DecErr(DECERR_MALFORMED);
      }
    }

    uint8_t memberContinue = 1;
    rc = ProcessEntry(walk, entry, memberName.get(), &memberContinue, charset);
    if (rc < 0) return rc;
    if (!memberContinue || *walk.action == kDecActionDelete) return 0;
  }
  return 0;
}

DECRESULT CZipEngine::ReportChildError(Walk& walk, DECRESULT code, const char* memberName, uint8_t* memberContinue) {
  if (sinkVersion_ == 1) return walk.sink->OnChildError(walk.container, code, memberName, memberContinue);
  if (sinkVersion_ == 2) return walk.sink->OnChildErrorEx(walk.container, code, memberName, 2, memberContinue);
  return DecErr(DECERR_BAD_OPTION_1016);
}

// Asks the host for a password. A refusal is no password: the member is
// then reported, and the walk goes on as the host's report answer says.
DECRESULT CZipEngine::AskPassword(Walk& walk, char* password, bool* given) {
  password[0] = 0;
  uint32_t v1 = 0, v2 = 0;
  uint8_t answer = 0;
  DECRESULT rc = walk.sink->OnPasswordNeeded(walk.container, password, kPasswordBuffer - 1, &v1, &answer, &v2);
  password[kPasswordBuffer - 1] = 0;
  *given = rc >= 0 && answer != 0 && password[0] != 0;
  return 0;
}

DECRESULT CZipEngine::ProcessEntry(Walk& walk, ALEntry* entry, const char* memberName, uint8_t* memberContinue,
                                   uint32_t charset) {
  *memberContinue = 0;
  char extension[kDecNameSize];
  GetFileExtension(memberName, 2, extension);
  char temp[kDecNameSize];
  const int64_t announced = entry->Info()->Size();
  // ExtractEntry opens the member's file "w+b" before it writes a byte.
  bool byWriter = false;
  const DECRESULT made = DecMakeChildFile(*this, extension, temp, walk.decomposer,
                                          announced < 0 ? UINT64_MAX : uint64_t(announced), true, true, &byWriter);
  if (made < 0) return made;
  CDecTempFileGuard tempGuard(temp);
  // Until the member's file goes to the host, a way out before the
  // extraction made it makes it for the guard's removal.
  struct UnwrittenFile {
    CDecTempFileGuard* guard;
    ~UnwrittenFile() {
      if (guard) guard->MakeIfNeverWritten();
    }
  } unwritten{byWriter ? &tempGuard : nullptr};

  DECRESULT report = 0;
  if (entry->IsEncrypted()) {
    auto password = std::make_unique<PasswordBuffer>();
    bool given = false;
    AskPassword(walk, password->text, &given);
    if (given) {
      entry->SetCrypto(std::unique_ptr<al::ALCrypto>(new (std::nothrow) al::ALZipCrypto(password->text)));
      if (!entry->Crypto()) return DecErr(DECERR_OUT_OF_MEMORY);
    } else {
      report = DecErr(DECERR_CHILD_DECRYPT);
    }
  }
  if (report == 0 && !entry->Info()->Name()) return DecErr(DECERR_OUT_OF_MEMORY);

  if (report == 0) {
    DECRESULT extracted = walk.file->ExtractEntry(entry, temp);
    for (int wrong = 1; extracted == DecErr(DECERR_CHILD_DECRYPT); ++wrong) {
      if (!entry->Crypto()) return DecErr(DECERR_OUT_OF_MEMORY);
      if (wrong >= kMaxPasswordTries) break;
      auto password = std::make_unique<PasswordBuffer>();
      bool given = false;
      AskPassword(walk, password->text, &given);
      if (!given) break;
      entry->Crypto()->SetPassword(password->text);
      extracted = walk.file->ExtractEntry(entry, temp);
    }
    report = extracted;
  }

  if (report == 0) {
    // OpenDocument: an encrypted package names its encryption in the
    // manifest; its second part is reported as encrypted.
    bool counted = false;
    if (strcmp(memberName, "content.xml") == 0) {
      counted = true;
    } else if (strcmp(memberName, kManifestName) == 0) {
      counted = true;
      bool encrypted = false;
      report = ScanManifest(temp, &encrypted);
      if (encrypted) walk.file->odfEncrypted = true;
    }
    if (counted) walk.file->odfParts++;
    if (report == 0 && walk.file->odfEncrypted && walk.file->odfParts == 2) {
      auto password = std::make_unique<PasswordBuffer>();
      bool given = false;
      AskPassword(walk, password->text, &given);
      walk.file->odfEncrypted = false;
      report = DecErr(DECERR_CHILD_DECRYPT);
    }
  }

  if (report < 0) {
    if (report == DecErr(DECERR_MALFORMED)) walk.container->SetMalformed(kZipEngineId, 3);
    return ReportChildError(walk, report, memberName, memberContinue);
  }

  IDecContainerObjectEx* c = walk.container;
  uint8_t canReplace = 0, canDelete = 0;
  c->GetCanReplace(&canReplace);
  c->GetCanDelete(&canDelete);
  // The member's object and the buffer for the host's replacement are
  // made for every member: on the stack and from the thread's reused
  // areas, not from the heap each time.
  CDecObj child(c);
  child.SetName(memberName);
  child.SetNameType(2);
  child.SetDataFile(temp);
  child.SetCanDelete(canReplace);
  child.SetCanModify(canReplace);
  child.SetCanReplace(canReplace);
  if (!walk.file->ooxml) {
    child.SetCanRename(canReplace);
  } else {
    if (strncmp(extension, ".xlsx", 5) == 0) child.SetProperty(DECPROP_NO_DELETE_MEMBERS, 1);
    child.SetCanRename(0);
  }
  uint32_t noDelete = 0;
  if ((c->GetProperty(DECPROP_NO_DELETE_MEMBERS, &noDelete) >= 0 && noDelete == 1) || !canDelete) {
    child.SetCanDelete(0);
  }
  child.SetNameCharset(charset);
  int64_t size = entry->Info()->Size();
  child.SetUncompressedSize(uint32_t(uint64_t(size)), uint32_t(uint64_t(size) >> 32));
  const int64_t packed = entry->CompressedSize();
  child.SetCompressedSize(uint32_t(uint64_t(packed)), uint32_t(uint64_t(packed) >> 32));

  DecScratch<ReplacementName> replacementArea;
  if (!replacementArea) return DecErr(DECERR_OUT_OF_MEMORY);
  char* const replacement = replacementArea->text;
  replacement[0] = 0;
  uint16_t memberAction = 0;
  unwritten.guard = nullptr;
  DECRESULT rc = walk.decomposer->ProcessChild(&child, walk.sink, &memberAction, replacement);
  if (rc >= 0) rc = ApplyChildAction(walk, entry, &child, memberAction, replacement);
  // The replacement the host named has been compressed into the rebuilt
  // archive (or refused): it goes now.
  if (memberAction == kDecActionReplaced && replacement[0]) dec_remove(replacement);
  if (rc >= 0) *memberContinue = 1;
  return rc;
}

// A change the host made to a member rebuilds the archive: the first change
// makes the output file, whose path becomes the container's replacement.
DECRESULT CZipEngine::ApplyChildAction(Walk& walk, ALEntry* entry, IDecContainerObjectEx* child,
                                       uint16_t memberAction, const char* replacement) {
  IDecContainerObjectEx* c = walk.container;
  uint8_t canReplace = 0, canDelete = 0, hasParent = 0, childCanDelete = 0;
  uint32_t depth = 0;
  c->GetCanReplace(&canReplace);
  c->GetCanDelete(&canDelete);
  c->GetDeleteScope(&hasParent, &depth);
  child->GetCanDelete(&childCanDelete);
  if (memberAction == kDecActionDelete && !childCanDelete && (canDelete || hasParent)) {
    *walk.action = kDecActionDelete;
    return 0;
  }
  switch (memberAction) {
    case kDecActionNone:
      return 0;
    case kDecActionChanged:
    case kDecActionReplaced: {
      if (!canReplace) {
        return memberAction == kDecActionChanged ? DecErr(DECERR_INVALID_CHANGE) : DecErr(DECERR_INVALID_REPLACE);
      }
      entry->descriptor = true;
      DECRESULT r = PrepareRebuildNames(walk);
      if (r < 0) return r;
      char data[kDecNameSize];
      uint32_t size = sizeof data;
      const char* from = replacement;
      if (memberAction == kDecActionChanged) {
        if (child->GetDataFile(data, &size) < 0) return DecErr(DECERR_CONTAINER_UPDATE);
        from = data;
      }
      char* rename = nullptr;
      if (child->GetRenameNamePointer(&rename) < 0) rename = nullptr;
      if (!from || !from[0] || walk.file->ReplaceEntry(entry, from, rename) < 0) {
        return DecErr(DECERR_CONTAINER_UPDATE);
      }
      *walk.action = kDecActionReplaced;
      return 0;
    }
    case kDecActionDelete:
      if (canReplace) {
        entry->descriptor = true;
        DECRESULT r = PrepareRebuildNames(walk);
        if (r < 0) return r;
        if (walk.file->DeleteEntry(entry) < 0) return DecErr(DECERR_CONTAINER_UPDATE);
        *walk.action = kDecActionReplaced;
        return 0;
      }
      if (canDelete || hasParent) {
        *walk.action = kDecActionDelete;
        return 0;
      }
      return DecErr(DECERR_INVALID_DELETE);
    default:
      return DecErr(DECERR_GENERIC);
  }
}

// The rebuilt archive's file, made once per container in the engine's
// temporary directory with the container's extension; its path goes into
// the caller's name buffer.
DECRESULT CZipEngine::PrepareRebuildNames(Walk& walk) {
  if (*walk.action != kDecActionNone || walk.name[0]) return 0;
  char containerName[kDecNameSize];
  uint32_t size = sizeof containerName, charset = 0, nameType = 0;
  char extension[kDecNameSize] = {};
  if (walk.container->GetName(containerName, &size, &charset) >= 0) {
    walk.container->GetNameType(&nameType);
    GetFileExtension(containerName, nameType, extension);
  }
  if (CreateTempFile(extension, walk.name, walk.decomposer) < 0) {
    walk.name[0] = 0;
    return DecErr(DECERR_TEMPFILE_CREATE);
  }
  walk.file->SetOutputPath(walk.name);
  return 0;
}

// Reads the manifest in pieces: after the first '<' must come an XML
// declaration; after any later '<' the encryption tag marks the package
// encrypted. A tag cut by the end of a piece is carried into the next.
DECRESULT CZipEngine::ScanManifest(const char* path, bool* encrypted) {
  *encrypted = false;
  std::unique_ptr<decABICompatibleClasses::IDecomposerFileHandle, ManifestCloser> in(dec_fopen(path, "rb"));
  if (!in) return DecErr(DECERR_TEMPFILE_OPEN);
  static const char kDeclaration[] = "?xml version=";
  constexpr size_t kPiece = 1024;
  char data[kPiece + kEncryptionTagLength + 1];
  size_t carried = 0;  // bytes of a cut '<' tag kept from the piece before
  uint64_t tags = 0;
  for (;;) {
    size_t n = dec_fread(data + carried, 1, kPiece, in.get());
    if (n == 0) {
      if (dec_ferror(in.get())) return DecErr(DECERR_TEMPFILE_READ);
      break;
    }
    size_t total = carried + n;
    carried = 0;
    for (size_t i = 0; i < total; ++i) {
      if (data[i] != '<') continue;
      size_t rest = total - i - 1;
      size_t need = tags == 0 ? sizeof kDeclaration - 1 : kEncryptionTagLength;
      const char* want = tags == 0 ? kDeclaration : kEncryptionTag;
      if (rest < need) {
        // A short tail is carried only when a full piece was read, so the
        // end of the file always ends the scan.
        if (n == kPiece && memcmp(data + i + 1, want, rest) == 0) {
          memmove(data, data + i, rest + 1);
          carried = rest + 1;
          break;
        }
        if (tags == 0) return 0;
        ++tags;
        continue;
      }
      if (tags == 0) {
        if (memcmp(data + i + 1, kDeclaration, need) != 0) return 0;
      } else if (memcmp(data + i + 1, kEncryptionTag, need) == 0) {
        *encrypted = true;
        return 0;
      }
      ++tags;
    }
  }
  return 0;
}

DECRESULT DecNewZipEngine(IDecEngineEx** out) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  *out = new (std::nothrow) CZipEngine();
  return *out ? 0 : DecErr(DECERR_OUT_OF_MEMORY);
}

DECRESULT DecDeleteZipEngine(IDecEngineEx* engine) {
  delete engine;
  return 0;
}
