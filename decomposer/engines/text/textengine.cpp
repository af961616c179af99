/*
 * Takes a text container apart into its parts and, when a host changes or drops a part, drives the
 * rebuilding of the text. Decompose opens the data file, settles the limits from the options and
 * lets a TextContainerReader identify the kind of text. A TextEngineCall then walks the parts:
 * each is announced to the sink, extracted to a temporary file, run through the decomposer as a
 * child, and the child's action is applied through the lexer that holds the part. The reader is
 * closed after the walk, failed or not, and only then are the action and the rebuilt file's name
 * final. Size limit, abort flag and ratio values sit in one settings object shared by every engine
 * instance.
 */
#include "decomposer/engines/text/textengine.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "decomposer/core/budget/walkbudget.h"
#include "decomposer/core/decattr.h"
#include "decomposer/core/decobj.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/core/decutil.h"
#include "decomposer/core/enginetable.h"
#include "decomposer/core/scratch.h"
#include "decomposer/engines/text/mime/mimeattr.h"
#include "decomposer/engines/text/textreader.h"
#include "decomposer/io/deccalls.h"

using namespace decomposer;

namespace {

constexpr uint32_t kTextOptLogWarnings = 1014;
constexpr uint32_t kTextOptEnhancedTextID = 1018;
// Compared with the container's protection kind after a part is extracted; a match makes
// ExtractChild ask the sink before the child is processed.
constexpr uint32_t kTextSecureKindPGP = 8;

// Codes without a case of their own become DECERR_GENERIC. ExtractChild turns that into
// DECERR_CHILD_EXTRACT for the sink, while PartLoop returns it unchanged when SkipPart fails,
// which ends the walk.
DECRESULT MapTextLexerResult(int32_t r) {
  switch (r) {
    case kLexOk:
      return 0;
    case kLexRatio:
      return DecErr(DECERR_CHILD_RATIO_LIMIT);
    case kLexEncrypted:
      return DecErr(DECERR_CHILD_DECRYPT);
    case kLexSizeLimit:
      return DecErr(DECERR_CHILD_SIZE_LIMIT);
    case kLexCancelled:
      return DecErr(DECERR_USER_CANCEL);
    case kLexNoMemory:
      return DecErr(DECERR_OUT_OF_MEMORY);
    default:
      return DecErr(DECERR_GENERIC);
  }
}

// The part loop uses one TextPartInfo again and again, so the pointers are cleared after the
// delete; freeing the same info twice does no harm. Every way out of the loop that holds a filled
// info has to pass here, or both names leak.
void FreeTextPartInfo(TextPartInfo* info) {
  delete[] info->name;
  delete[] info->name2;
  info->name = nullptr;
  info->name2 = nullptr;
}

// One Decompose call past identification: the part loop and the changes.
struct TextEngineCall {
  CTextEngine* engine;
  IDecomposerEx* decomposer;
  IDecContainerObjectEx* container;
  IDecEventSink* sink;
  TextContainerReader& reader;
  // The caller's action, not a copy: ApplyChange writes it and PartLoop reads it to stop once the
  // whole container is to be deleted.
  uint16_t* action;
  char* replacement;
  // Zero turns the ratio test in PartLoop off.
  uint32_t maxRatio;
  uint32_t ratioThreshold;
  // The header collections seen so far, in the container's order: the next
  // one to look at, and the last whose block begins before the current
  // part's body.
  uint32_t headerCursor = 0;
  IDecAttributeCollection* headerLast = nullptr;
  uint32_t headerLastOrigin = 0;
  // The body offset of the part last looked up; a smaller one tells HeaderCollectionOf that the
  // parts went backwards.
  uint32_t headerBody = 0;

  DECRESULT PartLoop();
  DECRESULT ExtractChild(TextPartInfo* info, const char* name, bool* done);
  DECRESULT ReportFailure(DECRESULT rc, const char* name, bool* done);
  DECRESULT ApplyChange(uint16_t childAction, const TextPartInfo* info, const char* extracted, const char* newFile,
                        bool* keep);
  DECRESULT StartRebuild();
  IDecAttributeCollection* HeaderCollectionOf(const TextPartInfo& info);
  void LinkHeaders(CDecObj* child, IDecAttributeCollection* headers);
};

// Returns the sink's own answer and passes its flag on through done. In PartLoop a set flag leads
// to NextPart, a clear one to a new SelectFirstPart. With a sink version other than 1 or 2 nobody
// is called and done stays as it was.
DECRESULT TextEngineCall::ReportFailure(DECRESULT rc, const char* name, bool* done) {
  uint8_t flag = 0;
  DECRESULT answer;
  if (engine->sinkVersion == 1) {
    answer = sink->OnChildError(container, rc, name, &flag);
  } else if (engine->sinkVersion == 2) {
    answer = sink->OnChildErrorEx(container, rc, name, 2, &flag);
  } else {
    return DecErr(DECERR_BAD_OPTION_1016);
  }
  *done = flag != 0;
  return answer;
}

// Two loops: the outer one asks the reader for a first part, the inner one follows with NextPart
// until that gives no more. Breaking out of the inner loop therefore means selecting anew, not
// ending. The walk ends on an error, on a container to be deleted, or when SelectFirstPart has
// nothing left.
DECRESULT TextEngineCall::PartLoop() {
  TextPartInfo info;
  DECRESULT rc;
  for (;;) {
    rc = reader.SelectFirstPart(&info);
    // Here DECERR_CHILD_ACCESS is the normal end of the walk, not a failure: it gives 0 unless the
    // nesting ceiling was met.
    if (rc == DecErr(DECERR_CHILD_ACCESS)) {
      // Parts a lexer could not take apart are never passed over in
      // silence: the host hears of them as of a member that failed.
      if (!reader.TakeNestingCeiling()) return 0;
      bool done = false;
      rc = ReportFailure(DecErr(DECERR_TREE_TOO_DEEP), "", &done);
      return rc < 0 ? rc : 0;
    }
    if (rc == DecErr(DECERR_OUT_OF_MEMORY)) return rc;
    // Any other result just asks again, so the loop relies on SelectFirstPart getting further with
    // each call until it reports one of the two codes above.
    if (rc != 0) continue;
    for (;;) {
      rc = sink->OnBeforeStep();
      if (rc < 0) {
        FreeTextPartInfo(&info);
        return rc;
      }
      std::string name = info.name ? info.name : "";
      if ((rc = container->SetName2(info.name2 ? info.name2 : "")) < 0) {
        FreeTextPartInfo(&info);
        return rc;
      }
      container->SetNameCharset(info.nameCharset);
      container->SetDate(info.year, info.month, info.day);
      container->SetTime(info.hour, info.minute, info.second, info.millisecond);
      container->SetAttributes(info.attributes, info.attributeType);
      // An unknown size goes out as all ones in both halves. A known one is split: 5000000000 is
      // passed as low 705032704 and high 1.
      uint64_t unpacked = info.uncompressedSize == kTextSizeUnknown ? UINT64_MAX : info.uncompressedSize;
      uint64_t packed = info.compressedSize == kTextSizeUnknown ? UINT64_MAX : info.compressedSize;
      container->SetUncompressedSize(uint32_t(unpacked), uint32_t(unpacked >> 32));
      container->SetCompressedSize(uint32_t(packed), uint32_t(packed >> 32));
      // Extraction is the default, so a sink that leaves the flag alone gets the part.
      uint8_t extract = 1;
      if (engine->sinkVersion == 1) {
        rc = sink->OnChildFound(container, info.partKind, name.c_str(), info.nameCharset, &extract);
      } else if (engine->sinkVersion == 2) {
        rc = sink->OnChildFoundEx(container, info.partKind, name.c_str(), 2, info.nameCharset, &extract);
      } else {
        rc = DecErr(DECERR_BAD_OPTION_1016);
      }
      if (rc < 0) {
        FreeTextPartInfo(&info);
        return rc;
      }
      bool reselect = false;
      if (!extract) {
        // A declined part is still skipped through its lexer, and reselect stays false, so the
        // walk goes on with NextPart.
        rc = MapTextLexerResult(reader.Current()->SkipPart());
        if (rc < 0) {
          FreeTextPartInfo(&info);
          return rc;
        }
      } else if (info.compressedSize != kTextSizeUnknown && info.uncompressedSize != kTextSizeUnknown &&
                 maxRatio != 0 && info.compressedSize != 0 && info.uncompressedSize >= ratioThreshold &&
                 info.uncompressedSize / info.compressedSize > maxRatio) {
        // Past the ratio: not handed out, passed over, and the walk goes
        // on with the next part as the host answers.
        bool goOn = false;
        // The quotient is a whole number and must exceed the limit. With limit 14 and threshold
        // 30000000, a part of 30000000 bytes packed in 2000000 gives 15 and is refused; packed in
        // 2050000 it gives 14 and passes. A part of 29999999 bytes is below the threshold and is
        // not tested.
        rc = ReportFailure(DecErr(DECERR_CHILD_RATIO_LIMIT), name.c_str(), &goOn);
        if (rc >= 0) rc = MapTextLexerResult(reader.Current()->SkipPart());
        if (rc < 0) {
          FreeTextPartInfo(&info);
          return rc;
        }
        reselect = !goOn;
      } else {
        bool done = false;
        rc = ExtractChild(&info, name.c_str(), &done);
        if (rc < 0) {
          FreeTextPartInfo(&info);
          return rc;
        }
        // A delete also leaves the inner loop, because the test that ends the walk stands after
        // it.
        reselect = !done || *action == kDecActionDelete;
      }
      FreeTextPartInfo(&info);
      if (reselect) break;
      // Fills the same info again, which is why the old names are freed first.
      rc = reader.NextPart(&info);
      if (rc == DecErr(DECERR_OUT_OF_MEMORY)) return rc;
      if (rc != 0) break;
    }
    if (*action == kDecActionDelete) return 0;
  }
}

// The collection of the part's own header block: the last block that
// begins before the part's body, provided it begins at or after the part's
// delimiter line (a part whose block was empty or not kept has none). The
// lexer attaches blocks in the order they stand in the container and hands
// out parts in that order too, so a cursor goes over the collections once;
// a part that lies before the previous one starts the search again.
IDecAttributeCollection* TextEngineCall::HeaderCollectionOf(const TextPartInfo& info) {
  // Without known header offsets the range test at the end has nothing to go by.
  if (!info.headerKnown) return nullptr;
  // Only a part further back restarts the search; one with the same body offset keeps the block
  // found before.
  if (info.bodyStart < headerBody) {
    headerCursor = 0;
    headerLast = nullptr;
  }
  headerBody = info.bodyStart;
  const uint32_t count = container->GetAttributeCollectionCount();
  for (; headerCursor < count; ++headerCursor) {
    IDecAttributeCollection* collection = container->GetAttributeCollection(headerCursor);
    if (!collection || collection->GetType() != 1) continue;
    auto* mime = dynamic_cast<CMIMEAttributeCollection*>(collection->Self());
    if (!mime) continue;
    uint32_t origin = 0;
    mime->GetBlockOrigin(&origin);
    // The cursor stays on this block, since it may belong to the next part.
    if (origin >= info.bodyStart) break;
    headerLast = collection;
    headerLastOrigin = origin;
  }
  // The last block may be an earlier part's. With blocks at 0 and 500, a part with headerFrom 480
  // and body at 700 gets the block at 500; a following part with headerFrom 900 and body at 910
  // gets none, as 500 lies before 900.
  return headerLast && headerLastOrigin >= info.headerFrom ? headerLast : nullptr;
}

// Names the container's header collection of this child in the child's
// own attributes, so that a host finds the part's headers.
void TextEngineCall::LinkHeaders(CDecObj* child, IDecAttributeCollection* headers) {
  IDecAttributeCollection* own = child->GetAttributeCollection(0);
  // Type 0 is what makes the cast to CGenericAttributeCollection further down valid, so this test
  // must stay ahead of it.
  if (!own || own->GetType() != 0 || !headers || headers->GetType() != 1) return;
  char identity[32];
  // The identity is the address of the collection object in decimal, so it means something only
  // while the container's collection exists. A 64-bit address has at most 20 digits and fits the
  // buffer.
  int n = snprintf(identity, sizeof identity, "%" PRIuPTR, reinterpret_cast<uintptr_t>(headers->Self()));
  if (n <= 0 || n > 31) return;
  auto* attribute = new (std::nothrow)
      CDecTextGeneric(DecFindAttributeKey("parentattributecollectionid"), identity, uint32_t(n), kDecAttrCopy);
  if (!attribute) return;
  try {
    // Once Add returns, the attribute is no longer this function's to delete; only when Add throws
    // is it freed here. Either failure just leaves the child without the link.
    static_cast<CGenericAttributeCollection*>(own)->Add(attribute);
  } catch (const char*) {
    delete attribute;
  }
}

// Extracts the current part, runs it as a child and applies what the host decided. A negative
// result ends the walk; a failure the sink accepts comes back as its answer, with done telling
// PartLoop how to go on. After a part went through ApplyChange without error, done is true.
DECRESULT TextEngineCall::ExtractChild(TextPartInfo* info, const char* name, bool* done) {
  *done = false;
  // Every nested container adds this frame to the scanning thread's stack
  // (a daemon thread has 512,000 bytes): names and the child live on the
  // heap.
  struct Names {
    char extension[kDecNameSize];
    char temp[kDecNameSize];
    char name2[kDecNameSize];
  };
  std::unique_ptr<Names> names(new (std::nothrow) Names());
  if (!names) return DecErr(DECERR_OUT_OF_MEMORY);
  char* extension = names->extension;
  char* temp = names->temp;
  CDecEngine::GetFileExtension(name, 2, extension);
  if (engine->CreateTempFile(extension, temp, decomposer) < 0) return DecErr(DECERR_TEMPFILE_CREATE);
  std::unique_ptr<CDecTempFileGuard> guard(new (std::nothrow) CDecTempFileGuard(temp));
  // Without a guard nothing else would remove the file just created, so it is removed by hand.
  if (!guard) {
    dec_remove(temp);
    return DecErr(DECERR_OUT_OF_MEMORY);
  }

  DECRESULT rc = MapTextLexerResult(reader.Current()->ExtractPart(temp, reader.input));
  // Gives the sink a code that names extraction as the step that failed.
  if (rc == DecErr(DECERR_GENERIC)) rc = DecErr(DECERR_CHILD_EXTRACT);
  if (rc == 0) reader.partExtracted = true;
  if (rc < 0) {
    // The partial file goes before the sink is called.
    guard->Remove();
    if (rc == DecErr(DECERR_CHILD_DECRYPT)) {
      char password[257] = {};
      uint32_t a = 0, c = 0;
      uint8_t given = 0;
      sink->OnPasswordNeeded(container, password, 256, &a, &given, &c);
    }
    // The part was left in the middle, so the lexer is told to skip it. The skip's own result is
    // dropped unless memory ran out, because the size limit is what the sink is to hear of.
    if (rc == DecErr(DECERR_CHILD_SIZE_LIMIT)) {
      DECRESULT skip = MapTextLexerResult(reader.Current()->SkipPart());
      if (skip == DecErr(DECERR_OUT_OF_MEMORY)) return skip;
    }
    if (rc == DecErr(DECERR_OUT_OF_MEMORY)) return rc;
    return ReportFailure(rc, name, done);
  }
  uint32_t secureKind = 0;
  container->GetProtectionKind(&secureKind);
  if (secureKind == kTextSecureKindPGP) {
    char password[257] = {};
    uint32_t a = 0, c = 0;
    uint8_t given = 0;
    sink->OnPasswordNeeded(container, password, 256, &a, &given, &c);
    // Only an answer of exactly 1 lets the child through; otherwise the extracted file is removed
    // and the part is reported as one that could not be decrypted.
    if (given != 1) {
      guard->Remove();
      return ReportFailure(DecErr(DECERR_CHILD_DECRYPT), name, done);
    }
  }

  // One permission serves for all four rights of the child: what may be done to a part depends on
  // whether its container can be replaced.
  uint8_t permission = 0;
  container->GetCanReplace(&permission);
  std::unique_ptr<char[]> newFile(new char[kDecNameSize]);
  // An empty name means the host gave no replacement file; the cleanup after a failed child relies
  // on it.
  newFile[0] = 0;
  uint16_t childAction = kDecActionNone;
  {
    // The inner block ends the child's life before ApplyChange hands the same temporary file to
    // the lexer.
    std::unique_ptr<CDecObj> heapChild(new (std::nothrow) CDecObj(container));
    if (!heapChild) return DecErr(DECERR_OUT_OF_MEMORY);
    CDecObj& child = *heapChild;
    if ((rc = child.SetName(name)) < 0) return rc;
    char* name2 = names->name2;
    uint32_t size = kDecNameSize;
    uint32_t charset = 0;
    container->GetName2(name2, &size, &charset);
    if ((rc = child.SetName2(name2)) < 0) return rc;
    child.SetNameType(2);
    if ((rc = child.SetDataFile(temp)) < 0) return rc;
    child.SetCanDelete(permission);
    child.SetCanModify(permission);
    child.SetCanReplace(permission);
    child.SetCanRename(permission);
    // Has to come before ProcessChild, or the host would not find the link while it handles the
    // child.
    LinkHeaders(&child, HeaderCollectionOf(*info));
    child.SetNameCharset(reader.nameCharset);
    child.SetItemType(reader.itemType);
    rc = decomposer->ProcessChild(&child, sink, &childAction, newFile.get());
    // Read here because the child is gone after this block.
    if (rc >= 0) child.GetContainerType(&reader.lastChildContainerType);
  }
  if (rc < 0) {
    // ApplyChange, which would otherwise take charge of the replacement file, is not reached on
    // this path.
    if (childAction == kDecActionReplaced && newFile[0]) dec_remove(newFile.get());
    return rc;
  }
  bool keep = false;
  rc = ApplyChange(childAction, info, temp, newFile.get(), &keep);
  // A rename or content type the host gave for this part is not carried to
  // the next one.
  container->SetRenameName(nullptr, 0);
  container->SetMIMEContentType(nullptr, 0);
  if (rc >= 0) *done = true;
  // The lexer asked to keep the extracted file for the rebuilding, so the guard must not remove it
  // on return.
  if (keep) guard->Release();
  return rc;
}

DECRESULT TextEngineCall::StartRebuild() {
  // Runs before each change, not just the first: the action passed is kDecActionNone for the first
  // changed part and kDecActionReplaced for later ones.
  return reader.BeginRebuild(engine, decomposer, container, *action, replacement);
}

// Turns the child's action into one for the container. A changed, replaced or deleted part in a
// replaceable container makes the container itself kDecActionReplaced; a deleted part in one that
// cannot be replaced makes it kDecActionDelete if deletion is allowed there or further up, and is
// an error otherwise.
DECRESULT TextEngineCall::ApplyChange(uint16_t childAction, const TextPartInfo* info, const char* extracted,
                            const char* newFile, bool* keep) {
  uint8_t canReplace = 0, canDelete = 0, ancestor = 0;
  uint32_t depth = 0;
  container->GetCanReplace(&canReplace);
  container->GetCanDelete(&canDelete);
  container->GetDeleteScope(&ancestor, &depth);
  // Holds plain pointers to the names and files, which need to last only for the lexer call made
  // here.
  TextPartChange change;
  change.partKind = info->partKind;
  change.year = info->year;
  change.month = info->month;
  change.day = info->day;
  change.hour = info->hour;
  change.minute = info->minute;
  change.second = info->second;
  change.millisecond = info->millisecond;
  change.attributes = info->attributes;
  char* rename = nullptr;
  char* contentType = nullptr;
  switch (childAction) {
    case kDecActionNone:
      // Returns before StartRebuild, so a container whose parts all stay as they are is never
      // rebuilt.
      return 0;
    case kDecActionChanged:
    case kDecActionReplaced: {
      const bool replaced = childAction == kDecActionReplaced;
      // Set up ahead of the permission test, so that a replacement file is covered even when the
      // replacement is refused. For a changed part there is no such file and the guard gets null.
      CDecTempFileGuard newGuard(replaced ? newFile : nullptr);
      if (!canReplace) return DecErr(replaced ? DECERR_INVALID_REPLACE : DECERR_INVALID_CHANGE);
      DECRESULT rc = StartRebuild();
      if (rc < 0) return rc;
      container->GetRenameNamePointer(&rename);
      container->GetMIMEContentTypePointer(&contentType);
      // A name given by the host wins over the part's own; newName tells the lexer which of the
      // two it has.
      if (rename && rename[0]) {
        change.newName = 1;
        change.name = rename;
      } else {
        change.name = info->name ? info->name : "";
      }
      change.contentType = contentType ? contentType : "";
      change.dataFile = replaced ? newFile : extracted;
      uint8_t keepFlag = 0, taken = 0;
      // Exactly one of the two flags is passed. For a changed part the lexer may ask to keep the
      // extracted file, for a replaced one it may take over the host's file.
      int32_t r = reader.Current()->ReplacePart(&change, replaced ? nullptr : &keepFlag, replaced ? &taken : nullptr);
      if (r != kLexOk) return r == kLexNoMemory ? DecErr(DECERR_OUT_OF_MEMORY) : DecErr(DECERR_CONTAINER_UPDATE);
      // The lexer owns the file now; removing it here would pull it away from the rebuilding.
      if (taken) newGuard.Release();
      *keep = keepFlag != 0;
      *action = kDecActionReplaced;
      return 0;
    }
    case kDecActionDelete:
      if (canReplace) {
        DECRESULT rc = StartRebuild();
        if (rc < 0) return rc;
        if (reader.Current()->DeletePart(&change) != kLexOk) return DecErr(DECERR_CONTAINER_UPDATE);
        *action = kDecActionReplaced;
        return 0;
      }
      if (canDelete || ancestor) {
        *action = kDecActionDelete;
        return 0;
      }
      return DecErr(DECERR_CONTAINER_UPDATE);
    default:
      return DecErr(DECERR_GENERIC);
  }
}

// The data file's path, asked of every member (see DecScratch).
struct TextDataPath {
  char text[kDecNameSize];
};

}  // namespace

TextEngineSettings& TextSettings() {
  // One instance for the process, built on first use; C++ makes that first initialization thread
  // safe.
  static TextEngineSettings settings;
  return settings;
}

TextLimits CurrentTextLimits() {
  TextLimits limits;
  // The size is a copy of the moment, while the abort flag is passed by address, so an abort set
  // later is still seen by a lexer at work.
  limits.maxSize = TextSettings().maxExtractSize.load();
  limits.abort = &TextSettings().abortFlag;
  return limits;
}

DECRESULT CTextEngine::AbortProcess(uint8_t flag) {
  // Not bound to this engine: the flag reaches everything that watches the shared settings, and a
  // call with 0 clears it.
  TextSettings().abortFlag.store(flag);
  return 0;
}

DECRESULT CTextEngine::SetMaxExtractSize(int64_t size) {
  // Zero, negative and too large sizes all fall back to the largest allowed, so there is no way to
  // set "no extraction" here.
  TextSettings().maxExtractSize.store(size >= 1 && size <= int64_t(kDecMaxExtractSize32) ? uint32_t(size)
                                                                                         : kDecMaxExtractSize32);
  return 0;
}

// The list needs room for five kinds. The count tells how many were written, so it is 0 when no
// list is given.
DECRESULT CTextEngine::GetTypes(uint32_t* list, uint32_t* count) {
  if (!count) return DecErr(DECERR_INVALID_PARAMS);
  *count = 0;
  if (list) {
    const uint32_t types[] = {kTextKindMIME, kTextKindUUE, kTextKindBinHex, kTextKindMBOX, kTextKindPlain};
    for (uint32_t type : types) list[(*count)++] = type;
  }
  return 0;
}

// Sets handled when the text was recognized, even if a later step fails, and resume when it was
// not. The action is kDecActionReplaced with the rebuilt file in name, kDecActionDelete, or none.
DECRESULT CTextEngine::Decompose(IDecomposerEx* decomposer, IDecContainerObjectEx* object, IDecEventSink* sink,
                                 uint16_t* action, char* name, uint8_t* handled, uint8_t* resume) {
  if (!decomposer || !object || !sink || !action || !name || !handled || !resume) {
    return DecErr(DECERR_INVALID_PARAMS);
  }
  *handled = 0;
  *resume = 0;
  *action = kDecActionNone;
  name[0] = 0;
  DecScratch<TextDataPath> path;
  if (!path) return DecErr(DECERR_OUT_OF_MEMORY);
  uint32_t size = kDecNameSize;
  path->text[0] = 0;
  object->GetDataFile(path->text, &size);
  std::unique_ptr<TextContainerReader> reader(new (std::nothrow) TextContainerReader());
  if (!reader) return DecErr(DECERR_OUT_OF_MEMORY);

  DECRESULT rc = 0;
  const uint8_t* head = nullptr;
  uint32_t headLength = 0;
  int64_t fileSize = 0;
  reader->input = object->OpenDataFile(path->text, "rb", &head, &headLength, &fileSize);
  reader->inputAtStart = reader->input != nullptr;
  // Must come before the option lookups below, which read this cache.
  options.Refresh(decomposer);
  uint32_t value = 0;
  // Without the option the sink is called by the version 1 methods. A value other than 1 or 2
  // surfaces only at the first call that depends on it, as DECERR_BAD_OPTION_1016.
  sinkVersion = !options.Get(kOptEventSinkVersion, &value) ? 1 : int32_t(value);
  // DecRatioTestOn, its option taken from the cache.
  if (options.On(kOptEnableCompressionCheck) && !DecWalkBounded()) {
    // A configured 0 also becomes 14, since 0 is kept to mean that the test is off.
    if (!options.Get(kOptMaxCompressionRatio, &maxRatio) || maxRatio == 0) maxRatio = 14;
    if (!options.Get(kOptCompressionThreshold, &ratioThreshold)) ratioThreshold = 30000000;
    DecStoreIfChanged(TextSettings().ratioThreshold, ratioThreshold);
  } else {
    maxRatio = 0;
  }
  DecStoreIfChanged(TextSettings().maxRatio, maxRatio);
  // Copies for this call: a later Decompose on the same engine may write the members while the
  // parts are still being walked.
  const uint32_t callRatio = maxRatio;
  const uint32_t callThreshold = ratioThreshold;

  if (!reader->input) {
    rc = DecErr(DECERR_CONTAINER_OPEN);
  } else {
    if (options.Get(kTextOptEnhancedTextID, &value)) reader->textFlags = value;
    if (options.Get(kTextOptLogWarnings, &value)) DecStoreIfChanged(TextSettings().logWarnings, value != 0);
    bool typed = true;
    // With bit 0x2 clear, a content type already set on the object that is none of the five text
    // kinds keeps the reader from being opened at all; with the bit set, the property is not
    // looked at.
    if (!(reader->textFlags & 0x2)) {
      uint32_t type = 0;
      if (object->GetProperty(DECPROP_CONTENT_TYPE, &type) >= 0 && type != 0 && type != kTextKindMIME &&
          type != kTextKindUUE && type != kTextKindBinHex && type != kTextKindMBOX && type != kTextKindPlain) {
        typed = false;
      }
    }
    if (typed) {
      rc = reader->Open(decomposer, this, object, sink);
      // Open's 1 is no error; from here on only 0 counts as success.
      if (rc == 1) rc = 0;
      // These three keep their own code because the container is not to blame; any other failure
      // is reported as a container that would not open.
      if (rc != 0 && rc != DecErr(DECERR_TEMPFILE_WRITE) && rc != DecErr(DECERR_OUT_OF_MEMORY) &&
          rc != DecErr(DECERR_USER_CANCEL)) {
        rc = DecErr(DECERR_CONTAINER_OPEN);
      }
    }
    if (rc >= 0) {
      if (reader->foundKind != 0) {
        *handled = 1;
        object->SetContainerType(reader->foundKind);
        void* interface = nullptr;
        // Without a found lexer the engine interface stays null.
        if (ILexer* lexer = reader->Found()) lexer->GetEngineInterface(&interface);
        object->SetEngineInterface(reinterpret_cast<uintptr_t>(interface));
        object->SetAttributeStateInitialized();
        uint8_t proceed = 1;
        rc = sink->OnContainerBegin(object, &proceed);
        // A sink that refuses the container gets neither parts nor OnContainerEnd, yet the
        // container still counts as handled.
        if (rc >= 0 && proceed) {
          TextEngineCall call{this, decomposer, object, sink, *reader, action, name, callRatio, callThreshold};
          rc = call.PartLoop();
          // Sent only after a walk that ended without error.
          if (rc >= 0) rc = sink->OnContainerEnd(object, 0);
        }
      } else {
        object->SetMalformed(0, 0);
        *resume = 1;
        rc = 0;
      }
    }
  }
  // Runs after failures too, and before the cleanup below, since it is given the action and name
  // that the cleanup examines.
  DECRESULT closed = reader->Close(action, name);
  if (closed < 0 && closed != DecErr(DECERR_OUT_OF_MEMORY)) closed = DecErr(DECERR_CONTAINER_CLOSE);
  // A failed call, or one that ends in deleting the whole message, leaves
  // no rebuilt file behind.
  if ((rc < 0 || closed < 0) && *action == kDecActionReplaced) {
    if (name[0]) dec_remove(name);
    *action = kDecActionNone;
  }
  if (*action != kDecActionReplaced && *action != kDecActionDelete) name[0] = 0;
  reader.reset();
  // The walk's own error comes first; a failed close is returned only when nothing failed before
  // it.
  if (rc < 0 || closed >= 0) return rc;
  return closed;
}

// The caller owns the engine and gives it back through DecDeleteTextEngine.
DECRESULT DecNewTextEngine(IDecEngineEx** out) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  *out = new (std::nothrow) CTextEngine();
  return *out ? 0 : DecErr(DECERR_OUT_OF_MEMORY);
}

DECRESULT DecDeleteTextEngine(IDecEngineEx* engine) {
  // Deleting null does nothing, so an engine that was never made may be passed. The delete goes
  // through the interface and depends on its destructor being virtual.
  delete engine;
  return 0;
}
