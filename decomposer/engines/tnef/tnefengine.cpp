/*
 * Opens a TNEF stream, offers its attachments as children and applies the host's changes in a
 * single rewrite. TestSignature parses the input into a CTNEFFile and leaves it in the context;
 * Walk moves that object's cursor, extracts each attachment and queues changes; CloseContainer has
 * the queue carried out by Rebuild. The rewrite parses the input a second time and finds each
 * changed attachment by its firstAt and lastAt, not through the list used for the walk. An output
 * path must be set before closing with queued changes, and Walk does that at the first change.
 */
#include "decomposer/engines/tnef/tnefengine.h"

#include <sys/stat.h>

#include <new>

#include "decomposer/core/enginetable.h"
#include "decomposer/io/decstream.h"

using namespace decomposer;

namespace {

DecEngineTraits TnefTraits() {
  DecEngineTraits t;
  t.id = 22;
  t.compressionOptions = false;
  return t;
}

}  // namespace

// One instance is shared by all engines of this kind, built on first use.
DecEngineGlobals& TNEFGlobals() {
  static DecEngineGlobals globals;
  return globals;
}

// Descriptors live in `changes_` until the CTNEFFile is destroyed, so Rebuild can still read the
// replacement file. A deletion has an empty path and removes nothing.
CTNEFChangeDescriptor::~CTNEFChangeDescriptor() {
  if (!path.empty()) dec_remove(path.c_str());
}

CTNEFFile::~CTNEFFile() = default;

// The size limit is a snapshot taken per call, while the abort flag goes by pointer, so a cancel
// raised during a copy is visible to it.
tnef::CopyLimits CTNEFFile::Limits() const {
  tnef::CopyLimits limits;
  limits.sizeLimit = globals_.sizeLimit.load();
  limits.abort = &globals_.abort;
  return limits;
}

// Parses all attachments up front, since a stream counts as TNEF only once they have been read. A
// failed seek or header answers 1, the same as a foreign format.
DECRESULT CTNEFFile::Open() {
  if (!input_) return DecErr(DECERR_CONTAINER_OPEN);
  tnef::TNEFStream stream;
  stream.object.threshold = 0;
  stream.object.sizeLimit = globals_.sizeLimit.load();
  if (dec_fseek64(input_, 0, SEEK_SET) != 0) return 1;
  if (stream.ReadHeader(input_) != 0) return 1;
  attachments_.clear();
  damaged_ = false;
  try {
    const int read = stream.object.ReadAttachments(input_, &attachments_);
    if (read != 0) {
      // Bytes that are no attribute behind attachments read well (a byte
      // appended to the file will do) do not hide those attachments:
      // `tnef` extracts them too. A stream damaged before any attachment
      // is still not TNEF.
      if ((read != tnef::kMalformed && read != tnef::kCrLfLevel) || attachments_.empty()) {
        attachments_.clear();
        return 1;
      }
      // The attachments read before the damage stay listed; the flag makes Walk refuse changes and
      // report the file as malformed at the end.
      damaged_ = true;
    }
  } catch (const std::bad_alloc&) {
    attachments_.clear();
    return DecErr(DECERR_OUT_OF_MEMORY);
  }
  return 0;
}

// Places the cursor. The length, extraction and change methods index `attachments_` without a
// check, so they may be called only after this or NextAttachment returned 0.
DECRESULT CTNEFFile::FirstAttachment() {
  current_ = 0;
  if (attachments_.empty()) return 1;
  title_ = attachments_[0]->title;
  return 0;
}

DECRESULT CTNEFFile::NextAttachment() {
  // With two attachments and the cursor at 0, 1 < 2 moves on; at 1, 2 >= 2 answers 1 and the
  // cursor stays on the last one.
  if (current_ + 1 >= attachments_.size()) return 1;
  ++current_;
  title_ = attachments_[current_]->title;
  return 0;
}

// Size limit and cancel keep their own codes so the caller can tell them from a failed write; any
// other failure becomes DECERR_CHILD_EXTRACT.
DECRESULT CTNEFFile::ExtractAttachment(const char* path) {
  if (!path) return DecErr(DECERR_CHILD_EXTRACT);
  switch (Current()->WriteData(path, input_, Limits())) {
    case 0:
      return 0;
    case tnef::kSizeLimit:
      return DecErr(DECERR_CHILD_SIZE_LIMIT);
    case tnef::kAborted:
      return DecErr(DECERR_USER_CANCEL);
    default:
      return DecErr(DECERR_CHILD_EXTRACT);
  }
}

DECRESULT CTNEFFile::SetOutputPath(const char* path) {
  outputPath_ = path ? path : "";
  return 0;
}

// Takes over the file at `path`: the descriptor deletes it later, so the caller must give up its
// own claim once this succeeds.
DECRESULT CTNEFFile::AddReplace(const char* path, const char* newName) {
  if (!path) return DecErr(DECERR_INVALID_REPLACE);
  auto change = std::make_unique<CTNEFChangeDescriptor>();
  change->kind = 1;
  change->title = title_;
  change->path = path;
  if (newName) change->newName = newName;
  change->index = Current()->index;
  change->firstAt = Current()->firstAt;
  change->lastAt = Current()->lastAt;
  changes_.insert(changes_.begin(), std::move(change));
  dirty_ = true;
  return 0;
}

DECRESULT CTNEFFile::AddDelete() {
  dirty_ = true;
  auto change = std::make_unique<CTNEFChangeDescriptor>();
  change->kind = 2;
  change->title = title_;
  change->index = Current()->index;
  change->firstAt = Current()->firstAt;
  change->lastAt = Current()->lastAt;
  changes_.insert(changes_.begin(), std::move(change));
  return 0;
}

// Writes only when a change was queued. The flag is cleared even after a failure, so a second
// Close does not try again.
DECRESULT CTNEFFile::Close() {
  DECRESULT rc = 0;
  if (dirty_) {
    try {
      rc = Rebuild();
    } catch (const std::bad_alloc&) {
      rc = DecErr(DECERR_OUT_OF_MEMORY);
    }
    dirty_ = false;
  }
  outputPath_.clear();
  title_.clear();
  return rc;
}

DECRESULT CTNEFFile::Rebuild() {
  if (dec_fseek64(input_, 0, SEEK_SET) != 0) return DecErr(DECERR_CHILD_ACCESS);
  if (outputPath_.empty()) return DecErr(DECERR_TEMPFILE_CREATE);
  DecStream out(dec_fopen(outputPath_.c_str(), "wb"));
  if (!out) return DecErr(DECERR_TEMPFILE_CREATE);
  tnef::TNEFStream stream;
  stream.object.threshold = 0;
  stream.object.sizeLimit = globals_.sizeLimit.load();
  if (stream.ReadHeader(input_) != 0) return DecErr(DECERR_CHILD_ACCESS);
  const int read = stream.object.ReadAll(input_);
  if (read == tnef::kNoMemory) return DecErr(DECERR_OUT_OF_MEMORY);
  // Stricter than Open: any read error refuses the rewrite, because what follows the error would
  // be missing from the output.
  if (read != 0 || changes_.empty()) return DecErr(DECERR_CHILD_ACCESS);
  for (const auto& change : changes_) {
    size_t position = 0;
    // The position is looked up afresh for each change, as an earlier deletion may have shifted
    // it.
    tnef::Attachment* attachment = stream.object.FindAttachment(change->firstAt, change->lastAt, &position);
    if (!attachment) return DecErr(DECERR_CHILD_ACCESS);
    if (change->kind == 1) {
      if (change->path.empty()) return DecErr(DECERR_INVALID_REPLACE);
      struct stat st {};
      // The bound keeps the cast to uint32_t below exact: 0xFFFFFFF0 bytes still pass, one more is
      // refused.
      if (dec_stat(change->path.c_str(), &st) != 0 || uint64_t(st.st_size) > 0xFFFFFFF0u)
        return DecErr(DECERR_INVALID_REPLACE);
      // A null name makes both setters return at once, so the attachment keeps its old names.
      const char* name = change->newName.empty() ? nullptr : change->newName.c_str();
      attachment->SetTitle(name);
      attachment->SetLongFileName(name);
      // A replacement that cannot be written in would leave the old
      // attachment in a stream reported as rewritten.
      if (!attachment->SetData(change->path.c_str(), uint32_t(st.st_size))) return DecErr(DECERR_INVALID_REPLACE);
    } else if (change->kind == 2) {
      stream.object.Delete(position);
    } else {
      return DecErr(DECERR_CHILD_ACCESS);
    }
  }
  if (stream.Write(out.get(), input_, Limits()) != 0) return DecErr(DECERR_INVALID_DELETE);
  // Closed explicitly because buffered data may fail to reach the disk only now, and that must not
  // pass as success.
  if (!DecCloseStream(out)) return DecErr(DECERR_CONTAINER_CLOSE);
  return 0;
}

CTNEFEngine::CTNEFEngine() : CDecSkeletonEngine(TnefTraits(), TNEFGlobals()) {}

// Answers 1 when the stream is accepted, 0 when it is not TNEF, and one open error for any
// negative code, running out of memory included.
DECRESULT CTNEFEngine::TestSignature(Context& ctx) {
  auto file = std::make_shared<CTNEFFile>(ctx.file, Globals());
  const DECRESULT rc = file->Open();
  if (rc == 1) return 0;
  if (rc != 0) return rc < 0 ? DecErr(DECERR_CONTAINER_OPEN) : 0;
  // `engineState` is a plain pointer for the later calls; `held` is what keeps the object alive.
  ctx.engineState = file.get();
  ctx.held = file;
  return 1;
}

DECRESULT CTNEFEngine::Walk(Context& ctx) {
  CTNEFFile* file = static_cast<CTNEFFile*>(ctx.engineState);
  uint8_t canReplace = 0, canDelete = 0;
  ctx.object->GetCanReplace(&canReplace);
  ctx.object->GetCanDelete(&canDelete);
  // A damaged stream is not rewritten: a change to one of its attachments
  // is refused, a deletion goes to the whole file.
  if (file->Damaged()) canReplace = canDelete = 0;

  // Only the first change creates the replacement file. onOutcome then sets the action to
  // kDecActionReplaced, so later changes add to the same output.
  auto prepare = [&]() -> DECRESULT {
    if (*ctx.action != kDecActionNone) return 0;
    if (MakeReplacementFile(ctx) < 0) return DecErr(DECERR_TEMPFILE_CREATE);
    return file->SetOutputPath(ctx.replacementName) < 0 ? DecErr(DECERR_CONTAINER_UPDATE) : 0;
  };
  auto renameText = [&]() -> const char* {
    char* rename = nullptr;
    if (ctx.object->GetRenameNamePointer(&rename) < 0 || !rename || !rename[0]) return nullptr;
    return rename;
  };
  auto onOutcome = [&](uint16_t outcome, char* temp, char* replacement) -> DECRESULT {
    switch (outcome) {
      case kDecActionNone:
        return 0;
      case kDecActionChanged:
      case kDecActionReplaced: {
        if (!canReplace) return DecErr(outcome == kDecActionChanged ? DECERR_INVALID_CHANGE : DECERR_INVALID_REPLACE);
        DECRESULT rc = prepare();
        if (rc < 0) return rc;
        // A changed child was edited in its extracted temp file, a replaced one comes in a file of
        // its own.
        char* path = outcome == kDecActionChanged ? temp : replacement;
        if (file->AddReplace(path, renameText()) < 0) return DecErr(DECERR_CONTAINER_UPDATE);
        path[0] = 0;  // the descriptor owns the file now
        *ctx.action = kDecActionReplaced;
        return 0;
      }
      case kDecActionDelete: {
        if (!canDelete) return DecMapChildOutcome(ctx.object, outcome, ctx.action);
        DECRESULT rc = prepare();
        if (rc < 0) return rc;
        if (file->AddDelete() < 0) return DecErr(DECERR_CONTAINER_UPDATE);
        *ctx.action = kDecActionReplaced;
        return 0;
      }
      default:
        return DecErr(DECERR_GENERIC);
    }
  };

  DECRESULT step = file->FirstAttachment();
  if (step < 0) return DecErr(DECERR_CONTAINER_ACCESS);
  while (step == 0) {
    DECRESULT rc = Busy(ctx);
    if (rc < 0) return rc;
    // This string must outlive RunChild, since `info.name` points into it.
    const std::string name = std::string(file->AttachmentName()).substr(0, 4095);
    DecChildInfo info;
    info.name = name.c_str();
    info.charset = 150;
    info.unpackedSize = info.packedSize = file->AttachmentLength();
    info.canDelete = info.canModify = info.canReplace = info.canRename = canReplace;
    bool cont = false;
    rc = RunChild(
        ctx, info, [&](const char* temp) { return file->ExtractAttachment(temp); }, &cont, onOutcome);
    if (WalkEnds(ctx, rc, cont)) return rc;
    step = file->NextAttachment();
  }
  if (step < 0) return step;
  // Reported only after the readable attachments have been handed out.
  if (file->Damaged()) {
    ctx.object->SetMalformed(22, 3);
    return DecErr(DECERR_MALFORMED);
  }
  return 0;
}

// The result code passed in is ignored, so queued changes are written whatever it was.
DECRESULT CTNEFEngine::CloseContainer(Context& ctx, DECRESULT) {
  CTNEFFile* file = static_cast<CTNEFFile*>(ctx.engineState);
  if (!file) return 0;
  const DECRESULT rc = file->Close();
  ctx.engineState = nullptr;
  // Must follow Close: dropping the last reference destroys the descriptors and with them the
  // replacement files Rebuild reads.
  ctx.held.reset();
  return rc;
}

DECRESULT DecNewTNEFEngine(IDecEngineEx** out) {
  if (!out) return DecErr(DECERR_INVALID_PARAMS);
  *out = new (std::nothrow) CTNEFEngine();
  return *out ? 0 : DecErr(DECERR_OUT_OF_MEMORY);
}

DECRESULT DecDeleteTNEFEngine(IDecEngineEx* engine) {
  delete engine;
  return 0;
}
