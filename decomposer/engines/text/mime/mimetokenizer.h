// The MIME tokenizer: turns the bytes of a message into the tokens of the
// mail header grammar (white space, line breaks, specials, atoms, quoted
// strings, domain literals, comments, angle addresses) and hands each one to
// the token machine, whose switches say how to read the next bytes
// (structured values, comments, folded header lines, bodies skipped by
// blocks). Tokens are collected in a fixed 8192-byte buffer: a longer one
// reaches the machine in pieces.
#pragma once

#include <cstdint>

#include "decomposer/core/scratch.h"
#include "decomposer/engines/text/mime/mimetokparser.h"
#include "decomposer/io/fileops.h"

namespace mimetok {

inline constexpr uint32_t kTokenBufferSize = 8192;

// One per text member identified: its memory is recycled (DecRecycled).
class MIMETokenizer : public decomposer::DecRecycled<MIMETokenizer> {
 public:
  // scanLimit: offset past which scanning stops before the main header
  // ended (0: none).
  MIMETokenizer(MIMETokenParser* parser, uint32_t scanLimit);

  // 1 more, 0 stop, 2 or 3 the main header ended (3: nothing more wanted),
  // -1 or -6 the machine failed.
  int32_t ScanByte(uint8_t byte);
  // While byteMode() is false: skips body bytes of data[from..size) up to
  // the next line break followed by two hyphens (or to three bytes before
  // the window's end) and returns the index where byte-by-byte scanning
  // resumes. base is the input offset of data[0]; last says the window is
  // the input's end.
  size_t SkipBlock(const uint8_t* data, size_t size, size_t from, uint32_t base, bool last);
  // Bytes of data[0..n) that only continue the atom being read (no
  // delimiter, room in the token buffer, before the scan limit) are taken
  // at once, as ScanByte would take them one by one, each answering "more":
  // how many were taken (0 outside an atom).
  uint32_t ContinueAtom(const uint8_t* data, uint32_t n);
  // The same inside a quoted string, domain literal, comment or angle
  // address the machine reads as one: the bytes of data[0..n) that neither
  // close nor nest it, escape nor break its line are appended at once; and
  // the blanks that go on a blanks token or follow a literal's line break
  // (0 elsewhere).
  uint32_t ContinueLiteral(const uint8_t* data, uint32_t n);
  // Bytes of data[0..n) taken at once on a line of the main header block
  // (the machine in state 0), or in the value of a field the machine
  // passes by: atoms, blanks and the specials that never start a field
  // name (in such a value the colon too), handed over as tokens exactly as
  // ScanByte would, each byte answering "more". The run ends before a line
  // break, a colon on a header line, a byte that opens a quoted string, domain literal, angle address or
  // comment the machine reads as one, a full token buffer or the scan
  // limit, and right after a byte whose token made the machine resume a
  // header inside DER data. How many bytes were taken.
  uint32_t PlainRun(const uint8_t* data, uint32_t n);
  // The last PlainRun ended before a stop, where the next call may take
  // the bytes after it at once (a header line's first token that took the
  // byte road, a fold or a comment stepped over).
  bool runGoesOn() const { return runGoesOn_; }
  // While the machine passes over DER data before any header (an object
  // identifier's tag seen, nothing recognised yet) and the tokenizer has
  // just begun an atom at a line start: the lines of data[0..n) up to the
  // last line start whose outcome is known without the tokens are passed
  // in one step. Inside such data every line break and colon empties the
  // line the machine collects, and the other tokens only add to it; the
  // machine's state at a later line start is its state now plus the line
  // breaks and the tags counted on the way, as long as no blank follows a
  // break or a colon (a deferred warning), no byte opens a comment the
  // machine reads, no run of bytes could hold the identifier's prefix and
  // no atom fills the token buffer. Ends, as ScanByte would leave it, right
  // after the first byte of that line start (never before the scan limit
  // is passed): how many bytes were taken (0 none).
  uint32_t DerLines(const uint8_t* data, uint32_t n);
  int32_t EndOfInput(uint32_t total);
  // Input offset of the next byte (the pass may start inside a container).
  void SetOrigin(uint32_t offset) { offset_ = tokenStart_ = offset; }

  bool byteMode() const { return byteMode_; }
  uint32_t offset() const { return offset_; }
  uint32_t line() const { return line_; }
  uint32_t lineBreakLength() const { return breakLength_; }
  uint32_t lineStyle() const { return style_; }  // 1 CR, 2 LF, 3 CR LF
  uint32_t pendingLength() const { return length_; }
  uint32_t tokenStart() const { return tokenStart_; }
  bool stopped() const { return stop_; }

 private:
  int32_t Run(uint8_t byte);
  int32_t HandOver(uint32_t code, uint32_t length, uint32_t start);
  // HandOver of a token of PlainRun (lean: the machine's PlainToken).
  void HandOverPlain(uint32_t code, uint32_t length, bool lean);
  void Restart(uint8_t byte);
  // How many of n bytes a run may append to the token: the token buffer's
  // room, and no byte at or past the scan limit unless the scan stopped.
  uint32_t RunRoom(uint32_t n) const;
  // Whether PlainRun may take the stretch to its next stop in one step
  // (PassedValueRun): the blanks being read are no fold, and on a header
  // line the machine only adds the line's words to it.
  bool StretchReady(bool mainLine) const;
  // PlainRun in a field's value the machine passes by, or on a header
  // line (mainLine) where no DER data or deferred warning is under way:
  // its bytes up to the next stop (on a header line, up to an object
  // identifier's tag) are taken in one step (0: none taken).
  uint32_t PassedValueRun(const uint8_t* data, uint32_t most, uint8_t stops, bool mainLine);
  // At a stop PassedValueRun left: in a value passed by, a comment closed
  // on its line; there or on a main header line, a LF followed by a blank
  // that folds it. Taken as ScanByte would take its bytes (0: the bytes
  // take their own road). lean: as HandOverPlain.
  uint32_t PassedValueStep(const uint8_t* data, uint32_t most, bool mainLine, bool lean);
  // After a fold step over data[0..2) (lean): the folded lines after it
  // whose tokens the machine only replaces one by another, passed whole
  // up to the last fold among them (its LF; 0 none).
  uint32_t FoldedLines(const uint8_t* data, uint32_t most, bool mainLine);
  // The atom or blanks being read handed over (HandOverPlain).
  void HandOverPending(bool lean);
  // The state after a run appended its k bytes (k > 0) ending in last.
  void RunAppended(uint32_t k, uint8_t last);
  // After bytes were taken in a run: the next byte scans afresh.
  void RunTaken();
  bool WarnCondition() const;
  void Reset();

  MIMETokenParser* parser_;
  uint32_t scanLimit_;
  // Not cleared: a tokenizer is made for every text container looked at,
  // and only the bytes of the token being read are ever used.
  char buffer_[kTokenBufferSize + 1];
  uint32_t length_ = 0;
  uint32_t foldMark_ = 0;
  uint32_t blanks_ = 0;
  uint32_t tokenStart_ = 0;
  uint32_t line_ = 1;
  uint32_t offset_ = 0;
  uint32_t depth_ = 0;
  uint32_t state_ = 0;
  uint32_t fallback_ = 1;
  bool afterBreak_ = true;
  bool stop_ = false;
  bool fold_ = false;
  uint8_t lastBlank_ = 0;
  bool byteMode_ = true;
  uint32_t breakLength_ = 0;
  uint8_t previous_ = 0;
  uint32_t style_ = 0;
  // DerLines found no line start before this input offset.
  uint32_t derChecked_ = 0;
  bool runGoesOn_ = false;
  // Of the byte being scanned.
  int32_t last_ = 1;
  bool marked_ = false;
};

// Feeds input bytes start..end (exclusive) through a tokenizer and its
// machine, skipping bodies by blocks, then ends the input: the machine's
// last result (-1 a read failure).
int32_t RunTokenPass(DecFile input, uint32_t start, uint32_t end, MIMETokenizer* tokenizer);

}  // namespace mimetok
