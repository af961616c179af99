// The MIME lexer as the document behind CMIME: the message's layout read
// by a walk of its own, ranges saved or decoded, replacements recorded in
// the engine's marks; and CMIME itself.
#include <cstring>
#include <new>

#include "decomposer/engines/text/mime/mimecodec.h"
#include "decomposer/engines/text/mime/mimeinterface.h"
#include "decomposer/engines/text/mime/mimelexer.h"
#include "decomposer/engines/text/textreader.h"
#include "decomposer/io/deccalls.h"


// Without an identified message the range is the whole file. 0xFFFFFFFF stands for an open message
// end, so a file that large or larger is refused. A known end can only shorten the range. The
// input's position is moved.
bool CMIMELexer::MessageRange(DecFile input, uint32_t* start, uint32_t* end) {
  if (!input || dec_fseek64(input, 0, SEEK_END) != 0) return false;
  int64_t size = dec_ftell64(input);
  if (size < 0 || size > 0xFFFFFFFE) return false;
  *end = uint32_t(size);
  *start = ident_ ? ident_->messageStart() : 0;
  const uint32_t messageEnd = ident_ ? ident_->messageEnd() : 0xFFFFFFFF;
  if (messageEnd != 0xFFFFFFFF && messageEnd < *end) *end = messageEnd;
  return *start <= *end;
}

// Starts a walk over the layout from one of two sources: the token records when they are usable,
// otherwise a fresh parser over the message range. NextPartRecord continues whichever was chosen
// here.
int32_t CMIMELexer::FirstPartRecord(mimeparse::StructureRecord* record) {
  DecFile input = reader_ ? reader_->input : nullptr;
  uint32_t start = 0, end = 0;
  if (!found_ || !MessageRange(input, &start, &end)) return kMIMEFailed;
  if (TokensUsable()) {
    // The layout as the token machine's records give it.
    if (!tokParts_) {
      tokParts_.reset(new (std::nothrow) mimetok::MIMETokenParts(tokens()->tokPath()));
      if (!tokParts_) return kMIMENoMemory;
    }
    // NextPartRecord takes the token path only while there is no walker, so one left from an
    // earlier walk must go.
    recordWalker_.reset();
    mimetok::TokLayout piece;
    return TokenRecord(tokParts_->FirstForRewrite(&piece), std::move(piece), record);
  }
  pending_.clear();
  // Records left over from an abandoned walk must not be served in the new one.
  pendingAt_ = 0;
  recordWalker_.reset(new (std::nothrow) mimeparse::CMIMEParser(input, start, end, nullptr));
  if (!recordWalker_) return kMIMENoMemory;
  recordWalker_->SetStructureSink(&pending_);
  return NextPartRecord(record);
}

// The piece comes in by reference, so in the callers' single expression it is filled before this
// body moves from it. Code 101 means no memory; other nonzero codes, the end among them, become
// kMIMEFailed and leave the record untouched.
int32_t CMIMELexer::TokenRecord(int32_t r, mimetok::TokLayout&& piece, mimeparse::StructureRecord* record) {
  if (r != 0) return r == 101 ? kMIMENoMemory : kMIMEFailed;
  record->kind = piece.kind;
  record->start = piece.start;
  record->end = piece.end;
  record->encoding = piece.encoding;
  record->name = std::move(piece.name);
  record->name2 = std::move(piece.name2);
  record->charset = piece.charset;
  return kMIMEDone;
}

// One parser step may yield no record or several, so they queue in pending_ and are handed out one
// at a time. Records queued by the final step are still served before the end is reported. The end
// and a read failure both give kMIMEFailed.
int32_t CMIMELexer::NextPartRecord(mimeparse::StructureRecord* record) {
  if (!recordWalker_ && tokParts_ && TokensUsable()) {
    mimetok::TokLayout piece;
    return TokenRecord(tokParts_->NextForRewrite(&piece), std::move(piece), record);
  }
  if (!recordWalker_) return kMIMEFailed;
  while (pendingAt_ >= pending_.size()) {
    pending_.clear();
    pendingAt_ = 0;
    mimeparse::Part part;
    int32_t r;
    try {
      r = recordWalker_->NextPart(&part);
    } catch (const std::bad_alloc&) {
      return kMIMENoMemory;
    }
    if (r != 1 && pending_.empty()) return kMIMEFailed;  // the end, or a read failure
  }
  *record = std::move(pending_[pendingAt_++]);
  return kMIMEDone;
}

// The range is inclusive, so at least one byte is asked for. Lifting the size limit leaves the
// abort check in force.
bool CMIMELexer::SaveRange(const char* path, uint32_t start, uint32_t end) {
  DecFile input = reader_ ? reader_->input : nullptr;
  if (!input || !path || start > end) return false;
  DecFile out = dec_fopen(path, "w+b");
  if (!out) return false;
  TextLimits limits = CurrentTextLimits();
  limits.maxSize = 0;  // the bytes as they stand, whatever their size
  bool ok = mimecodec::CopyRange(input, start, end, out, limits) == 1;
  if (dec_fclose(out) != 0) ok = false;
  if (!ok) dec_remove(path);
  return ok;
}

int32_t CMIMELexer::ExtractRecord(const char* path, const mimeparse::StructureRecord& record) {
  DecFile input = reader_ ? reader_->input : nullptr;
  if (!input || !path) return kLexFailed;
  if (record.encoding == mimeparse::kEncEncrypted) return kLexEncrypted;
  mimecodec::Encoding encoding = record.encoding == mimeparse::kEncBase64 ? mimecodec::Encoding::kBase64
                                 : record.encoding == mimeparse::kEncQP   ? mimecodec::Encoding::kQuotedPrintable
                                                               : mimecodec::Encoding::kPlain;
  // The cast needs an end that is not negative, as -1 would become 0xFFFFFFFF; ExtractPart passes
  // one already converted.
  return mimecodec::ExtractRangeToFile(encoding, input, record.start, uint32_t(record.end), path,
                                       CurrentTextLimits());
}

// Only records the change; the message's bytes are not touched here. The rebuild must have begun
// before the mark is written, and marksWritten is set only after that succeeded.
bool CMIMELexer::RecordReplace(const char* file, uint32_t start, uint32_t end) {
  if (!reader_ || !file || !container_ || !reader_->engine || !reader_->decomposer) return false;
  if (reader_->BeginRebuild(reader_->engine, reader_->decomposer, container_, 0, nullptr) < 0) return false;
  TextPartChange change;
  change.dataFile = file;
  change.start = start;
  change.end = end;
  if (reader_->WriteMarkReplace(change) < 0) return false;
  reader_->marksWritten = true;
  return true;
}

namespace {

// Returns 2 for no text, 1 for no buffer and 0 for a copy. Long text is cut without notice:
// "abcdef" into size 5 gives "abcd".
int32_t MIMEDocCopyStored(const std::string& text, char* buffer, uint32_t size) {
  if (text.empty()) return 2;
  if (size == 0 || !buffer) return 1;
  size_t n = std::min<size_t>(text.size(), size - 1);
  memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return 0;
}

void MIMEDocToPartRecord(mimeparse::StructureRecord&& from, uint32_t kind, MIMEPartRecord* to) {
  to->kind = kind;
  to->start = from.start;
  // A negative end becomes start - 1, so start 40 gives end 39 and callers see an empty part as
  // start > end. Start 0 is handled apart because the unsigned subtraction would wrap.
  to->end = from.end < 0 ? (from.start ? from.start - 1 : 0) : uint32_t(from.end);
  to->encoding = from.encoding;
  to->name = std::move(from.name);
  to->name2 = std::move(from.name2);
  to->charset = from.charset;
}

}  // namespace

int32_t CMIME::GetStoredText1(char* buffer, uint32_t size) {
  return MIMEDocCopyStored(lexer_ ? lexer_->warningsPath() : std::string(), buffer, size);
}

int32_t CMIME::GetStoredText2(char* buffer, uint32_t size) {
  return MIMEDocCopyStored(lexer_ ? lexer_->tokensPath() : std::string(), buffer, size);
}

// Each call walks the layout from the beginning, and n counts records of the kind from zero. For
// headers n is raised by one to pass the message's own block, so n = 0 gives the second header
// record. The message kind is answered by that first header record, relabelled, and any other n
// gives kMIMENotFirst. When nothing matches, the walk's last code is returned.
int32_t CMIME::FindPart(MIMEPartRecord* out, uint32_t kind, uint32_t n) {
  if (!lexer_ || !out) return kMIMEFailed;
  mimeparse::StructureRecord record;
  int32_t r = lexer_->FirstPartRecord(&record);
  // The message's own header block is the first record of kind 1002.
  if (kind == mimeparse::kRecordHeader) ++n;
  for (; r == kMIMEDone; r = lexer_->NextPartRecord(&record)) {
    if (kind == mimeparse::kRecordMessage) {
      if (record.kind != mimeparse::kRecordHeader) continue;
      if (n != 0) return kMIMENotFirst;
      MIMEDocToPartRecord(std::move(record), mimeparse::kRecordMessage, out);
      return kMIMEDone;
    }
    if (record.kind != kind) continue;
    if (n-- == 0) {
      MIMEDocToPartRecord(std::move(record), kind, out);
      return kMIMEDone;
    }
  }
  return r;
}

int32_t CMIME::SavePartRaw(const char* path, uint32_t kind, uint32_t n) {
  MIMEPartRecord record;
  int32_t r = FindPart(&record, kind, n);
  if (r != kMIMEDone) return r;
  // An empty part is reported as a failure before any file is created.
  if (record.start > record.end) return kMIMEFailed;
  return lexer_->SaveRange(path, record.start, record.end) ? kMIMEDone : kMIMEFailed;
}

int32_t CMIME::ReplacePart(const char* file, uint32_t kind, uint32_t n) {
  MIMEPartRecord record;
  int32_t r = FindPart(&record, kind, n);
  if (r != kMIMEDone) return r;
  if (record.start > record.end) return kMIMEFailed;
  if (!lexer_->RecordReplace(file, record.start, record.end)) return kMIMEFailed;
  // Set only once the replacement is recorded, so a failed call leaves the state as it was.
  rebuildState_ = 2;
  return kMIMEDone;
}

// Saves body n decoded, where SavePartRaw copies the bytes as stored. Success is kMIMEExtracted,
// not kMIMEDone. Running out of memory keeps its own code; other failures, an encrypted body
// included, become kMIMEFailed.
int32_t CMIME::ExtractPart(const char* path, uint32_t n) {
  MIMEPartRecord record;
  int32_t r = FindPart(&record, mimeparse::kRecordBody, n);
  if (r != kMIMEDone) return r == kMIMENoMemory ? r : kMIMEFailed;
  if (record.start > record.end) return kMIMEFailed;
  mimeparse::StructureRecord body;
  body.start = record.start;
  body.end = record.end;
  body.encoding = record.encoding;
  r = lexer_->ExtractRecord(path, body);
  if (r == kLexOk) return kMIMEExtracted;
  return r == kLexNoMemory ? kMIMENoMemory : kMIMEFailed;
}
