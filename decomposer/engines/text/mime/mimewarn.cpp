/*
 * Tallies format warnings and, when logging is on, appends them to a binary work file that the
 * first logged warning creates. Add counts before it looks at the logging limits, so counted_
 * keeps growing when the file is full or can't be made. After Close, path_ stays set, which stops
 * Add from making a second file and lets the destructor remove the first.
 */
#include "decomposer/engines/text/mime/mimewarn.h"

#include "decomposer/core/idecobject.h"
#include "decomposer/io/deccalls.h"

namespace mimewarn {

namespace {

constexpr uint32_t kMalformedMIME = 15;
constexpr uint32_t kMalformedReason = 3;

void PutWord(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace

MIMEWarnings::~MIMEWarnings() {
  Close();
  if (!path_.empty()) dec_remove(path_.c_str());
}

void MIMEWarnings::Close() {
  if (file_) dec_fclose(file_);
  file_ = nullptr;
}

void MIMEWarnings::Add(uint32_t code, uint32_t argument, uint32_t offset, uint32_t line, const char* text,
                       uint32_t length, bool headersSeen) {
  if (headersSeen && container_) container_->SetMalformed(kMalformedMIME, kMalformedReason);
  // A file of mixed line breaks counts once for the decision.
  if (code == kCrLineBreak || code == kLfLineBreak) {
    if (!lineBreakSeen_) ++counted_;
    lineBreakSeen_ = true;
  } else {
    ++counted_;
  }
  if (!log_ || givenUp_) return;
  if (!file_) {
    if (!path_.empty()) return;  // closed: no more records
    std::string path;
    if (!creator_ || !creator_(&path) || path.empty()) {
      givenUp_ = true;
      return;
    }
    path_ = path;
    file_ = dec_fopen(path_.c_str(), "w+b");
    if (!file_) {
      dec_remove(path_.c_str());
      path_.clear();
      givenUp_ = true;
      return;
    }
  }
  // Main header warnings take at most 5 of the 101 records, which leaves room for other codes.
  if (code == kMainHeaderToken) {
    if (mainHeaderWritten_ >= kMaxMainHeaderRecords) return;
    ++mainHeaderWritten_;
  }
  if (written_ >= kMaxRecords) return;
  ++written_;
  // Keeps the length word equal to the bytes that follow when there is no text.
  if (!text) length = 0;
  uint8_t head[kRecordHeaderSize];
  PutWord(head, code);
  PutWord(head + 4, offset);
  PutWord(head + 8, line);
  PutWord(head + 12, argument);
  PutWord(head + 16, length);
  // Write errors lose the record, nothing else.
  dec_fwrite(head, 1, sizeof head, file_);
  if (length) dec_fwrite(text, 1, length, file_);
}

}  // namespace mimewarn
