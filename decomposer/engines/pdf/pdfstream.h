// The parser's view of a document: a byte stream over the decomposer's file
// calls in which every sub-stream keeps its own position, a seek past the
// end reads as the end (never as the start again), and one work budget per
// document bounds what a hostile file can make the parser do:
//   - bytes the parser consumes, re-reads included: 32 times the document
//     plus 32 MiB;
//   - streams alive at once, weighted by their decoding filters (a stream
//     weighs 1, each decoder 8 more: a decoder holds tens of KB): 4096;
//   - decoding filters on one stream: 8.
// Once the budget is spent the document is refused: every read ends and new
// sub-streams are empty, so the parser winds down at once, and the owner
// reports the walk as cut short at the document's read budget (what was
// read after that point is incomplete).
// The streams read the document through a few blocks cached per document:
// the parser fetches every object through a new sub-stream, and a seek and
// a read of the file per fetch would cost more than the parsing.
#pragma once

#include <Object.h>
#include <Stream.h>

#include <array>
#include <cstdint>
#include <memory>

#include "decomposer/io/decstream.h"

struct PDFReadBudget {
  PDFReadBudget(DecStream f, int64_t documentSize);

  // The document's bytes from `pos` on, up to the end of the cached block
  // holding it (loaded when needed): how many there are at `*data`, valid
  // until the next call; 0 past the end or when the file cannot be read.
  size_t Cached(int64_t pos, const char** data);

  DecStream file;
  int64_t size;
  int64_t bytesLeft;
  int liveWeight = 0;
  bool refused = false;
  // Refused before the parser read anything: the document's object counts
  // are past what it can hold (see pdfprescan.h), a malformed document.
  bool implausible = false;

 private:
  static constexpr size_t kBlockSize = 64 * 1024;
  static constexpr size_t kBlocks = 8;
  struct Block {
    int64_t start = -1;
    size_t filled = 0;
    std::unique_ptr<char[]> bytes;
  };
  std::array<Block, kBlocks> blocks_;
};

class PDFDecStream : public BaseStream {
 public:
  static constexpr int64_t kBytesPerDocumentByte = 32;
  static constexpr int64_t kBytesExtra = int64_t(32) << 20;
  static constexpr int kMaxLiveWeight = 4096;
  static constexpr int kMaxFilters = 8;
  static constexpr int kFilterWeight = 8;

  PDFDecStream(std::shared_ptr<PDFReadBudget> budget, Goffset start, bool limited, Goffset length, Object&& dict);
  ~PDFDecStream() override;
  PDFDecStream(const PDFDecStream&) = delete;
  PDFDecStream& operator=(const PDFDecStream&) = delete;

  BaseStream* copy() override;
  Stream* makeSubStream(Goffset start, bool limited, Goffset length, Object&& dict) override;
  StreamKind getKind() const override { return strFile; }
  void reset() override;
  void close() override;
  int getChar() override { return (bufPtr_ >= bufEnd_ && !Fill()) ? EOF : (*bufPtr_++ & 0xff); }
  int lookChar() override { return (bufPtr_ >= bufEnd_ && !Fill()) ? EOF : (*bufPtr_ & 0xff); }
  Goffset getPos() override { return bufPos_ + (bufPtr_ - buf_); }
  void setPos(Goffset pos, int dir = 0) override;
  Goffset getStart() override { return start_; }
  void moveStart(Goffset delta) override;
  bool hasGetChars() override { return true; }
  int getChars(int nChars, unsigned char* buffer) override;
  int getUnfilteredChar() override { return getChar(); }
  void unfilteredReset() override { reset(); }

  const PDFReadBudget& Budget() const { return *budget_; }

 private:
  static constexpr int kBufferSize = 4096;
  // The first fill after a move is small: most fetches parse one object of
  // a few dozen bytes; fills double from there.
  static constexpr int kFirstFill = 256;

  bool Fill();
  // Drops what is buffered and not yet read, giving it back to the budget.
  void Discard();

  std::shared_ptr<PDFReadBudget> budget_;
  int weight_ = 1;
  Goffset start_;
  bool limited_;
  Goffset offset_;  // next byte the buffer would be filled from
  Goffset bufPos_;  // document position of buf_[0]
  Goffset savePos_ = 0;
  bool saved_ = false;
  int nextFill_ = kFirstFill;
  char buf_[kBufferSize];
  char* bufPtr_ = buf_;
  char* bufEnd_ = buf_;
};
