// The MIME token machine: the grammar half of mail reading. The tokenizer
// (mimetokenizer.h) hands it one token at a time; an 82-state machine walks
// the main header, the grammar of the fields it knows (content fields,
// Received, Date), part headers and the bodies between delimiter lines, and
// writes one 16-byte record per structural event into the ".tok" work file:
//   u32 code, u32 start offset, u32 length, u32 flags (little-endian),
// with the name of a part after each "name"/"filename" record as a u32
// byte count and that many bytes (its NUL included). The machine also keeps
// the facts a reader of the message wants: the date, the header score, the
// declared boundaries and the secure-message kind.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "decomposer/core/scratch.h"
#include "decomposer/io/fileops.h"

class IDecContainerObjectEx;
class CMIMEAttributeCollection;
namespace mimewarn {
class MIMEWarnings;
}

namespace mimetok {

// Token codes.
enum : uint32_t {
  kTokLwsp = 0,
  kTokEol = 3,
  kTokSpecial = 4,
  kTokAtom = 5,
  kTokQuoted = 6,
  kTokDomainLiteral = 7,
  kTokComment = 8,
  kTokAngle = 9,
  kTokEof = 11,
};

// Record codes the machine writes itself (the rest are keyword codes).
enum : uint32_t {
  kRecReceivedWord = 5,
  kRecEnd = 11,
  kRecFieldEnd = 12,
  kRecBlockEnd = 13,
  kRecPreamble = 43,
  kRecBodyStart = 44,
  kRecHost = 54,
  kRecDelimiter = 55,
  kRecNameEnd = 140,
};

// The third word of a delimiter record whose boundary a multipart/digest
// declared: a part there without a Content-Type is a message (RFC 2046).
inline constexpr uint32_t kDelimiterOfDigest = 1;

inline constexpr uint32_t kRecordSize = 16;
inline constexpr uint32_t kRecordBufferSize = 66561;
inline constexpr uint32_t kRecordFlushAt = 66544;
inline constexpr uint32_t kNameStringLimit = 65536;

struct TokenRecord {
  uint32_t code = 0, start = 0, length = 0, flags = 1;
};

struct TokenDate {
  uint32_t year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t zone = 0;  // hours for named and military zones, minutes for numeric ones
};

struct TokenOptions {
  bool fuzzy = false;          // every token of the main header is taken
  uint8_t translateNull = '.';  // replaces NUL bytes in names (0: kept)
  uint32_t minScanBytes = 0;    // below this offset a stray token does not stop the parse
  uint32_t enhancedTextId = 0;  // bit 4: a known field switches fuzzy mode on
  uint64_t tokLimit = 256ull << 20;  // ".tok" bytes; past it the parse ends as at end of input
  uint32_t maxBoundaries = 1024;     // declarations kept; later ones are dropped
  bool mainHeaderWarnings = true;    // false: warnings of the main header are counted, not recorded
  uint32_t strength = 0;             // identification strength, 0 to 5 (above 5: 3)
  uint32_t headerText = 1u << 20;    // header bytes a block's attributes keep; later fields are not added
  uint32_t collections = 65536;      // header blocks given to the container as attributes
  uint64_t collectionText = 64ull << 20;  // header bytes of all those blocks together
};

// The thresholds of one identification strength level.
struct MIMEStrengthThresholds {
  uint32_t minKnown, minScore, minKnownPercent, maxWarningPercent, maxWarnings;
};
// Fills the thresholds of a level (above 5: 3); false for level 0, which
// makes no decision.
bool MIMEGetStrengthThresholds(uint32_t level, MIMEStrengthThresholds* out);

class MIMETokenizer;

// The header line the machine collects up to the colon: its first 128
// bytes, kept inside the machine (a string of its own cost an allocation
// for nearly every text looked at, most of them binary data).
class TokLineText {
 public:
  static constexpr uint32_t kLimit = 128;
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  void clear() { size_ = 0; }
  char operator[](size_t i) const { return text_[i]; }
  const char* data() const { return text_; }
  std::string_view view() const { return std::string_view(text_, size_); }
  // As many of text's bytes as there is room for.
  void Append(const char* text, size_t length) {
    const size_t n = std::min<size_t>(length, kLimit - size_);
    if (n == 1) {
      text_[size_] = text[0];
    } else {
      memcpy(text_ + size_, text, n);
    }
    size_ += uint32_t(n);
  }

 private:
  char text_[kLimit];
  uint32_t size_ = 0;
};

class MIMETokenParser : public decomposer::DecRecycled<MIMETokenParser> {
 public:
  // creator makes the empty ".tok" work file and gives its path; it runs at
  // the first record. warnings and container may be null.
  using Creator = std::function<bool(std::string* path)>;
  MIMETokenParser(TokenOptions options, Creator creator, mimewarn::MIMEWarnings* warnings,
                  IDecContainerObjectEx* container);
  ~MIMETokenParser();
  MIMETokenParser(const MIMETokenParser&) = delete;
  MIMETokenParser& operator=(const MIMETokenParser&) = delete;

  void SetLexer(const MIMETokenizer* lexer) { lexer_ = lexer; }

  // 1 continue, 0 stop (not mail, or the parse is complete), 2 the main
  // header block is complete, -1 failure, -6 out of memory.
  int32_t ProcessToken(uint32_t code, const char* text, uint32_t length, uint32_t start, uint32_t line);
  // ProcessToken's work on an atom, a special other than a colon or blanks
  // in state 0, where the machine answers 1: the tokenizer's runs over a
  // header line call it when no tap sees the tokens and nothing is capped.
  // In the states that pass a field's value by (PassesValue), the same
  // tokens only become the current token.
  void PlainToken(uint32_t code, const char* text, uint32_t length, uint32_t start, uint32_t line);
  // A state that takes every token but a line break or the end with 1 and
  // changes nothing: the value of a field the machine does not read.
  bool PassesValue() const;
  // Whether PlainToken's work on a header line's tokens in state 0 is only
  // to add the atoms and specials to the line (no DER data, no deferred
  // warning, nothing capped, no tap).
  bool LineTokensAppendOnly() const {
    return state_ == 0 && derState_ == 0 && !warningPending_ && !capped_ && !tap && !tapOnly;
  }
  uint32_t previousCode() const { return previousCode_; }
  // How many more bytes the header line being collected keeps.
  uint32_t LineRoom() const { return uint32_t(TokLineText::kLimit - lineText_.size()); }
  // Whether blanks handed over now would defer a warning (MainLineStart).
  bool LineEmptyBeforeHeaders() const { return lineText_.empty() && !headersSeen; }
  // PlainToken's work on a header line's tokens, while
  // LineTokensAppendOnly holds, in one step: appended is the text of the
  // atoms and specials in order, the first of them at firstStart after a
  // token of code firstPrevious; the last token handed over becomes the
  // current one.
  void LineTokensPassed(const char* appended, uint32_t appendedLength, uint32_t firstStart, uint32_t firstPrevious,
                        uint32_t code, const char* text, uint32_t length, uint32_t start, uint32_t line);
  // Whether the tokenizer may pass lines of DER data in one step
  // (MIMETokenizer::DerLines): before any header, in state 0 with only the
  // identifier's tag seen, no warning waiting, no tap and nothing capped.
  bool DerLinesAllowed() const {
    return state_ == 0 && !headersSeen && derState_ == 1 && !warningPending_ && !structured && !tap && !tapOnly &&
           !capped_;
  }
  // The machine after such lines, as their tokens one by one leave it: the
  // last token the line break (text, length, start, line), the line it
  // collects empty, and `tags` more atoms that were the identifier's tag.
  void DerLinesPassed(uint32_t tags, const char* text, uint32_t length, uint32_t start, uint32_t line);
  // Writes out the record buffer and closes the ".tok" file (it stays on
  // disk until this object goes): false when the writing fell short.
  bool CloseWorkFile();
  const std::string& tokPath() const { return tokPath_; }
  uint64_t tokBytes() const { return tokWritten_ + fill_; }
  bool capped() const { return capped_; }
  bool failed() const { return tokFailed_; }
  // A multipart declaration past the kept ones was passed over: the parts
  // below it were not taken apart.
  bool boundariesDropped() const { return boundariesDropped_; }

  void AddWarning(uint32_t code, uint32_t argument);

  // Header blocks become attribute collections read from input (may be
  // null: no attributes).
  void SetInput(DecFile input) { input_ = input; }
  // The identification decision on the main header's statistics.
  bool IsMIMEConfirmed() const;
  // Attaches the main header's collection to the container; from then on
  // each part header's collection is attached when its block ends. 1, or
  // -6 when a new collection cannot be made.
  int32_t CommitAttributes();
  uint32_t attachedCollections() const { return attached_; }

  // DER-wrapped messages: where the header parse resumed inside the binary
  // data (0xFFFFFFFF: not a DER message).
  uint32_t derResume() const { return derResume_; }
  uint32_t derState() const { return derState_; }
  // The tokenizer forgets the line style it took from the binary data.
  bool lineStyleReset = false;

  // Sees every token first (tests and fuzzing); with tapOnly the machine
  // itself does not run.
  std::function<void(uint32_t code, const char* text, uint32_t length, uint32_t start, uint32_t line)> tap;
  bool tapOnly = false;
  // The secure-message kinds found are given to the container object.
  bool reportKinds = true;

  // Switches the tokenizer reads.
  bool structured = false;
  bool comments = false;
  bool headerMode = true;
  bool byteModeWanted = true;
  bool binary = false;
  bool headersSeen = false;
  bool multipart = false;
  uint32_t keyword = 35;  // of the current field name
  bool lineStart = false;  // a body line is starting (set by a block skip too)

  // Facts.
  const TokenDate& date() const { return date_; }
  uint32_t known() const { return known_; }
  uint32_t unknown() const { return unknown_; }
  uint32_t score() const { return score_; }
  uint32_t warnings() const { return warnings_; }
  uint32_t parts() const { return parts_; }
  uint32_t depth() const { return depth_; }
  uint32_t secureKind() const { return secureKind_; }
  uint32_t state() const { return state_; }
  const std::string& charset() const { return charset_; }
  struct Boundary {
    std::string text;
    bool hasText = false;
    uint32_t depth = 0;
    bool closed = false;
    bool digest = false;  // declared by a multipart/digest
  };
  const std::vector<Boundary>& boundaries() const { return boundaries_; }


 private:
  // The token handed over becomes the current one, with a fresh record.
  void TakeToken(uint32_t code, const char* text, uint32_t length, uint32_t start, uint32_t line);
  int32_t Dispatch();
  uint32_t BodyFlags() const;
  void ReportKind(uint32_t kind);
  void CheckSmimeName(std::string_view value);  // of a body start record: the part's transfer encoding
  int32_t WriteRecord();
  int32_t WriteRecordAt(uint32_t code, uint32_t start, uint32_t length = 0, uint32_t flags = 1);
  int32_t WriteStringRecord();
  bool FlushBuffer();
  int32_t EndHeaderName();
  int32_t MatchCandidate(const std::string& candidate, bool* closing);
  void CollapseBoundaries();
  int32_t EndOfField();
  int32_t EndBlock();
  void CheckBoundariesAtEnd();
  void AppendLine();
  void AppendValue();
  bool LineIsSmtp() const;
  std::string_view Token() const { return std::string_view(text_, length_); }

  int32_t MainLineStart();     // 0
  int32_t FieldDispatch();     // 1
  int32_t Received();          // 9, 13, 15, 16
  int32_t Date();              // 20 to 30
  int32_t DateYear(uint32_t value);
  int32_t ContentType();       // 41
  int32_t ContentSubtype();    // 44
  int32_t UnknownParameter();  // 42
  int32_t BoundaryFirst();     // 46
  int32_t BoundaryValue();     // 51
  void EndBoundaryValue();
  int32_t NameValue();         // 48, 55
  int32_t CharsetValue();      // 50
  int32_t SmimeTypeValue();    // 52
  int32_t Disposition();       // 53, 54
  int32_t TransferEncoding();  // 57
  void EvaluateEncoding();
  int32_t PartFieldDispatch(); // 67, 68
  int32_t Body();              // 61 to 64, 69 to 71
  int32_t PartLineStart();     // 66
  int32_t CompleteCandidate(bool partBody);
  void NoteSubtypeWord();
  // The subtype word of a multipart type: digest marks the field.
  void NoteDigestSubtype(uint32_t word);
  int32_t WriteTypeWord(uint32_t code);
  // State 0's warnings wait a few tokens: a DER prefix passes without one.
  void DeferWarning(uint32_t code, uint32_t argument);
  void AfterMainToken();
  void DerAtom();
  // Before any header: binary DER data is being passed over (its first
  // 64 bytes when the input began with a DER SEQUENCE, or once the
  // object identifier's tag was seen).
  bool InDerData() const { return !headersSeen && (derState_ != 0 || (derLead_ && start_ < 64)); }
  bool DerResumeAt();
  // Attribute collections.
  void NoteBlockStart(uint32_t offset);
  void NoteFieldValue();
  void AddFieldAttribute(uint32_t end);
  int32_t EndBlockAttributes(uint32_t end);
  bool AttachCollection();
  void NoteCharsetAttribute();

  TokenOptions options_;
  Creator creator_;
  mimewarn::MIMEWarnings* warningSink_;
  IDecContainerObjectEx* container_;
  const MIMETokenizer* lexer_ = nullptr;

  // ".tok" work file.
  std::string tokPath_;
  DecFile tok_ = nullptr;
  bool tokFailed_ = false;
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t fill_ = 0;
  uint64_t tokWritten_ = 0;
  bool capped_ = false;

  // Current token.
  uint32_t code_ = 0;
  const char* text_ = "";
  uint32_t length_ = 0;
  uint32_t start_ = 0;
  uint32_t line_ = 1;
  uint32_t previousCode_ = kTokEol;

  uint32_t state_ = 0;
  TokenRecord record_;
  TokenRecord previous_;
  bool delimiterPending_ = false;  // the preamble's record is open
  bool inPartHeader_ = false;
  bool xPrefix_ = false;
  uint32_t keywordFlags_ = 0;
  uint32_t encoding_ = 51;
  bool encrypted_ = false;
  bool unknownEncodingWord_ = false;
  bool dispositionWordSeen_ = false;
  bool afterDispositionWord_ = false;
  bool extendedBoundary_ = false;
  bool boundaryDropped_ = false;
  // The current Content-Type field's type is multipart, its subtype digest.
  bool fieldMultipart_ = false, fieldDigest_ = false;
  // The boundary of the delimiter line last matched was a digest's.
  bool matchedDigest_ = false;
  bool boundariesDropped_ = false;
  bool smimeNameMode_ = false, signatureMode_ = false, kindReported_ = false;
  uint32_t secureKind_ = 0;

  TokLineText lineText_;  // header line up to the colon
  uint32_t lineOffset_ = 0;
  uint32_t linePreviousCode_ = kTokEol;
  uint32_t fieldLineStart_ = 0;
  bool boundaryLine_ = false;

  std::string value_;
  std::string name_;
  bool hasName_ = false;
  std::string charset_;
  uint32_t charsetStart_ = 0;
  uint32_t parts_ = 0;

  std::vector<Boundary> boundaries_;
  uint32_t depth_ = 0;
  uint32_t declarations_ = 0;       // of the current header block
  uint32_t allDeclarations_ = 0;
  bool boundarySeen_ = false;
  std::string candidate_;
  uint32_t candidateStart_ = 0;

  TokenDate date_;
  uint32_t known_ = 0, unknown_ = 0, score_ = 0, warnings_ = 0, knownFields_ = 0;
  bool lineBreakCounted_ = false;
  bool mainHeaderEnded_ = false;
  std::array<uint8_t, 256> occurrences_{};

  // DER detection: 0 none, 1 tag seen, 2 prefix seen, 3 recognised.
  uint32_t derState_ = 0;
  uint32_t derResume_ = 0xFFFFFFFF;
  bool derLead_ = false;  // the input began with a DER SEQUENCE
  bool warningPending_ = false;
  uint32_t pendingCode_ = 0, pendingArgument_ = 0, countdown_ = 0;
  std::string pendingText_;

  // Attributes.
  DecFile input_ = nullptr;
  std::unique_ptr<CMIMEAttributeCollection> collection_;
  // The first collection is made at its first use, not with the parser:
  // most texts looked at are no message and never use one.
  bool collectionMade_ = false;
  CMIMEAttributeCollection* Collection();
  bool attachMode_ = false;
  int64_t blockStart_ = -1;
  int64_t fieldKeyword_ = -1, fieldName_ = -1, fieldValue_ = -1;
  uint32_t attached_ = 0;
  uint64_t attachedText_ = 0;
};

}  // namespace mimetok
