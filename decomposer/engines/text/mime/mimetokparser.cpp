/*
 * Turns a stream of mail tokens into a work file of small binary records, and keeps score of how
 * much the text looks like a real mail message. A token enters through ProcessToken, which stores
 * it in members and calls Dispatch, where the state number picks the handler. A handler answers 3
 * to have the same token dispatched again in the state it has just set; other answers end the
 * token. Handlers share the collected line text, the current keyword, the boundary list with its
 * depth, and the counters. WriteRecord is the common exit, and also drives the header attributes
 * handed to the container.
 */
#include "decomposer/engines/text/mime/mimetokparser.h"

#include <cstring>
#include <new>
#include <strings.h>

#include "decomposer/core/idecobject.h"
#include "decomposer/engines/text/mime/mimeattr.h"
#include "decomposer/engines/text/mime/mimetokenizer.h"
#include "decomposer/engines/text/mime/mimewarn.h"
#include "decomposer/engines/text/mime/mimewords.h"
#include "decomposer/io/deccalls.h"

namespace mimetok {

namespace {

constexpr uint32_t kHeaderLineLimit = TokLineText::kLimit;
constexpr uint32_t kCandidateLimit = 32768;

// Action of a token code in states 0 to 2 (0 stop, 1 take).
const uint8_t kActions[3][12] = {
    {1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 1},
    {1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1},
};

// Says, for a header keyword, which state reads the value and how much a first occurrence adds to
// the score. FieldDispatch searches the table.
struct FieldRoute {
  uint32_t keyword, state, weight;
  uint8_t kind;  // 0 weight, 1 weight with X- else 60, 2 weight with X- only
};
// Kind 1 example: keyword 161 scores 100 with the X- prefix and 60 without. Kind 2 example:
// keyword 159 scores 100 with the prefix, and without it is treated as an unknown field. Keyword
// 35, the unknown name, has no row because FieldDispatch handles it before the search.
const FieldRoute kRoutes[] = {
    {14, 3, 80, 0},   {15, 9, 30, 0},   {16, 17, 40, 0},  {17, 18, 10, 0},  {18, 19, 20, 0},  {19, 20, 5, 0},
    {20, 31, 10, 0},  {21, 32, 20, 0},  {22, 33, 20, 0},  {23, 34, 30, 0},  {24, 35, 80, 0},  {25, 36, 10, 0},
    {26, 37, 10, 0},  {27, 38, 10, 0},  {28, 39, 10, 0},  {29, 40, 20, 0},  {36, 41, 100, 0}, {37, 53, 100, 0},
    {38, 56, 100, 0}, {39, 57, 100, 0}, {40, 58, 80, 0},  {41, 59, 100, 0}, {42, 60, 10, 0},  {131, 73, 10, 0},
    {132, 74, 10, 0}, {133, 75, 10, 0}, {134, 76, 20, 0}, {135, 77, 100, 0}, {136, 78, 50, 0}, {137, 79, 50, 0},
    {138, 80, 50, 0}, {139, 81, 100, 0}, {156, 81, 70, 0}, {157, 81, 100, 0}, {158, 81, 40, 0}, {163, 2, 40, 0},
    {169, 2, 70, 0},  {175, 2, 10, 0},  {144, 2, 100, 0}, {145, 2, 100, 0}, {174, 2, 100, 0}, {161, 2, 100, 1},
    {162, 2, 100, 1}, {166, 2, 50, 0},  {167, 2, 50, 0},  {168, 2, 50, 0},  {170, 2, 50, 0},  {178, 2, 50, 0},
    {159, 2, 100, 2}, {160, 2, 100, 2}, {164, 2, 100, 2}, {165, 2, 100, 2}, {171, 2, 100, 2}, {172, 2, 100, 2},
    {173, 2, 100, 2}, {176, 2, 100, 2}, {177, 2, 100, 2},
};

// States whose value is passed over token by token. In Dispatch only a line break ends them, while
// state 2 ends at the end of input as well.
bool SkipState(uint32_t s) {
  return (s >= 3 && s <= 8) || s == 10 || s == 12 || (s >= 17 && s <= 19) || (s >= 31 && s <= 40) || s == 56 ||
         (s >= 58 && s <= 60) || (s >= 73 && s <= 81);
}

// Stores the low byte first whatever the host's byte order, so 0x12345678 becomes 78 56 34 12.
// Writing single bytes also matters because a name string of odd length can leave the next record
// unaligned.
void PutTokWord(uint8_t* at, uint32_t value) {
  at[0] = uint8_t(value);
  at[1] = uint8_t(value >> 8);
  at[2] = uint8_t(value >> 16);
  at[3] = uint8_t(value >> 24);
}

// Indexed by strength level, so it must keep one row for each of 0 to 5. Row 0 is handed out too,
// but with the answer false, which IsMIMEConfirmed takes as "no thresholds".
const MIMEStrengthThresholds kTokStrengthLevels[6] = {{2, 60, 50, 60, 20},  {2, 0, 20, 90, 100},
                                                     {3, 40, 30, 70, 40},  {4, 60, 50, 60, 20},
                                                     {5, 165, 70, 45, 10}, {5, 300, 100, 10, 3}};

// The longest header name the keyword table knows, with room to spare: a
// DER atom is searched for a name only in its last bytes.
constexpr uint32_t kTokDerNameSearch = 64;

// The record buffer of the last parser of this thread, handed to the next:
// a parser per text looked at, and a fresh block of this size each time
// costs the allocator more than the records written into it.
thread_local std::unique_ptr<uint8_t[]> tSpareRecordBuffer;

}  // namespace

// Fills out in every case, and answers false only for level 0. A level above 5 is read as 3, the
// same fallback the constructor applies.
bool MIMEGetStrengthThresholds(uint32_t level, MIMEStrengthThresholds* out) {
  if (level > 5) level = 3;
  *out = kTokStrengthLevels[level];
  return level != 0;
}

MIMETokenParser::MIMETokenParser(TokenOptions options, Creator creator, mimewarn::MIMEWarnings* warnings,
                                 IDecContainerObjectEx* container)
    : options_(options), creator_(std::move(creator)), warningSink_(warnings), container_(container) {
  if (options_.strength > 5) options_.strength = 3;
}

MIMETokenParser::~MIMETokenParser() {
  // Close first, then remove: some systems refuse to delete an open file. Records still in the
  // buffer are not flushed, since the file goes away with the parser.
  if (tok_) dec_fclose(tok_);
  if (!tokPath_.empty()) dec_remove(tokPath_.c_str());
  // Only one buffer is kept per thread. If the slot is already taken, this one is freed with the
  // parser.
  if (buffer_ && !tSpareRecordBuffer) tSpareRecordBuffer = std::move(buffer_);
}

void MIMETokenParser::AddWarning(uint32_t code, uint32_t argument) {
  // These two codes share a single count: the first of either raises warnings_, later ones do not,
  // so a text full of them does not sink the score in IsMIMEConfirmed. Each one is still offered
  // to the sink.
  if (code == 10015 || code == 10016) {
    if (!lineBreakCounted_) ++warnings_;
    lineBreakCounted_ = true;
  } else {
    ++warnings_;
  }
  // Warnings of the main header reach the sink only if the option asks for them, but they have
  // been counted above either way.
  if (warningSink_ && (options_.mainHeaderWarnings || mainHeaderEnded_)) {
    warningSink_->Add(code, argument, lexer_ ? lexer_->offset() : start_, lexer_ ? lexer_->line() : line_, text_,
                      length_, headersSeen);
  }
}

void MIMETokenParser::DeferWarning(uint32_t code, uint32_t argument) {
  if (derState_ == 3) return;  // binary data before the embedded message
  // Only one warning can wait, so a later one replaces it. The delay gives DerAtom the chance to
  // recognise binary data, which would make the warning pointless.
  warningPending_ = true;
  pendingCode_ = code;
  pendingArgument_ = argument;
}

// After each token of state 0: a waiting warning is raised once the
// countdown ran out, unless a DER object was recognised.
void MIMETokenParser::AfterMainToken() {
  if (!warningPending_) return;
  // The countdown runs only while a warning waits. Example: an object identifier tag sets it to 1
  // and the next token defers a warning, after which it drops to 0; the token after that raises
  // the warning, unless it is the expected prefix, which adds 2 more.
  if (countdown_ == 0 && derState_ != 3) {
    warningPending_ = false;
    derState_ = 0;
    AddWarning(pendingCode_, pendingArgument_);
  } else if (countdown_ > 0) {
    --countdown_;
  }
}

// Feeds an atom of state 0 to the DER detection: the tag of an object
// identifier, the encoded start of 1.2.840.113549, then the byte 1.
void MIMETokenParser::DerAtom() {
  static const char kPkcsPrefix[] = "\x2A\x86\x48\x86\xF7";
  // Only atoms of one or five bytes move the DER states.
  if (length_ != 1 && length_ != 5) return;
  // The furthest step is tested first. A new tag byte restarts at step 1, even from step 2, while
  // step 3 is left only through DerResumeAt.
  if (derState_ == 2 && length_ == 1 && text_[0] == 0x01) {
    warningPending_ = false;
    countdown_ = 0;
    derState_ = 3;
  } else if (derState_ == 1 && length_ == 5 && memcmp(text_, kPkcsPrefix, 5) == 0) {
    countdown_ += 2;
    derState_ = 2;
    binary = true;
    lineStyleReset = true;
  } else if (derState_ != 3 && length_ == 1 && text_[0] == 0x06) {
    countdown_ += 1;
    derState_ = 1;
  }
}

// In a recognised DER object, an atom that ends in a known header name is
// cut to start there and the header parse resumes with it.
bool MIMETokenParser::DerResumeAt() {
  if (length_ < 2) return false;
  // For an atom of 100 bytes the search begins at byte 36 and tries ever shorter tails down to the
  // last two bytes, so the longest tail that is a known name wins.
  const uint32_t from = length_ > kTokDerNameSearch ? length_ - kTokDerNameSearch : 0;
  for (uint32_t at = from; at + 2 <= length_; ++at) {
    const mimewords::Lookup lookup = mimewords::LookupKeyword(std::string_view(text_ + at, length_ - at), 0);
    if (lookup.code == mimewords::kUnknownWord || lookup.code == 35) continue;
    // Text, length, start and record start must move together: AppendLine takes the line's offset
    // from start_, and the name record takes its own from there.
    text_ += at;
    length_ -= at;
    start_ += at;
    record_.start = start_;
    lineText_.clear();
    derState_ = 0;
    derLead_ = false;
    binary = false;
    // Level 0 makes IsMIMEConfirmed accept a single known field, because the binary data in front
    // would spoil the usual percentages.
    options_.strength = 0;
    derResume_ = start_;
    return true;
  }
  return false;
}

// Weighs the counters gathered so far, so it can be asked at any point of the parse. Without a
// known field the answer is false at every level.
bool MIMETokenParser::IsMIMEConfirmed() const {
  if (known_ == 0) return false;
  MIMEStrengthThresholds t;
  if (!MIMEGetStrengthThresholds(options_.strength, &t)) return true;
  const uint32_t all = known_ + unknown_;
  // Whole percent, rounded down: 2 known and 1 unknown give 66.
  const uint32_t knownPercent = all ? known_ * 100 / all : 0;
  // Fuzzy reading expects damage, so warnings do not count against the text.
  if (options_.fuzzy) return known_ >= t.minKnown && knownPercent >= t.minKnownPercent && score_ >= t.minScore;
  // The share is taken of warnings and fields together: 1 warning beside 3 fields gives 25
  // percent.
  const uint32_t warningPercent = warnings_ + all ? warnings_ * 100 / (warnings_ + all) : 0;
  return known_ >= t.minKnown && warnings_ <= t.maxWarnings && warningPercent <= t.maxWarningPercent &&
         knownPercent >= t.minKnownPercent && score_ >= t.minScore;
}

void MIMETokenParser::NoteBlockStart(uint32_t offset) {
  // Only the first field name of a block sets the start; EndBlockAttributes puts it back to -1 for
  // the next block.
  if (blockStart_ >= 0) return;
  blockStart_ = offset;
  if (CMIMEAttributeCollection* collection = Collection()) collection->SetBlockOrigin(offset);
}

// Called at the first real token of a value, so a field with an empty value keeps -1 here and gets
// no attribute entry. fieldValue_ was already set when the colon was read.
void MIMETokenParser::NoteFieldValue() {
  fieldKeyword_ = keyword;
  fieldName_ = fieldLineStart_;
}

// A field whose value began enters the block's collection when it ends;
// fields past the header text a collection keeps are not added.
void MIMETokenParser::AddFieldAttribute(uint32_t end) {
  // WriteRecord calls this for each field-end record, including those that close a body or a
  // delimiter; they find the members at -1 and add nothing. The entry's value runs from just after
  // the colon to end.
  if (Collection() && fieldKeyword_ >= 0 && fieldName_ >= 0 && fieldValue_ >= 0 && end >= fieldValue_ &&
      blockStart_ >= 0 && fieldName_ - blockStart_ < int64_t(options_.headerText)) {
    try {
      collection_->AddEntry(uint32_t(fieldKeyword_), uint32_t(fieldName_), uint32_t(fieldValue_),
                            end - uint32_t(fieldValue_));
    } catch (const char*) {
      // An entry that cannot be made is left out; the parse goes on.
    }
  }
  fieldKeyword_ = fieldName_ = fieldValue_ = -1;
}

void MIMETokenParser::NoteCharsetAttribute() {
  if (!Collection() || charset_.empty()) return;
  try {
    collection_->RecordText(charsetStart_, charset_.data(), uint32_t(charset_.size()));
  } catch (const char*) {
  }
}

CMIMEAttributeCollection* MIMETokenParser::Collection() {
  // The flag, not the pointer, tells whether creation was tried, so a failed allocation is not
  // repeated at each call. Callers must expect null.
  if (!collectionMade_) {
    collectionMade_ = true;
    collection_.reset(new (std::nothrow) CMIMEAttributeCollection());
  }
  return collection_.get();
}

bool MIMETokenParser::AttachCollection() {
  if (container_ && Collection()) {
    try {
      container_->SetAttributeSupportFull();
      container_->AddAttributeCollection(collection_.get());
      // Ownership is given up only after the container has taken the pointer. If the call above
      // throws, the collection is still owned and the reset below frees it.
      collection_.release();
      ++attached_;
    } catch (const char*) {
      // The container's list could not grow: the collection is dropped.
    }
  }
  collectionMade_ = true;
  collection_.reset(new (std::nothrow) CMIMEAttributeCollection());
  // False means only that no fresh collection could be allocated; a refusal by the container does
  // not show in the answer.
  return collection_ != nullptr;
}

// The end of a header block: the collection takes the block's text (read
// back from the input, which is left where it was) and, once attributes
// were committed, goes to the container. Past the caps on collections and
// their text, blocks are no longer kept.
int32_t MIMETokenParser::EndBlockAttributes(uint32_t end) {
  // Copy and clear the offsets before anything can return, so that no exit leaves the old block's
  // start behind for the next one.
  const int64_t start = blockStart_;
  blockStart_ = -1;
  fieldKeyword_ = fieldName_ = fieldValue_ = -1;
  if (!Collection() || start < 0 || end < start) return 1;
  const uint32_t length = uint32_t(std::min<uint64_t>(end - uint64_t(start), options_.headerText));
  // The caps apply only once CommitAttributes has turned attaching on. Past them, what the block
  // gathered is thrown away with the old collection, and the parse itself goes on.
  if (attachMode_ && (attached_ >= options_.collections || attachedText_ + length > options_.collectionText)) {
    collectionMade_ = true;
    collection_.reset(new (std::nothrow) CMIMEAttributeCollection());
    return collection_ ? 1 : -6;
  }
  uint32_t held = 0;
  if (input_ && !collection_->GetBlock(&held)) {
    char* text = static_cast<char*>(malloc(size_t(length) + 1));
    if (!text) return -6;
    // The position is restored even after a failed read, since the reader of the tokens relies on
    // it.
    const int64_t saved = dec_ftell64(input_);
    bool ok = saved >= 0 && dec_fseek64(input_, start, SEEK_SET) == 0 &&
              (length == 0 || dec_fread(text, 1, length, input_) == length);
    if (saved >= 0) dec_fseek64(input_, saved, SEEK_SET);
    if (!ok) {
      free(text);
      return 1;  // the attributes stay without their text
    }
    text[length] = 0;
    collection_->SetBlock(text, length);
    attachedText_ += length;
  }
  if (attachMode_ && !AttachCollection()) return -6;
  return 1;
}

// Switches attaching on: what has been gathered so far goes to the container now, and each later
// block follows when it ends. With nothing gathered, or no container, the mode stays off and the
// answer is still 1.
int32_t MIMETokenParser::CommitAttributes() {
  uint32_t held = 0;
  if (!container_ || !Collection() || (collection_->count() == 0 && !collection_->GetBlock(&held))) return 1;
  attachMode_ = true;
  return AttachCollection() ? 1 : -6;
}

bool MIMETokenParser::FlushBuffer() {
  if (!tok_) return false;
  if (fill_ == 0) return true;
  // A short write marks the file as failed and leaves fill_ alone. The written total and the empty
  // buffer change only after complete success.
  if (dec_fwrite(buffer_.get(), 1, fill_, tok_) != fill_) {
    tokFailed_ = true;
    return false;
  }
  tokWritten_ += fill_;
  fill_ = 0;
  return true;
}

bool MIMETokenParser::CloseWorkFile() {
  if (!tok_) return true;
  bool ok = FlushBuffer();
  // Closed even if the flush failed, and its result counts, because the C library may report a
  // write error only at this point. tokPath_ stays set for the destructor to remove the file.
  if (dec_fclose(tok_) != 0) ok = false;
  tok_ = nullptr;
  return ok;
}

// Writes record_ and answers 1 on success, 0 once the size cap is reached, -1 if buffer or file
// fails and -6 if memory for a block runs out. Callers compare with 1 and pass anything else
// straight back.
int32_t MIMETokenParser::WriteRecord() {
  if (capped_) return 0;
  // The field's attribute must go in before the block ends, because EndBlockAttributes forgets the
  // field offsets. That is why these side effects hang on the record codes and their order.
  if (record_.code == kRecFieldEnd) {
    value_.clear();
    comments = false;
    AddFieldAttribute(record_.start);
  } else if (record_.code == kRecBlockEnd) {
    const int32_t r = EndBlockAttributes(record_.start);
    if (r != 1) return r;
  }
  // The record buffer comes with the first record: most texts looked at
  // are no mail and write none.
  if (!buffer_) buffer_ = std::move(tSpareRecordBuffer);
  if (!buffer_) {
    buffer_.reset(new (std::nothrow) uint8_t[kRecordBufferSize]);
    if (!buffer_) return -1;
  }
  if (!tok_) {
    // The file is created with the first record. After one failure tokFailed_ keeps later records
    // from asking the creator again.
    if (tokFailed_ || !creator_) return -1;
    std::string path;
    if (!creator_(&path)) {
      tokFailed_ = true;
      return -1;
    }
    tok_ = dec_fopen(path.c_str(), "w+b");
    if (!tok_) {
      dec_remove(path.c_str());
      tokFailed_ = true;
      return -1;
    }
    tokPath_ = path;
  }
  if (fill_ >= kRecordFlushAt && !FlushBuffer()) return -1;
  // Past the cap the parse ends as at the end of the input: one last
  // record 11 (room for it is always kept).
  if (tokBytes() + 2 * kRecordSize > options_.tokLimit) {
    capped_ = true;
    if (container_) container_->SetMalformed(15, 3);
    uint8_t* at = buffer_.get() + fill_;
    PutTokWord(at, kRecEnd);
    PutTokWord(at + 4, record_.start);
    PutTokWord(at + 8, 0);
    PutTokWord(at + 12, 1);
    fill_ += kRecordSize;
    return 0;
  }
  uint8_t* at = buffer_.get() + fill_;
  PutTokWord(at, record_.code);
  PutTokWord(at + 4, record_.start);
  PutTokWord(at + 8, record_.length);
  PutTokWord(at + 12, record_.flags);
  fill_ += kRecordSize;
  // Body uses the start of the last record to keep a delimiter from reaching back before the body
  // it ends.
  previous_ = record_;
  return 1;
}

int32_t MIMETokenParser::WriteRecordAt(uint32_t code, uint32_t start, uint32_t length, uint32_t flags) {
  record_.code = code;
  record_.start = start;
  record_.length = length;
  record_.flags = flags;
  return WriteRecord();
}

// Writes a length word and then the name with its closing NUL, which the length includes: "abc"
// gives 4 and four bytes. A length of 0 means no name at all, while an empty name gives 1.
int32_t MIMETokenParser::WriteStringRecord() {
  if (capped_) return 0;
  if (!tok_) return -1;  // a name record always comes first
  uint32_t length = hasName_ ? uint32_t(std::min<size_t>(name_.size() + 1, kNameStringLimit)) : 0;
  if (tokBytes() + 4 + length + 2 * kRecordSize > options_.tokLimit) {
    name_.clear();
    hasName_ = false;
    record_.code = kRecEnd;
    return WriteRecord();  // caps
  }
  // A long name bypasses the buffer, so the records waiting there must be written first or the
  // file would be out of order. The length is tested first, so the subtraction is made only for
  // shorter names.
  if ((length >= kNameStringLimit || fill_ > kRecordBufferSize - 6 - length) && !FlushBuffer()) return -1;
  uint8_t word[4];
  PutTokWord(word, length);
  if (length >= kNameStringLimit) {
    // Too long for the buffer: straight to the file, cut with a NUL.
    bool ok = dec_fwrite(word, 1, 4, tok_) == 4 && dec_fwrite(name_.data(), 1, length - 1, tok_) == length - 1 &&
              dec_fwrite("", 1, 1, tok_) == 1;
    if (!ok) return -1;
    tokWritten_ += 4 + length;
  } else {
    memcpy(buffer_.get() + fill_, word, 4);
    fill_ += 4;
    if (length) {
      memcpy(buffer_.get() + fill_, name_.c_str(), length);
      fill_ += length;
    }
  }
  name_.clear();
  hasName_ = false;
  return 1;
}

int32_t MIMETokenParser::ProcessToken(uint32_t code, const char* text, uint32_t length, uint32_t start,
                                      uint32_t line) {
  // The tap sees each token before any state or cap is looked at. With tapOnly set, the parser
  // itself does nothing.
  if (tap) tap(code, text, length, start, line);
  if (tapOnly) return 1;
  if (capped_) return 0;
  code_ = code;
  text_ = text ? text : "";
  length_ = length;
  start_ = start;
  line_ = line;
  int32_t r;
  for (;;) {
    uint32_t action = 1;
    // Fuzzy reading tolerates a damaged header once a known field began it;
    // lines before that must still be header lines (or SMTP commands), so
    // that a log or a transcript of EHLO is not taken for mail.
    if (!(options_.fuzzy && knownFields_ > 0) && state_ <= 2) {
      // Must come before the table lookup, as a code beyond the last one would read past the row.
      if (code_ > kTokEof) {
        AddWarning(10027, code_);
        return -1;
      }
      action = kActions[state_][code_];
    }
    // A stop verdict counts only from minScanBytes on; a token that starts earlier is dispatched
    // as if it were allowed.
    if (action == 0 && start_ >= options_.minScanBytes) {
      if (code_ == kTokEof && headersSeen) {
        AddWarning(10004, kTokEof);
        previousCode_ = code_;
        return 2;
      }
      if (!(state_ == 0 && (keyword == 144 || keyword == 145))) {
        previousCode_ = code_;
        return 0;
      }
    }
    // Made anew on each pass, because the handler of the previous pass may have written records
    // through it.
    record_ = TokenRecord{0, start_, 0, 1};
    // Remembered before Dispatch, which may change the state: the countdown is for tokens that
    // were read in state 0.
    const bool mainLine = state_ == 0;
    r = Dispatch();
    if (mainLine && r != 3) AfterMainToken();
    if (r != 3) break;
  }
  if (r != -6 && code_ == kTokEof && multipart && depth_ != 0) CheckBoundariesAtEnd();
  previousCode_ = code_;
  // The cap may have been reached inside a handler that did not pass the 0 on.
  if (capped_) return 0;
  return r;
}

// Makes a token current without dispatching it. The text is kept as a pointer, not copied, so it
// must stay valid while handlers may read it.
void MIMETokenParser::TakeToken(uint32_t code, const char* text, uint32_t length, uint32_t start, uint32_t line) {
  code_ = code;
  text_ = text;
  length_ = length;
  start_ = start;
  line_ = line;
  record_ = TokenRecord{0, start_, 0, 1};
}

void MIMETokenParser::PlainToken(uint32_t code, const char* text, uint32_t length, uint32_t start, uint32_t line) {
  TakeToken(code, text, length, start, line);
  if (state_ != 0) {
    // A value passed by: the dispatch would answer 1 and change nothing.
    previousCode_ = code_;
    return;
  }
  // MainLineStart's roads for the tokens a plain run hands over (never a
  // colon, a line break or the end), taken here without the dispatch.
  if (code == kTokSpecial) {
    // An atom at offset 0 takes the long way, since MainLineStart checks there for a binary
    // lead-in. So does an atom in recognised DER data, which may have to be cut by DerResumeAt.
    AppendLine();
  } else if (code == kTokAtom && start != 0 && derState_ != 3) {
    DerAtom();
    if (derState_ != 3) AppendLine();
  } else {
    MainLineStart();
  }
  AfterMainToken();
  previousCode_ = code_;
}

// Stands in for a run of tokens the caller has already joined: the line text ends up as if
// AppendLine had taken them one by one, and the last token becomes the current one. The warning
// countdown is not touched.
void MIMETokenParser::LineTokensPassed(const char* appended, uint32_t appendedLength, uint32_t firstStart,
                                       uint32_t firstPrevious, uint32_t code, const char* text, uint32_t length,
                                       uint32_t start, uint32_t line) {
  if (appendedLength > 0) {
    // The offset and the previous code belong to the first token of a line, so they are set only
    // while the line is still empty.
    if (lineText_.empty()) {
      lineOffset_ = firstStart;
      linePreviousCode_ = firstPrevious;
    }
    lineText_.Append(appended, appendedLength);
  }
  TakeToken(code, text, length, start, line);
  previousCode_ = code;
}

// True in the states where Dispatch merely answers 1 until the value ends, which lets a caller
// skip the tokens in between.
bool MIMETokenParser::PassesValue() const { return state_ == 2 || SkipState(state_); }

void MIMETokenParser::DerLinesPassed(uint32_t tags, const char* text, uint32_t length, uint32_t start,
                                     uint32_t line) {
  // Each tag atom added one to the countdown (DerAtom) and no warning was
  // waiting to take any off; the line's place and first token are set
  // again by the next token it keeps (AppendLine).
  TakeToken(kTokEol, text, length, start, line);
  lineText_.clear();
  countdown_ += tags;
  previousCode_ = kTokEol;
}

int32_t MIMETokenParser::Dispatch() {
  const uint32_t s = state_;
  if (s == 0) return MainLineStart();
  if (s == 1) return FieldDispatch();
  if (s == 2) {
    if (code_ == kTokEol || code_ == kTokEof) {
      int32_t r = WriteRecordAt(kRecFieldEnd, start_);
      state_ = 0;
      return r;
    }
    return 1;
  }
  if (SkipState(s)) return code_ == kTokEol ? EndOfField() : 1;
  if (s == 9 || s == 13 || s == 15 || s == 16) return Received();
  if (s >= 20 && s <= 30) return Date();
  if (s == 41) return ContentType();
  if (s == 42) return UnknownParameter();
  if (s == 44) return ContentSubtype();
  if (s == 46) return BoundaryFirst();
  if (s == 48 || s == 55) return NameValue();
  if (s == 50) return CharsetValue();
  if (s == 51) return BoundaryValue();
  if (s == 52) return SmimeTypeValue();
  if (s == 53 || s == 54) return Disposition();
  if (s == 57) return TransferEncoding();
  if (s == 66) return PartLineStart();
  if (s == 67 || s == 68) return PartFieldDispatch();
  if ((s >= 61 && s <= 64) || (s >= 69 && s <= 71)) return Body();
  return -1;  // a state never entered
}

void MIMETokenParser::AppendLine() {
  const size_t size = lineText_.size();
  // A full line keeps nothing more (binary data fills it at once).
  if (size >= kHeaderLineLimit) return;
  // An empty line text is what marks the start of a line. EndHeaderName later uses the offset as
  // the record's start, and the previous code to tell whether the line began after a line break.
  if (size == 0) {
    lineOffset_ = start_;
    linePreviousCode_ = previousCode_;
  }
  lineText_.Append(text_, length_);
}

bool MIMETokenParser::LineIsSmtp() const {
  return lineText_.size() >= 4 &&
         (strncasecmp(lineText_.data(), "HELO", 4) == 0 || strncasecmp(lineText_.data(), "DATA", 4) == 0);
}

int32_t MIMETokenParser::EndOfField() {
  int32_t r = WriteRecordAt(kRecFieldEnd, start_);
  // The next line belongs to the part header if one is open, otherwise to the main header.
  state_ = inPartHeader_ ? 66 : 0;
  structured = false;
  return r;
}

// Collects the tokens of a main header line until a colon, a line break or the end of input
// decides what the line was. Blanks are not added to the line text.
int32_t MIMETokenParser::MainLineStart() {
  switch (code_) {
    case kTokAtom:
      // A DER SEQUENCE at the very start: its length bytes may hold line
      // breaks before the object identifier comes.
      if (start_ == 0 && length_ >= 2 && uint8_t(text_[0]) == 0x30 && uint8_t(text_[1]) >= 0x80 &&
          uint8_t(text_[1]) <= 0x84) {
        derLead_ = true;
      }
      if (derState_ == 3) {
        if (!DerResumeAt()) return 1;
      } else {
        DerAtom();
      }
      // Tested again because DerResumeAt sets the state back to 0 when it finds a name; the
      // shortened atom then begins the line.
      if (derState_ != 3) AppendLine();
      return 1;
    case kTokSpecial:
      if (text_[0] != ':') {
        AppendLine();
        return 1;
      }
      // Inside DER data a colon is a byte like any other.
      if (InDerData()) {
        lineText_.clear();
        return 1;
      }
      if (lineText_.empty()) {
        DeferWarning(10004, code_);
      } else {
        int32_t r = EndHeaderName();
        // 2 means the line turned out to be a boundary delimiter. EndHeaderName has then already
        // set the next state, which must not be overwritten below.
        if (r <= 0 || r == 2) return r;
        NoteBlockStart(fieldLineStart_);
        if (keyword != 35) {
          ++knownFields_;
          // From now on ProcessToken no longer consults the action table, so odd tokens cannot
          // stop the parse.
          if (options_.enhancedTextId & 4) options_.fuzzy = true;
          comments = keyword != 27;
        }
      }
      fieldValue_ = start_ + 1;
      structured = true;
      state_ = 1;
      return 1;
    case kTokLwsp:
      if (!headersSeen && lineText_.empty()) DeferWarning(10004, code_);
      return 1;
    case kTokEol: {
      if (!headersSeen) {
        // Before any header is accepted, a line without a colon normally ends the parse with 0,
        // meaning not mail. Empty lines, binary data and fuzzy reading after a known field are let
        // through.
        if ((options_.fuzzy && knownFields_ > 0) || lineText_.empty() || InDerData()) {
          lineText_.clear();
          return 1;
        }
        if (LineIsSmtp()) return 1;  // the next line's words are appended
        lineText_.clear();
        return 0;
      }
      if (lineText_.empty()) return EndBlock();
      // Asked before EndHeaderName, which clears the line text.
      const bool smtp = LineIsSmtp();
      int32_t r = EndHeaderName();
      if (r <= 0 || r == 2) return r;
      if (!smtp) {
        DeferWarning(10004, code_);
        r = WriteRecordAt(kRecFieldEnd, start_);
      }
      return r;
    }
    case kTokEof: {
      int32_t r = EndHeaderName();
      if (r <= 0 || r == 2) return r;
      if (!headersSeen) return 1;
      return EndBlock();
    }
    default:
      if (derState_ != 3) DeferWarning(10000, 35);
      return 1;
  }
}

int32_t MIMETokenParser::EndBlock() {
  int32_t r;
  // A single-part header cut off by the end of input gets no block-end record. WriteRecord would
  // have closed the attributes on that record, so the other branch does it directly.
  if (!(code_ == kTokEof && !multipart && !inPartHeader_)) {
    if ((r = WriteRecordAt(kRecBlockEnd, start_, length_)) != 1) return r;
    headerMode = false;
    declarations_ = 0;
  } else if ((r = EndBlockAttributes(start_)) != 1) {
    return r;  // a header ended by the end of input keeps its text too
  }
  mainHeaderEnded_ = true;
  // The block ends behind the empty line: a two-byte line break at 200 puts the record at 202. At
  // the end of input one is added instead.
  if ((r = WriteRecordAt(kRecFieldEnd, start_ + (code_ == kTokEof ? 1 : length_))) != 1) return r;
  if (multipart) {
    // The preamble starts after the empty line.
    if ((r = WriteRecordAt(kRecPreamble, start_ + (code_ == kTokEof ? 1 : length_))) != 1) return r;
    // The preamble record stays open until a delimiter or the end of input writes its field end.
    delimiterPending_ = true;
    state_ = 63;
  } else {
    state_ = 61;
  }
  return 2;
}

int32_t MIMETokenParser::FieldDispatch() {
  switch (code_) {
    case kTokLwsp:
    case kTokComment:
      return 1;
    case kTokEol:
    case kTokEof: {
      int32_t r = WriteRecordAt(kRecFieldEnd, start_);
      state_ = 0;
      structured = false;
      return r;
    }
    default:
      break;
  }
  // Set when a value begins, not at the colon, so a known name with an empty value does not yet
  // count as a header.
  if (knownFields_ > 0) headersSeen = true;
  structured = false;
  comments = true;
  value_.clear();
  // Must run before the keyword can be changed to 35 below, so that the attribute keeps the
  // keyword found by the lookup.
  NoteFieldValue();
  uint8_t& seen = occurrences_[keyword & 0xFF];
  if (keyword == 35) {
    state_ = 2;
    // An unknown name with the X- prefix speaks for mail: it counts as known and adds 50, where
    // any other unknown name adds 2.
    if (xPrefix_) {
      ++known_;
      score_ += 50;
    } else {
      ++unknown_;
      score_ += 2;
    }
    return 3;
  }
  for (const FieldRoute& route : kRoutes) {
    if (route.keyword != keyword) continue;
    state_ = route.state;
    if (route.kind == 2 && !xPrefix_) {
      // Counts only with the X- prefix.
      keyword = 35;
      ++unknown_;
      score_ += 2;
      return 3;
    }
    // Only the first occurrence scores: three fields with keyword 36 add 100 once and raise known_
    // by one.
    if (!seen) {
      seen = 1;
      ++known_;
      score_ += route.kind == 1 && !xPrefix_ ? 60 : route.weight;
    }
    return 3;
  }
  return 1;
}

// Turns the collected line into a name record. Answers 1 when that is done or the line was empty,
// 2 if the line was a boundary delimiter and a new part was begun, otherwise what WriteRecord
// answered.
int32_t MIMETokenParser::EndHeaderName() {
  boundaryLine_ = false;
  if (lineText_.empty()) return 1;
  mimewords::Lookup lookup = mimewords::LookupKeyword(lineText_.view(), 0);
  xPrefix_ = lookup.xPrefix;
  keywordFlags_ = lookup.flags;
  const bool known = lookup.code != mimewords::kUnknownWord && lookup.code != 35;
  if (!known && multipart && linePreviousCode_ == kTokEol && lineText_.size() >= 2 && lineText_[0] == '-' &&
      lineText_[1] == '-') {
    bool closing = false;
    if (MatchCandidate(std::string(lineText_.view().substr(2)), &closing) > 0) {
      // A delimiter line where a header line was expected: the header
      // block ends here (a part without body).
      if (knownFields_ > 0) headersSeen = true;
      boundaryLine_ = true;
      AddWarning(10004, code_);
      const uint32_t savedStart = start_;
      // The delimiter's start is worked back from the current token: "--abc" with the line break
      // at 105 gives 100.
      const uint32_t at = start_ >= lineText_.size() ? start_ - uint32_t(lineText_.size()) : 0;
      lineText_.clear();
      int32_t r;
      // Readers of the records see the same sequence as for a regular part: block end, a body if a
      // part header was open, text before the delimiter, then the delimiter, each closed by a
      // field end.
      if ((r = WriteRecordAt(kRecBlockEnd, at, 2)) != 1 || (r = WriteRecordAt(kRecFieldEnd, at)) != 1) return r;
      // A part header cut short by the next delimiter is a part with an
      // empty body.
      if (inPartHeader_ &&
          ((r = WriteRecordAt(kRecBodyStart, at, 0, BodyFlags())) != 1 || (r = WriteRecordAt(kRecFieldEnd, at)) != 1)) {
        return r;
      }
      if ((r = WriteRecordAt(kRecPreamble, at)) != 1 || (r = WriteRecordAt(kRecFieldEnd, at)) != 1) return r;
      delimiterPending_ = false;
      ++parts_;
      encoding_ = 51;
      encrypted_ = false;
      inPartHeader_ = true;
      if ((r = WriteRecordAt(kRecDelimiter, at, closing || !matchedDigest_ ? 0 : kDelimiterOfDigest)) != 1 ||
          (r = WriteRecordAt(kRecFieldEnd, savedStart)) != 1) {
        return r;
      }
      if (closing) {
        state_ = 63;
        byteModeWanted = false;
      } else {
        state_ = 66;
        headerMode = true;
        byteModeWanted = true;
      }
      fieldLineStart_ = savedStart;
      return 2;
    }
  }
  // The line text is cleared below, so the keyword and the name's offset are all that remains of
  // it for the value that follows.
  keyword = known ? lookup.code : 35;
  fieldLineStart_ = lineOffset_;
  lineText_.clear();
  return WriteRecordAt(keyword, lineOffset_, 0, 1 | keywordFlags_);
}

// Compares the text after the leading "--" with the declared boundaries and answers 0 for none, 1
// for an opening and 2 for a closing delimiter. With boundary "abc", "abc" and "abc " open and
// "abc--" closes. "abcd" does not match it, but the loop goes on, so a later boundary "abcd" still
// can.
int32_t MIMETokenParser::MatchCandidate(const std::string& candidate, bool* closing) {
  for (size_t i = 0; i < boundaries_.size(); ++i) {
    Boundary& b = boundaries_[i];
    if (!b.hasText || b.text.size() > candidate.size()) continue;
    if (memcmp(candidate.data(), b.text.data(), b.text.size()) != 0) continue;
    // Set on a matching beginning, before the rest of the line is checked; CheckBoundariesAtEnd
    // reads it.
    boundarySeen_ = true;
    size_t at = b.text.size();
    bool close = candidate.size() >= at + 2 && candidate[at] == '-' && candidate[at + 1] == '-';
    size_t rest = close ? at + 2 : at;
    bool blanks = true;
    for (size_t k = rest; k < candidate.size() && blanks; ++k) blanks = candidate[k] == ' ' || candidate[k] == '\t';
    if (!blanks) {
      if (!close) continue;
      // "--" then other text: try it as a delimiter (it is not one).
      continue;
    }
    *closing = close;
    if (!close) {
      // Set only for an opening delimiter, so callers must look at closing before they use it.
      matchedDigest_ = b.digest;
      return 1;
    }
    // Closing the innermost level steps out by one. A closing delimiter of another level warns,
    // unless it repeats one already closed at depth 0, and the depth is then set to the boundary's
    // place in the list.
    if (b.depth == depth_) {
      depth_ = b.depth > 0 ? b.depth - 1 : 0;
      b.closed = true;
    } else {
      if (!(b.closed && depth_ == 0)) AddWarning(10002, 55);
      depth_ = uint32_t(i);
    }
    return 2;
  }
  return 0;
}

// If one header block declared several boundaries, the last two are merged into one level that
// keeps the newer text. declarations_ goes back to 0 at the end of a block, so nested parts are
// not merged.
void MIMETokenParser::CollapseBoundaries() {
  if (declarations_ <= 1 || boundaries_.size() < 2) return;
  Boundary& older = boundaries_[boundaries_.size() - 2];
  Boundary& newer = boundaries_.back();
  if (!older.hasText || !newer.hasText) return;
  // Compared before the move below, which leaves the newer text unspecified.
  if (older.text != newer.text) AddWarning(10025, code_);
  older.text = std::move(newer.text);
  older.hasText = true;
  older.depth = newer.depth > 0 ? newer.depth - 1 : 0;
  older.closed = newer.closed;
  older.digest = newer.digest;
  boundaries_.pop_back();
  if (depth_ > 0) --depth_;
}

// Reached at the end of input with a level still open. If the outermost boundary was closed, each
// unclosed inner one gets a warning; otherwise a single warning covers the whole message, and only
// if a delimiter was noticed.
void MIMETokenParser::CheckBoundariesAtEnd() {
  if (boundaries_.empty()) return;
  if (boundaries_[0].closed) {
    for (size_t i = 1; i < boundaries_.size(); ++i) {
      if (!boundaries_[i].closed) AddWarning(10024, code_);
    }
  } else if (boundarySeen_) {
    AddWarning(10023, code_);
  }
}

// Bit 0 is always set and exactly one encoding bit joins it; 51, the value set for each new part,
// falls to the default 0x10. Encoding 47 in an encrypted part gives 1 + 0x80 + 0x800 = 0x881.
uint32_t MIMETokenParser::BodyFlags() const {
  uint32_t flags = 1;
  switch (encoding_) {
    case 45: flags |= 0x20; break;
    case 46: flags |= 0x40; break;
    case 47: flags |= 0x80; break;
    case 48: flags |= 0x100; break;
    case 49: flags |= 0x200; break;
    case 50: flags |= 0x400; break;
    default: flags |= 0x10; break;
  }
  if (encrypted_) flags |= 0x800;
  return flags;
}

// Bodies, delimiter lines and part headers.
int32_t MIMETokenParser::Body() {
  auto bodyStart = [&]() { return WriteRecordAt(kRecBodyStart, start_, 0, BodyFlags()); };
  int32_t r = 1;
  // 61 and 62 are the body of a single-part message, 63 the text outside parts, and 69 and 70 a
  // part's body. 64 and 71 collect a possible delimiter line, begun in 63 and 70.
  switch (state_) {
    case 61:
      if (code_ == kTokEof) {
        r = WriteRecordAt(kRecEnd, start_);
        state_ = 0;
        return r != 1 ? r : headersSeen ? 2 : 0;
      }
      if ((r = bodyStart()) != 1) return r;
      state_ = 62;
      byteModeWanted = false;
      return 0;  // a single-part message is complete
    case 62:
      byteModeWanted = false;
      if (code_ == kTokEof && (r = WriteRecordAt(kRecFieldEnd, start_)) == 1) r = WriteRecordAt(kRecEnd, start_);
      return r;
    case 63:
      candidateStart_ = 0;
      // Only an atom at the start of a line can begin a delimiter. It is held back until the line
      // is complete, because the boundary may be split over several tokens.
      if (code_ == kTokAtom && (previousCode_ == kTokEol || lineStart) && length_ >= 2 && text_[0] == '-' &&
          text_[1] == '-') {
        candidate_.assign(text_ + 2, length_ - 2);
        candidateStart_ = start_;
        state_ = 64;
        byteModeWanted = true;
        lineStart = false;
        return 1;
      }
      if (code_ == kTokEof) {
        if (delimiterPending_) {
          delimiterPending_ = false;
          if ((r = WriteRecordAt(kRecFieldEnd, start_)) != 1) return r;
        }
        return WriteRecordAt(kRecEnd, start_);
      }
      lineStart = code_ == kTokEol;
      byteModeWanted = false;
      return 1;
    case 64:
    case 71:
      return CompleteCandidate(state_ == 71);
    case 69:
      if (code_ == kTokEof) {
        r = WriteRecordAt(kRecEnd, start_);
        state_ = 0;
        return r != 1 ? r : 0;
      }
      if ((r = bodyStart()) != 1) return r;
      state_ = 70;
      // The first token of the body goes on to state 70, since it may itself be a delimiter or a
      // line break.
      return 3;
    case 70:
      if (code_ == kTokEol) {
        lineStart = true;
        byteModeWanted = false;
        return 1;
      }
      // A delimiter line may start the body right after the empty line.
      if (code_ == kTokAtom && (lineStart || previousCode_ == kTokEol) && length_ >= 2 && text_[0] == '-' &&
          text_[1] == '-') {
        candidate_.assign(text_ + 2, length_ - 2);
        const uint32_t back = lexer_ ? lexer_->lineBreakLength() : 1;
        // The line break before a delimiter is not part of the body. With a two-byte break and the
        // delimiter at 500, the body ends at 498; if the body began at 500 it is empty, and the
        // end stays at 500.
        candidateStart_ = start_ >= back && start_ - back >= previous_.start ? start_ - back : start_;
        state_ = 71;
        byteModeWanted = true;
        return 1;
      }
      if (code_ == kTokEof) {
        if ((r = WriteRecordAt(kRecFieldEnd, start_)) == 1) r = WriteRecordAt(kRecEnd, start_);
        state_ = 63;
        return r;
      }
      lineStart = false;
      byteModeWanted = false;
      return 1;
    default:
      return -1;
  }
}

int32_t MIMETokenParser::CompleteCandidate(bool partBody) {
  if (partBody && code_ == kTokLwsp && length_ > 0 && text_[0] == '\t') return 1;
  if (code_ != kTokEol && code_ != kTokEof) {
    // Keeps the candidate at 32767 characters or fewer. A token that would exceed this is left out
    // whole.
    if (candidate_.size() + length_ + 1 < kCandidateLimit + 1) candidate_.append(text_, length_);
    return 1;
  }
  if (!partBody && code_ == kTokEof) {
    int32_t r = 1;
    if (delimiterPending_) {
      delimiterPending_ = false;
      if ((r = WriteRecordAt(kRecFieldEnd, start_)) != 1) return r;
    }
    return WriteRecordAt(kRecEnd, start_);
  }
  bool closing = false;
  int32_t m = MatchCandidate(candidate_, &closing);
  int32_t r = 1;
  if (m > 0) {
    // A part's body always has an open record to close. Outside parts there is one only while the
    // preamble is pending, so the text after a closing delimiter needs no field end.
    if (partBody || delimiterPending_) {
      if ((r = WriteRecordAt(kRecFieldEnd, candidateStart_)) != 1) return r;
      delimiterPending_ = false;
    }
    ++parts_;
    encoding_ = 51;
    encrypted_ = false;
    inPartHeader_ = true;
    if ((r = WriteRecordAt(kRecDelimiter, candidateStart_, closing || !matchedDigest_ ? 0 : kDelimiterOfDigest)) != 1)
      return r;
    if ((r = WriteRecordAt(kRecFieldEnd, start_)) != 1) return r;
    if (closing) {
      state_ = 63;
    } else {
      state_ = 66;
      headerMode = true;
      byteModeWanted = true;
    }
  } else {
    // Not a delimiter: return to the state the line came from, where it counts as ordinary text.
    // The current token is a line break or the end, so the next one starts a line.
    state_ = partBody ? 70 : 63;
    lineStart = true;
  }
  if (partBody && code_ == kTokEof) {
    if ((r = WriteRecordAt(kRecFieldEnd, start_)) == 1) r = WriteRecordAt(kRecEnd, start_);
    state_ = 63;
  }
  return r;
}

// The part-header counterpart of MainLineStart. It raises warnings at once instead of deferring
// them, as no binary detection runs here.
int32_t MIMETokenParser::PartLineStart() {
  byteModeWanted = true;
  switch (code_) {
    case kTokAtom:
      AppendLine();
      return 1;
    case kTokSpecial:
      if (text_[0] != ':') {
        AppendLine();
        return 1;
      }
      if (lineText_.empty()) {
        AddWarning(10004, code_);
      } else {
        int32_t r = EndHeaderName();
        if (r <= 0) return r;
        // A delimiter cut the header short and the next state is already set. The answer is 1, not
        // 2, so the parse simply carries on.
        if (r == 2) return 1;
        NoteBlockStart(fieldLineStart_);
        if (keyword != 35) {
          ++knownFields_;
          if (options_.enhancedTextId & 4) options_.fuzzy = true;
          comments = keyword != 27;
        }
      }
      fieldValue_ = start_ + 1;
      structured = true;
      state_ = 67;
      return 1;
    case kTokEol: {
      if (!lineText_.empty()) {
        AddWarning(10004, code_);
        int32_t r = EndHeaderName();
        return r == 2 ? 1 : r;
      }
      int32_t r;
      // An empty line ends the part header. This record makes WriteRecord close the attribute
      // block, and state 69 then waits for the body's first token.
      if ((r = WriteRecordAt(kRecBlockEnd, start_, length_)) != 1) return r;
      headerMode = false;
      declarations_ = 0;
      if ((r = WriteRecordAt(kRecFieldEnd, start_ + length_)) != 1) return r;
      state_ = 69;
      return 1;
    }
    case kTokEof: {
      int32_t r = EndHeaderName();
      if (r <= 0) return r;
      state_ = 69;
      return WriteRecordAt(kRecEnd, start_);
    }
    case kTokLwsp:
      if (!lineText_.empty()) return 1;
      AddWarning(10013, code_);
      return 1;
    default:
      AddWarning(10013, code_);
      return 1;
  }
}

// Handles the value of a part-header field: state 67 waits for its first real token, state 68
// passes over the rest. Unlike FieldDispatch it leaves the counters and the score alone, so parts
// do not affect IsMIMEConfirmed through them.
int32_t MIMETokenParser::PartFieldDispatch() {
  if (state_ == 68) {
    if (code_ == kTokEol || code_ == kTokEof) {
      int32_t r = WriteRecordAt(kRecFieldEnd, start_);
      state_ = 66;
      structured = false;
      return r;
    }
    return 1;
  }
  switch (code_) {
    case kTokLwsp:
    case kTokComment:
      return 1;
    case kTokEol:
    case kTokEof: {
      int32_t r = WriteRecordAt(kRecFieldEnd, start_);
      state_ = 66;
      structured = false;
      return r;
    }
    case kTokSpecial:
    case kTokAtom:
    case kTokQuoted:
    case kTokDomainLiteral:
    case kTokAngle:
      structured = false;
      NoteFieldValue();
      if (keyword == 36) {
        // Cleared per field, so that what an earlier field left behind does not carry over into
        // this value.
        fieldMultipart_ = fieldDigest_ = false;
        state_ = 41;
      } else if (keyword == 37) {
        state_ = 53;
      } else if (keyword == 39) {
        state_ = 57;
        value_.clear();
      } else {
        state_ = 68;
      }
      // The token that chose the state is also the first one of the value, so it has to be read
      // again there.
      return 3;
    default: {
      AddWarning(10013, code_);
      int32_t r = WriteRecordAt(kRecFieldEnd, start_);
      state_ = 66;
      return r;
    }
  }
}

}  // namespace mimetok
