// The stream walk of the OLE2 engine and the steps of one child: the
// report to the host, the child object, the failures it is told about.
#include "decomposer/engines/ole2/ssworker.h"

#include <cstring>
#include <new>

#include "decomposer/core/decobj.h"
#include "decomposer/core/decomposer.h"
#include "decomposer/core/idecobject.h"
#include "decomposer/engines/ole2/ssengine.h"
#include "decomposer/io/deccalls.h"

using namespace decomposer;
using namespace KorCfb;

namespace {
constexpr uint32_t kCharset = 150;
constexpr uint32_t kOptionOle10NativeOnly = 1003;
constexpr uint32_t kOptionOle10NativeName = 1025;
constexpr uint32_t kOptionOleInsideOle = 1038;
constexpr uint32_t kModifiable = 0x1111;
// The same number as the spreadsheet kind in the rebuild of the container.
constexpr uint32_t kSpreadsheetPackage = 10;
}  // namespace

// The pointers are borrowed and must outlive the worker. action and replacementName are the
// caller's results, filled in while children are handled and the container is rebuilt.
CSSWorker::CSSWorker(CDecEngine* engine, DecEngineGlobals& globals, int32_t sinkVersion, IDecomposerEx* decomposer,
                     IDecContainerObjectEx* container, IDecEventSink* sink, uint16_t* action,
                     char* replacementName)
    : engine_(engine),
      globals_(globals),
      sinkVersion_(sinkVersion),
      decomposer_(decomposer),
      container_(container),
      sink_(sink),
      action_(action),
      replacementName_(replacementName) {
  uint32_t value = 0;
  // An option that cannot be read counts as switched off.
  extractOle10NativeOnly_ = decomposer->GetOption(kOptionOle10NativeOnly, &value) >= 0 && value != 0;
  value = 0;
  useOle10NativeChildName_ = decomposer->GetOption(kOptionOle10NativeName, &value) >= 0 && value != 0;
}

CSSWorker::~CSSWorker() = default;

// Remembers the storage for the rebuild, then runs the pass over embedded objects if the option
// asks for it, and after that the walk over single streams. If the first pass fails, the second
// does not run.
bool CSSWorker::Walk(CSSStorage* storage) {
  storage_ = storage;
  if (DecReadOption(decomposer_, kOptionOleInsideOle, 0) == 1 && !EmbeddedPass(storage)) return false;
  return ExtractStreams(storage);
}

// Takes one stream after another, lets Dispatch extract a child from it and passes the child to
// SubmitChild. One stream can give several children, as long as its handler asks for a repeat.
bool CSSWorker::ExtractStreams(CSSStorage* storage) {
  SSStreamContext c;
  std::unique_ptr<CSSStream> stream;
  if (CSSStream::Create(storage, &stream, CSSStream::kWithRunMap) != 0) {
    result_ = DecErr(DECERR_OUT_OF_MEMORY);
    return false;
  }
  // Kept across the calls, so the walk goes on from where it stopped.
  uint32_t position = 0;
  bool anyStream = false;
  int endCode = 0;
  while (true) {
    int rc = storage->EnumerateEntries(
        [&c](const CSSDirectoryEntry& e, uint32_t index) {
          c.index = index;
          std::memcpy(c.raw, e.raw, kEntrySize);
          if (e.mark == 4) return 0;
          uint8_t type = EntryTypeOf(e.raw);
          if (type == kTypeStream) return 1;
          if (type == kTypeEmpty && EntryLeft(e.raw) == 0 && EntryRight(e.raw) == 0) return 3;
          return 0;
        },
        &position, stream.get());
    if (rc != 0) {
      endCode = rc;
      break;
    }
    anyStream = true;
    bool again = true;
    bool quit = false;
    while (again) {
      // These flags are cleared for each round, but c.repeat is not: a handler that set it has to
      // clear it again, or the same stream is dispatched without end.
      c.haveTempFile = c.limitHit = c.cancelled = c.reported = c.skipped = false;
      c.tempPath.clear();
      bool quiet = false;
      bool ok = Dispatch(stream.get(), &c, &quiet);
      if (ok) {
        // SubmitChild takes the file from this member and not from the context.
        childTempPath_ = c.tempPath;
        if (!SubmitChild()) {
          quit = true;
          break;
        }
      } else {
        if (c.haveTempFile && !c.tempPath.empty()) dec_remove(c.tempPath.c_str());
        if (!quiet) {
          // A cancel, or a failure that was neither reported nor marked as skipped, ends the walk.
          // For a reported child the host is told and decides whether to go on; a limit hit gets
          // no report here.
          if (c.cancelled || (!c.reported && !c.skipped)) {
            quit = true;
            break;
          }
          if (c.reported && !c.limitHit) ReportChildError();
          if (stop_) {
            quit = true;
            break;
          }
        }
      }
      again = c.repeat;
    }
    if (quit) break;
  }
  // Cancel, lack of memory and a second root make the walk itself fail. Other errors stay in
  // result_ while the walk still counts as done if it met a stream.
  if (result_ == static_cast<DECRESULT>(DECERR_USER_CANCEL) || result_ == static_cast<DECRESULT>(DECERR_OUT_OF_MEMORY) ||
      endCode == kDirSecondRoot)
    return false;
  if (anyStream) return true;
  // Without a stream, the storage is accepted only if entry 0 is a root whose name starts with "R"
  // (0x52), in either byte order.
  const CSSDirectoryEntry* root = storage->Entry(0);
  return root && EntryTypeOf(root->raw) == kTypeRoot && (LoadU16(root->raw) == 0x0052 || LoadU16(root->raw) == 0x5200);
}

// Chooses the handler by the stream's full name and runs it; a name not in the table goes to the
// default handler.
bool CSSWorker::Dispatch(CSSStream* stream, SSStreamContext* c, bool* quiet) {
  // Allocated on the first stream and kept for the later ones.
  if (!buffer_) {
    buffer_.reset(new (std::nothrow) uint8_t[8192]);
    if (!buffer_) {
      result_ = DecErr(DECERR_OUT_OF_MEMORY);
      return false;
    }
  }
  struct Row {
    const char16_t* name;
    uint32_t bytes;
    Handler handler;
  };
  static const Row kRows[] = {
      {u"\x0001Ole10Native", 26, &CSSWorker::HandleOle10NativeStream},
      {u"PowerPoint Document", 40, &CSSWorker::HandlePowerPointStream},
      {u"Data", 10, &CSSWorker::HandleDataStream},
      {u"Package", 16, &CSSWorker::HandlePackageStream},
  };
  Handler handler = &CSSWorker::HandleDefaultStream;
  for (const Row& row : kRows) {
    bool equal = true;
    // The byte counts include the closing zero, so it is compared too: "Data" is 5 units, and
    // "Database" fails at the fifth.
    for (uint32_t i = 0; i < row.bytes / 2 && equal; ++i) equal = LoadU16(c->raw + 2 * i) == row.name[i];
    if (equal) handler = row.handler;
  }
  return (this->*handler)(stream, c, quiet);
}

// Announces a child to the host and, if the host wants it, creates the temporary file the handler
// then fills. On false no file exists; quiet tells the caller to pass over the stream without an
// error report.
bool CSSWorker::ReportChild(const char* name, const char* override, uint64_t compressed, uint64_t uncompressed,
                            std::string* tempPath, bool* quiet) {
  if (!name || !tempPath) {
    result_ = DecErr(DECERR_INVALID_PARAMS);
    return false;
  }
  DECRESULT busy = sink_->OnBeforeStep();
  if (busy < 0) {
    result_ = busy;
    stop_ = true;
    return false;
  }
  if (result_ < 0 || stop_) return false;
  bool showOverride = override && (extractOle10NativeOnly_ || useOle10NativeChildName_);
  if (std::strlen(name) > 4094) {
    result_ = DecErr(DECERR_INVALID_PARAMS);
    return false;
  }
  childName_ = name;
  childTempPath_.clear();
  // The size is passed in two halves: 0x100000005 becomes 5 and 1.
  container_->SetUncompressedSize(static_cast<uint32_t>(uncompressed), static_cast<uint32_t>(uncompressed >> 32));
  container_->SetCompressedSize(static_cast<uint32_t>(compressed), 0);
  uint8_t extract = 1;
  DECRESULT rc = DecSinkChildFound(sink_, sinkVersion_, container_, showOverride ? override : childName_.c_str(),
                                   kCharset, &extract);
  if (rc < 0) {
    result_ = rc;
    *quiet = !extract;
    return false;
  }
  if (!extract) {
    result_ = rc;
    *quiet = true;
    return false;
  }
  // Filled as a string only: the rest of the buffer is never read.
  char extension[kDecNameSize];
  std::memcpy(extension, ".D2S", 5);
  // From here on the child carries the override as its name, even if the host was shown the other
  // one, and its extension replaces ".D2S".
  if (override) {
    childName_.assign(override, strnlen(override, 4094));
    CDecEngine::GetFileExtension(childName_.c_str(), 2, extension);
  }
  char path[kDecNameSize];
  if (engine_->CreateTempFile(extension, path, decomposer_) < 0) {
    result_ = DecErr(DECERR_TEMPFILE_CREATE);
    return false;
  }
  childTempPath_ = path;
  *tempPath = path;
  return true;
}

// Tells the host about a child that failed and lets it decide whether the walk goes on. A cancel
// is not reported, it just stops the walk.
void CSSWorker::ReportChildError() {
  DECRESULT e = result_;
  // A handler may fail without setting a code; the host then gets the general extraction error.
  if (e == 0) e = DecErr(DECERR_CHILD_EXTRACT);
  if (e == static_cast<DECRESULT>(DECERR_USER_CANCEL)) {
    stop_ = true;
    return;
  }
  if (e == static_cast<DECRESULT>(DECERR_CHILD_DECRYPT)) {
    char key[257] = {};
    uint32_t a = 0, b = 0;
    uint8_t given = 0;
    sink_->OnPasswordNeeded(container_, key, 256, &a, &given, &b);
  }
  uint8_t cont = 0;
  result_ = DecSinkChildBad(sink_, sinkVersion_, container_, e, childName_.c_str(), &cont);
  // Going on needs both a successful call and the host's consent; cont starts at 0, so no answer
  // means stop.
  stop_ = result_ < 0 || !cont;
}

void CSSWorker::ReportLimit(bool cancelled) {
  DECRESULT e = cancelled ? DecErr(DECERR_USER_CANCEL) : DecErr(DECERR_CHILD_SIZE_LIMIT);
  uint8_t cont = 0;
  // For other sink versions the host is not asked, and the walk stops with the error set below.
  if (sinkVersion_ == 1 || sinkVersion_ == 2) {
    result_ = sink_->OnChildError(container_, e, childName_.c_str(), &cont);
  } else {
    result_ = DecErr(0x8004020c);
  }
  stop_ = result_ < 0 || !cont;
}

// Runs one extracted child through the decomposer and applies the outcome to the container. False
// ends the walk, after an error or once the container is to be deleted. The order matters: the
// child object is gone before its outcome is applied, and its file is removed only after that.
bool CSSWorker::SubmitChild() {
  // The child is named after the last non-empty part of its name.
  std::string name = childName_;
  size_t end = name.find_last_not_of('\\');
  if (end != std::string::npos) {
    size_t begin = name.find_last_of('\\', end);
    // For "docs\a.doc\" end is 9 and the backslash before the part is at 4, so five characters
    // from 5 on give "a.doc". A name of nothing but backslashes is kept whole.
    name = name.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1) + 1);
  }
  DECRESULT rc = 0;
  uint16_t outcome = 0;
  char replacement[kDecNameSize] = {};
  bool childCanDelete = false;
  {
    CDecObj child(container_);
    rc = child.SetName(name.c_str());
    if (rc >= 0) {
      child.SetNameType(2);
      rc = child.SetDataFile(childTempPath_.c_str());
    }
    if (rc >= 0) {
      // Only a child that stands for an embedded object (or its package)
      // may be changed, and only when the container may be rebuilt.
      uint8_t canReplace = 0, canDelete = 0;
      container_->GetCanReplace(&canReplace);
      container_->GetCanDelete(&canDelete);
      const bool modifiable = canReplace && oleInOle_ && embeddedInfo_ && embeddedInfo_->marker == kModifiable;
      child.SetCanDelete(modifiable && canDelete);
      child.SetCanModify(modifiable);
      child.SetCanReplace(modifiable);
      child.SetCanRename(modifiable);
      if (modifiable && embeddedInfo_->documentKind == kSpreadsheetPackage)
        child.SetProperty(DECPROP_NO_DELETE_MEMBERS, 1);  // read by the ZIP engine
      child.SetNameCharset(kCharset);
      rc = decomposer_->ProcessChild(&child, sink_, &outcome, replacement);
      uint8_t v = 0;
      // Read back after the processing, so ApplyChildOutcome sees the child's state as it was left
      // and not as it was set above.
      child.GetCanDelete(&v);
      childCanDelete = v != 0;
    }
  }
  if (rc >= 0) {
    rc = ApplyChildOutcome(outcome, childCanDelete, replacement);
  } else {
    // ApplyChildOutcome would have released this; without that call it has to happen here, or the
    // next child would inherit it.
    embeddedInfo_.reset();
  }
  // Covers the returns of ApplyChildOutcome that come before its own removal, such as a refused
  // replacement.
  if (outcome == kDecActionReplaced && replacement[0]) dec_remove(replacement);
  // Must follow ApplyChildOutcome, which reads this file when the child was changed in place.
  dec_remove(childTempPath_.c_str());
  result_ = rc;
  if (rc < 0 || *action_ == kDecActionDelete) {
    stop_ = true;
    return false;
  }
  return true;
}
