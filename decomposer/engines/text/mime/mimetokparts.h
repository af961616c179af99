// The parts of a MIME message read back from the token machine's ".tok"
// records: each body with its byte range, transfer encoding, names (RFC
// 2047 words, RFC 2231 sections) and content-type word; the layout of
// header blocks, preamble and bodies for the message interface; and the
// header edits that a replaced part needs, found from the same records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decomposer/io/fileops.h"

namespace mimetok {

struct TokPart {
  uint32_t start = 0;
  int64_t end = -1;           // inclusive; start - 1 for an empty body
  uint32_t headerStart = 0;   // the part's delimiter record start; 0 without one
  bool hasDelimiter = false;
  uint64_t delimiterRecord = 0;  // position of that record in the ".tok" file
  uint32_t encoding = 51;     // keyword code: 45 base64 ... 51 none, 29 encrypted
  std::string name, name2;
  uint32_t charset = 0;
  uint32_t partKind = 0;      // 1 for the first part described
  int32_t contentType = -1;   // the first type word of the last Content-Type field
  bool attachment = false;    // Content-Disposition began with "attachment"
  bool digestDefault = false; // no Content-Type, directly in a multipart/digest: a message
};

// One piece of the layout: 1001 preamble, 1002 header block, 1003 body.
struct TokLayout {
  uint32_t kind = 0;
  uint32_t start = 0;
  int64_t end = -1;
  uint32_t encoding = 51;
  std::string name, name2;
  uint32_t charset = 0;
};

// A header edit: bytes start..end (end = start - 1: an insertion before
// start) become text. nameKey is set when the edit replaces a name
// parameter whose name begins before start (the caller finds it).
struct TokHeaderEdit {
  uint32_t start = 0;
  uint32_t end = 0;
  std::string text;
  const char* nameKey = nullptr;
};

class MIMETokenParts {
 public:
  explicit MIMETokenParts(std::string tokPath);
  ~MIMETokenParts();
  MIMETokenParts(const MIMETokenParts&) = delete;
  MIMETokenParts& operator=(const MIMETokenParts&) = delete;

  // 1 a part, 0 no more parts, -1 failure, -6 out of memory.
  int32_t FirstPart(TokPart* part);
  int32_t NextPart(TokPart* part);
  // 0 a piece, 3 the end, 100 failure, 101 out of memory.
  int32_t FirstForRewrite(TokLayout* piece);
  int32_t NextForRewrite(TokLayout* piece);
  // The edits that describe base64 data under a new name and type (either
  // may be null) in the header block of part. 1, or -1 on a read failure.
  int32_t RewriteHeaders(const TokPart& part, const std::string* newName, const std::string* newType,
                         const std::string& eol, std::vector<TokHeaderEdit>* edits);

 private:
  struct Record {
    uint32_t code = 0, start = 0, third = 0, flags = 0;
  };
  struct NameList;
  bool Open();
  bool Seek(uint64_t position);
  // 1 a record, 0 the end of the file, -1 a read failure.
  int32_t Read(Record* record);
  bool ReadBytes(void* to, size_t count);
  bool SkipBytes(uint64_t count);
  int32_t ReadName(NameList* list, const Record& record, bool keep);
  int32_t Describe(NameList* names, NameList* files, uint32_t headerStart, std::string* name, std::string* name2,
                   uint32_t* charset);

  std::string path_;
  DecFile tok_ = nullptr;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t at_ = 0, size_ = 0;
  uint64_t position_ = 0;  // of buffer_[at_]
  bool done_ = false;
  bool firstMark_ = false;
  bool inField_ = false;
  uint32_t previous_ = 0;
  uint32_t headerStart_ = 0;
  bool hasDelimiter_ = false;
  uint64_t delimiterRecord_ = 0;
  int32_t contentType_ = -1;
  bool attachment_ = false;
  bool inDigest_ = false;  // the part's delimiter was a multipart/digest's
  // The layout reading.
  bool layoutOpen_ = false, layoutField_ = false, layoutHold_ = false;
  TokLayout layout_;
  bool blockNamed_ = false;
  std::string blockName_, blockName2_;
  uint32_t blockCharset_ = 0;
};

// The transfer-encoding keyword that a body record's flags carry.
uint32_t EncodingOfFlags(uint32_t flags);

}  // namespace mimetok
