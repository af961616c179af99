// CMIMEParser: walks a MIME message part by part straight from the
// container stream: header blocks, multipart bodies with their delimiter
// lines, nested message/rfc822 parts; names each leaf part (RFC 2047 and
// RFC 2231 names), notes its transfer encoding and the byte ranges that a
// rewrite touches, and reports the secure-message kind (S/MIME, PGP) that
// its content types show. Memory stays bounded by the caps below whatever
// the input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "decomposer/engines/text/mime/mimeattr.h"
#include "decomposer/engines/text/mime/mimewarn.h"
#include "decomposer/io/fileops.h"

class IDecContainerObjectEx;

namespace mimeparse {

// Transfer encodings by their keyword codes.
enum : uint32_t {
  kEncBase64 = 45,
  kEncUUE = 46,
  kEnc7bit = 47,
  kEnc8bit = 48,
  kEncQP = 49,
  kEncBinary = 50,
  kEncNone = 51,
  kEncEncrypted = 29,
};

struct ParserCaps {
  uint32_t headerText = 1u << 20;    // header bytes kept per block; later fields are dropped
  uint32_t nameBytes = 65536;        // a part's name
  uint32_t boundaries = 1024;        // open boundary declarations
  uint32_t nesting = 64;             // message/rfc822 levels taken apart
  uint32_t lineKeep = 32768;         // bytes of a line kept for matching
  uint32_t nameSections = 1024;      // RFC 2231 sections of one name
  uint32_t collections = 65536;      // header blocks given to the container as attributes
};

// One field's byte range: from its line start to its last byte before the
// line ending of its last line.
struct FieldRange {
  bool present = false;
  uint32_t start = 0;
  uint32_t end = 0;  // exclusive
};

struct Param {
  std::string name;   // lower case, without RFC 2231 suffix
  std::string raw;    // the parameter as written (name=value), for rewrites
  std::string value;  // unquoted
  int32_t section = -1;
  bool extended = false;
  bool numbered = false;  // name*N or name*N*
};

struct ContentField {
  std::string type;     // lower case
  std::string subtype;  // lower case
  std::string subtypeRaw;
  bool subtypeFollowed = false;  // ";" or a blank follows the subtype on its line
  std::vector<Param> params;
};

struct Part {
  uint32_t headerStart = 0;   // the delimiter line (0 for the main header)
  uint32_t deleteStart = 0;   // the line break before the delimiter line, when any
  uint32_t bodyStart = 0;
  int64_t bodyEnd = -1;       // inclusive; below bodyStart for an empty body
  uint32_t encoding = kEncNone;
  bool encrypted = false;
  std::string name;
  std::string name2;
  uint32_t charset = 0;
  uint32_t partKind = 0;
  FieldRange contentType, disposition, transferEncoding;
  ContentField type;
  ContentField dispositionValue;
  uint32_t blankStart = 0;  // the empty line that ends the header block
  uint32_t blankLength = 0;
  bool hasBlank = false;
  bool digestDefault = false;  // no Content-Type, directly in a multipart/digest: a message
};

// One piece of the message's layout, in file order: a header block
// (1002, from its delimiter line to the end of its empty line), a multipart
// preamble (1001) or a leaf body (1003, with its names and encoding).
inline constexpr uint32_t kRecordMessage = 1000;
inline constexpr uint32_t kRecordPreamble = 1001;
inline constexpr uint32_t kRecordHeader = 1002;
inline constexpr uint32_t kRecordBody = 1003;

struct StructureRecord {
  uint32_t kind = 0;
  uint32_t start = 0;
  int64_t end = -1;  // inclusive
  uint32_t encoding = 51;
  std::string name, name2;
  uint32_t charset = 0;
};

struct MessageDate {
  uint32_t year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Buffered lines of the stream: each line with its offset, its first bytes
// and the length of its line ending (CR LF, LF or a lone CR).
class LineReader {
 public:
  struct Line {
    uint32_t offset = 0;
    uint32_t length = 0;  // without the ending
    uint32_t ending = 0;
    std::string text;     // the first lineKeep bytes
  };
  LineReader(DecFile input, uint32_t start, uint32_t end, uint32_t keep);
  bool Next(Line* line);  // false at the end
  bool failed() const { return failed_; }
  uint32_t lineEndingKind() const { return endingKind_; }  // 1 CR, 2 LF, 3 CR LF
  DecFile input() const { return input_; }
  uint32_t lineNumber() const { return lineNumber_; }

 private:
  bool Fill();
  DecFile input_;
  uint64_t position_;  // of buffer_[0]
  uint64_t end_;
  std::vector<uint8_t> buffer_;
  size_t at_ = 0, size_ = 0;
  uint32_t keep_;
  bool failed_ = false;
  uint32_t endingKind_ = 0;
  uint32_t lineNumber_ = 0;
};

class CMIMEParser {
 public:
  CMIMEParser(DecFile input, uint32_t start, uint32_t end, IDecContainerObjectEx* container,
              ParserCaps caps = ParserCaps());
  // Header blocks are attached to the container as attribute collections;
  // `attached` counts those already attached by an earlier walk of the
  // same container, which this walk passes over.
  void AttachAttributesTo(uint32_t* attached) { attached_ = attached; }
  // Where the layout records go as the walk meets them (may be null).
  void SetStructureSink(std::vector<StructureRecord>* sink) { structure_ = sink; }
  // Where the walk's format warnings are recorded (may be null).
  void SetWarnings(mimewarn::MIMEWarnings* warnings) { warningSink_ = warnings; }
  // Whether the kinds found go to the container (another reader may own
  // that report).
  void SetReportKinds(bool report) { reportKinds_ = report; }
  // 1 a part, 0 no more, -1 a read failure.
  int32_t NextPart(Part* part);
  // The RFC 2231 suffix of a parameter name (name*, name*N, name*N*): 1
  // and where it starts (*nameLength) when the text ends in a valid one.
  static int32_t ParseSectionSuffix(const char* text, uint32_t length, uint8_t* encoded, uint8_t* numbered,
                                    uint32_t* section, uint32_t* nameLength = nullptr);
  // An RFC 2231 value charset'language'text decoded in place: the text
  // after the second apostrophe with %XX escapes turned into bytes (an
  // incomplete escape stays as written); NUL-terminated. A value without
  // two apostrophes is left unchanged.
  static void PercentDecode(char* value, uint32_t* length);
  uint32_t secureKind() const { return secureKind_; }
  uint32_t warnings() const { return warnings_; }
  // A multipart body past the open declarations kept was read as one part.
  bool ceilingHit() const { return ceilingHit_; }
  uint32_t lineEndingKind() const { return lines_.lineEndingKind(); }
  const MessageDate& date() const { return date_; }

 private:
  struct Header {
    std::unique_ptr<CMIMEAttributeCollection> attributes;
    uint32_t blockStart = 0, blockEnd = 0;
    bool blockStarted = false;
    uint32_t typeValueStart = 0, typeValueEnd = 0;  // the last Content-Type field's value
    bool typeValue = false;
    FieldRange contentType, disposition, transferEncoding;
    std::string contentTypeText, dispositionText, encodingText, dateText;
    uint32_t blankStart = 0, blankLength = 0;
    bool hasBlank = false;
    bool endedByDelimiter = false;
  };
  enum class Phase { kHeader, kSkip, kDone };
  bool ReadHeader(Header* header);
  void AddField(Header* header, uint32_t keyword, uint32_t nameOffset, uint32_t valueOffset, uint32_t end);
  void AttachAttributes(Header* header);
  int32_t MatchDelimiter(const LineReader::Line& line, bool* closing);
  void OnDelimiter(int32_t index, bool closing, const LineReader::Line& line);
  void DescribeLeaf(const Header& header, Part* part);
  void NoteSecureKind(const ContentField& type, const ContentField& disposition, Part* part);
  void ReportKind(uint32_t kind);
  void Warn(uint32_t code, uint32_t argument, const LineReader::Line& line);
  void CheckEnd();
  std::string BuildName(const std::vector<Param>& params, const char* key, uint32_t* charset, bool* found);
  void PushBoundary(const std::string& boundary, bool digest);
  void PopTo(size_t size);

  LineReader lines_;
  IDecContainerObjectEx* container_;
  ParserCaps caps_;
  Phase phase_ = Phase::kHeader;
  uint32_t headerStart_ = 0;
  uint32_t deleteStart_ = 0;
  bool main_ = true;
  uint32_t nesting_ = 0;
  std::vector<std::string> boundaries_;
  std::vector<bool> digests_;  // beside boundaries_: declared by a multipart/digest
  bool delimiterOfDigest_ = false;  // the header being read follows a digest's delimiter
  std::unordered_map<std::string, uint32_t> open_;  // boundary -> open count
  bool pendingLine_ = false;
  LineReader::Line line_;
  uint32_t previousEnding_ = 0;
  uint32_t parts_ = 0;
  uint32_t secureKind_ = 0;
  bool nameMode_ = false, signatureMode_ = false, kindReported_ = false;
  uint32_t warnings_ = 0;
  MessageDate date_;
  uint32_t* attached_ = nullptr;
  uint32_t blocks_ = 0;
  mimewarn::MIMEWarnings* warningSink_ = nullptr;
  std::vector<StructureRecord>* structure_ = nullptr;
  bool preamblePending_ = false;
  uint32_t preambleStart_ = 0;
  void Emit(uint32_t kind, uint32_t start, int64_t end, const Part* part = nullptr);
  uint32_t declarations_ = 0;
  bool boundarySeen_ = false;
  bool endChecked_ = false;
  bool reportKinds_ = true;
  bool ceilingHit_ = false;
};

MessageDate ParseDate(const std::string& text);
ContentField ParseContentField(const std::string& value, bool withSubtype);

}  // namespace mimeparse
