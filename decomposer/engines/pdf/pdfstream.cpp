/*
 * Serves a PDF parser's byte reads from a few cached file blocks while charging them to a budget
 * shared by the document's streams. Reads go through Fill, which copies from Cached into the
 * stream's own small buffer and charges the bytes copied; Discard refunds those not consumed.
 * Moves must therefore call Discard first, then set offset_ and bufPos_ together. Once the budget
 * is marked refused, Fill fails in each stream sharing it.
 */
#include "decomposer/engines/pdf/pdfstream.h"

#include <Dict.h>
#include <Object.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Decoding filters the dictionary asks for: one per name, the array's
// length for an array.
int FilterCount(Object& dict) {
  if (!dict.isDict()) return 0;
  Object filter = dict.dictLookup("Filter");
  if (filter.isName()) return 1;
  if (filter.isArray()) return filter.arrayGetLength();
  return 0;
}

}  // namespace

// A 1 MiB document gets 32 MiB + 32 MiB = 64 MiB of reads.
PDFReadBudget::PDFReadBudget(DecStream f, int64_t documentSize)
    : file(std::move(f)),
      size(documentSize),
      bytesLeft(documentSize * PDFDecStream::kBytesPerDocumentByte + PDFDecStream::kBytesExtra) {}

size_t PDFReadBudget::Cached(int64_t pos, const char** data) {
  if (!file || pos < 0 || pos >= size) return 0;
  // With 64 KiB blocks, position 600000 lies in block 9, which starts at 589824 and uses slot 9 %
  // 8 = 1, evicting block 1 if that was there.
  const int64_t start = pos - pos % int64_t(kBlockSize);
  // Direct-mapped: each block of the document has one slot.
  Block& block = blocks_[size_t(start / int64_t(kBlockSize)) % kBlocks];
  if (block.start != start || block.filled == 0) {
    if (!block.bytes) block.bytes.reset(new char[kBlockSize]);
    block.start = start;
    // Zeroed before the seek, so a failed load is retried by the next call instead of serving the
    // slot's old bytes.
    block.filled = 0;
    if (dec_fseek64(file.get(), start, SEEK_SET) != 0) return 0;
    block.filled = dec_fread(block.bytes.get(), 1, size_t(std::min<int64_t>(int64_t(kBlockSize), size - start)),
                             file.get());
  }
  const size_t at = size_t(pos - start);
  if (at >= block.filled) return 0;
  *data = block.bytes.get() + at;
  return block.filled - at;
}

PDFDecStream::PDFDecStream(std::shared_ptr<PDFReadBudget> budget, Goffset start, bool limited, Goffset length,
                           Object&& dict)
    : BaseStream(std::move(dict), length),
      budget_(std::move(budget)),
      start_(start),
      limited_(limited),
      offset_(start),
      bufPos_(start) {
  // Reads the member, since the parameter was moved into the base. Two filters weigh 1 + 8 * 2 =
  // 17.
  const int filters = FilterCount(this->dict);
  if (filters > kMaxFilters) budget_->refused = true;
  weight_ = 1 + kFilterWeight * std::min(filters, kMaxFilters);
  budget_->liveWeight += weight_;
  if (budget_->liveWeight > kMaxLiveWeight) budget_->refused = true;
  if (budget_->refused) {
    // An empty stream, and no filters for the parser to build on it.
    limited_ = true;
    this->length = 0;
    if (this->dict.isDict() && filters) this->dict.dictRemove("Filter");
  }
}

PDFDecStream::~PDFDecStream() {
  close();
  Discard();
  // Returns exactly what the constructor added, even for a refused stream.
  budget_->liveWeight -= weight_;
}

BaseStream* PDFDecStream::copy() { return new PDFDecStream(budget_, start_, limited_, length, dict.copy()); }

Stream* PDFDecStream::makeSubStream(Goffset start, bool limited, Goffset length, Object&& dict) {
  return new PDFDecStream(budget_, start, limited, length, std::move(dict));
}

void PDFDecStream::Discard() {
  budget_->bytesLeft += bufEnd_ - bufPtr_;
  bufPtr_ = bufEnd_ = buf_;
  nextFill_ = kFirstFill;
}

void PDFDecStream::reset() {
  Discard();
  // Keeps the position so that close() can return to it; a second reset without a close overwrites
  // it.
  savePos_ = offset_;
  saved_ = true;
  offset_ = bufPos_ = start_;
}

void PDFDecStream::close() {
  if (!saved_) return;
  Discard();
  offset_ = bufPos_ = savePos_;
  saved_ = false;
}

void PDFDecStream::setPos(Goffset pos, int dir) {
  Discard();
  const Goffset size = budget_->size;
  if (dir >= 0) {
    // Past the end reads as the end.
    offset_ = bufPos_ = std::clamp<Goffset>(pos, 0, size);
  } else {
    // A negative direction counts back from the end: pos 1024 in 5000 bytes gives 3976.
    offset_ = bufPos_ = size - std::clamp<Goffset>(pos, 0, size);
  }
}

void PDFDecStream::moveStart(Goffset delta) {
  Discard();
  start_ += delta;
  offset_ = bufPos_ = start_;
}

int PDFDecStream::getChars(int nChars, unsigned char* buffer) {
  int done = 0;
  while (done < nChars && (bufPtr_ < bufEnd_ || Fill())) {
    const int n = std::min<int>(nChars - done, int(bufEnd_ - bufPtr_));
    memcpy(buffer + done, bufPtr_, size_t(n));
    bufPtr_ += n;
    done += n;
  }
  return done;
}

bool PDFDecStream::Fill() {
  bufPos_ += bufEnd_ - buf_;
  bufPtr_ = bufEnd_ = buf_;
  PDFReadBudget& budget = *budget_;
  if (budget.refused || !budget.file) return false;
  Goffset end = budget.size;
  // Comparing by subtraction avoids overflowing start_ + length; a length running past the
  // document leaves the document's end as the limit.
  if (limited_ && length >= 0 && start_ <= end - length) end = start_ + length;
  if (offset_ < 0 || offset_ >= end) return false;
  const size_t want = size_t(std::min<Goffset>(end - offset_, nextFill_));
  // Successive fills ask for 256, 512, 1024, 2048, then 4096 bytes.
  nextFill_ = std::min(nextFill_ * 2, kBufferSize);
  if (budget.bytesLeft < int64_t(want)) {
    budget.refused = true;
    return false;
  }
  const char* data = nullptr;
  // May be shorter than asked at a block boundary; only the bytes obtained are charged.
  const size_t got = std::min(want, budget.Cached(offset_, &data));
  if (got == 0) return false;
  memcpy(buf_, data, got);
  budget.bytesLeft -= int64_t(got);
  offset_ += Goffset(got);
  bufEnd_ = buf_ + got;
  return true;
}
