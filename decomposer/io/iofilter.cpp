/*
 * Carries a file call through the installed filters and on to the file system. The dispatcher
 * starts its walker and calls the first filter with the walker as next stage; a filter either
 * answers itself or calls next, which moves the walker one filter on, and past the last one the
 * file system is called. The defaults of CIOFilter pass a call along or issue it anew through the
 * thread's current IO object. CSubRangeFilter builds on them, shifting and clipping positions so
 * that part of a file reads as a whole one.
 */
#include "decomposer/io/iofilter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "decomposer/io/accessmanager.h"

namespace {

// Null when the thread has no current IO object; callers test for that and stay on the walk
// instead.
IDecIO* CurrentIO() { return CDecIOAccessManager::GetInstance()->GetCurrentIO(); }

// Puts the walker's current filter back when a stage returns, so the filter
// that called the walker counts as executing again while it goes on.
struct RestoreCurrent {
  IIOFilter*& ref;
  // Taken before the walker changes current_, so nested stages unwind in order and an exception
  // restores it too.
  IIOFilter* saved;
  ~RestoreCurrent() { ref = saved; }
};

}  // namespace

// --- CIOFilter defaults ----------------------------------------------------

#define DEC_DEFAULT_PASS(name, args) return next->name(nullptr, DEC_EXPAND_ARGS args);
// A thread without any IO object cannot re-issue; the call then goes on
// along the walk.
#define DEC_DEFAULT_REISSUE(name, args)               \
  IDecIO* io = CurrentIO();                           \
  if (!io) return next->name(nullptr, DEC_EXPAND_ARGS args); \
  return io->name args;
// A read of no bytes answers 0 at once, without reaching an IO object or the next stage.
#define DEC_DEFAULT_REISSUE_READ(name, args) \
  if (size == 0 || count == 0) return 0;     \
  DEC_DEFAULT_REISSUE(name, args)
// The kind of each listed call is pasted into a macro name, so it must be PASS, REISSUE or
// REISSUE_READ; another one does not compile.
#define DEC_DEFINE_DEFAULT(ret, name, kind, args, ...) \
  ret CIOFilter::name(IIOFilter* next, __VA_ARGS__) { DEC_DEFAULT_##kind(name, args) }
DEC_FILE_CALLS(DEC_DEFINE_DEFAULT)
#undef DEC_DEFINE_DEFAULT

// --- The walker ----------------------------------------------------------------

#define DEC_DEFINE_WALK(ret, name, kind, args, ...)                                       \
  ret CFileSystemDispatcher::FilteredDispatcher::name(IIOFilter*, __VA_ARGS__) {          \
    RestoreCurrent restore{current_, current_};                                           \
    if (next_ >= count_) {                                                                \
      current_ = nullptr;                                                                 \
      return files_->name args;                                                           \
    }                                                                                     \
    current_ = filters_[next_++];                                                         \
    return current_->name(this, DEC_EXPAND_ARGS args);                                    \
  }
DEC_FILE_CALLS(DEC_DEFINE_WALK)
#undef DEC_DEFINE_WALK

// --- The dispatcher -------------------------------------------------------------

CFileSystemDispatcher::CFileSystemDispatcher(IDecFiles* files, IDecIOAccessManager* manager)
    : filters_(true), files_(files), manager_(manager), thread_(pthread_self()) {
  // The owner must be in place before the manager gets the dispatcher, since the node is what
  // leads back to it from a list.
  node_.owner = this;
  manager_->EnterDispatch(this);
}

// The members are still alive in this body, so the manager can use the node and the filter copy
// while it takes the dispatcher out.
CFileSystemDispatcher::~CFileSystemDispatcher() { manager_->LeaveDispatch(this); }

void CFileSystemDispatcher::CopyFilter(IIOFilter* filter) {
  // Appending first means that a throw leaves no reference behind. The filter takes no part in
  // calls until SetFilterCount covers it.
  filters_.Append(filter);
  filter->AddRef();
}

void CFileSystemDispatcher::ReleaseCopiedFilters() {
  // Goes by the array's own count, not filterCount_, so filters copied before the count was set
  // are released too. Each slot is cleared before Release, which may destroy the filter.
  for (uint32_t i = 0; i < filters_.Count(); ++i) {
    IIOFilter* f = filters_[i];
    filters_[i] = nullptr;
    if (f) f->Release();
  }
  filters_.SetCount(0);
  filterCount_ = 0;
}

// With filters A and B, A is called directly and the walker stands at 1. A's call to next runs B
// and moves it to 2; B's call to next then finds 2 >= 2 and reaches files_.
#define DEC_DEFINE_DISPATCH(ret, name, kind, args, ...)                 \
  ret CFileSystemDispatcher::name(__VA_ARGS__) {                        \
    if (filterCount_ == 0) return files_->name args;                    \
    walker_.Start(filters_.Data(), filterCount_, files_);               \
    return filters_[0]->name(&walker_, DEC_EXPAND_ARGS args);           \
  }
DEC_FILE_CALLS(DEC_DEFINE_DISPATCH)
#undef DEC_DEFINE_DISPATCH

// --- CSubRangeFilter --------------------------------------------------------------

CSubRangeFilter::CSubRangeFilter(const char* name, uint32_t start, uint32_t end)
    : start_(start), end_(end), owner_(pthread_self()) {
  // Without a name, or without memory for its copy, nameCopied_ stays false: MyName then matches
  // nothing and calls pass by. HasName tells the creator.
  if (!name) return;
  size_t n = strlen(name) + 1;
  name_ = new (std::nothrow) char[n];
  if (!name_) return;
  memcpy(name_, name, n);
  nameCopied_ = true;
}

CSubRangeFilter::~CSubRangeFilter() { delete[] name_; }

bool CSubRangeFilter::Mine(DecFile stream) const {
  // The thread is compared before rangeStream_ is read, so other threads never touch that
  // unguarded field. It holds one stream, the latest opened under the name.
  return stream && pthread_equal(owner_, pthread_self()) && stream == rangeStream_;
}

bool CSubRangeFilter::MyName(const char* path) const {
  return nameCopied_ && path && pthread_equal(owner_, pthread_self()) && strcmp(path, name_) == 0;
}

DecFile CSubRangeFilter::fopen(IIOFilter* next, const char* path, const char* mode) {
  IDecIO* io = CurrentIO();
  if (!MyName(path) || !io) return next->fopen(nullptr, path, mode);
  DecFile stream = io->fopen(path, mode);
  if (!stream) return nullptr;
  rangeStream_ = stream;
  // A range from the file's start needs neither the size check nor the seek.
  if (start_ == 0) return stream;
  struct stat64 st;
  if (io->stat64(name_, &st) != 0 || uint64_t(st.st_size) >= (1ull << 32) ||
      io->fseek(stream, int64_t(int32_t(uint32_t(start_))), SEEK_SET) != 0) {
    io->fclose(stream);
    // Forgotten along with the close, so a later stream at the same address is not taken for the
    // range.
    rangeStream_ = nullptr;
    return nullptr;
  }
  return stream;
}

int CSubRangeFilter::fclose(IIOFilter* next, DecFile stream) {
  IDecIO* io = CurrentIO();
  if (!Mine(stream) || !io) return next->fclose(nullptr, stream);
  rangeStream_ = nullptr;
  return io->fclose(stream);
}

size_t CSubRangeFilter::fread(IIOFilter* next, void* buffer, size_t size, size_t count, DecFile stream) {
  IDecIO* io = CurrentIO();
  if (!Mine(stream) || !io) return next->fread(nullptr, buffer, size, count, stream);
  // Also keeps the division by size below from dividing by zero.
  if (size == 0 || count == 0) return 0;
  if (end_ != 0) {
    // Never deliver bytes at or past the end of the range.
    int64_t pos = io->ftell(stream);
    // This position counts from the start of the real file, as end_ does; an end_ of 0 means the
    // range has no end of its own.
    if (pos < 0 || uint64_t(pos) >= end_) return 0;
    uint64_t left = end_ - uint64_t(pos);
    // Only whole items are delivered: with end_ 200, position 190 and items of 4 bytes, 10 bytes
    // are left and at most 2 items are read.
    if (count > left / size) count = size_t(left / size);
    if (count == 0) return 0;
  }
  return io->fread(buffer, size, count, stream);
}

int CSubRangeFilter::fgetc(IIOFilter* next, DecFile stream) {
  if (!Mine(stream) || end_ == 0) return CIOFilter::fgetc(next, stream);
  unsigned char c;
  // Goes through this filter's fread to respect end_. The unsigned char keeps a 0xFF byte,
  // returned as 255, apart from EOF.
  return fread(next, &c, 1, 1, stream) == 1 ? c : EOF;
}

int CSubRangeFilter::fseek(IIOFilter* next, DecFile stream, int64_t offset, int whence) {
  IDecIO* io = CurrentIO();
  if (!Mine(stream) || !io) return next->fseek(nullptr, stream, offset, whence);
  if (whence == SEEK_SET) return io->fseek(stream, offset + int64_t(start_), SEEK_SET);
  if (whence != SEEK_CUR && whence != SEEK_END) return -1;
  int r = io->fseek(stream, offset, whence);
  if (r != 0) return r;
  int64_t pos = io->ftell(stream);
  if (pos < 0) return int(pos);
  // A relative move is made first and then pulled back into the range: with end_ 200, moving by 50
  // from 190 reaches 240 and is set back to 200.
  if (uint64_t(pos) < start_) return io->fseek(stream, int64_t(start_), SEEK_SET);
  if (end_ != 0 && uint64_t(pos) > end_) return io->fseek(stream, int64_t(end_), SEEK_SET);
  return r;
}

int64_t CSubRangeFilter::ftell(IIOFilter* next, DecFile stream) {
  IDecIO* io = CurrentIO();
  if (!Mine(stream) || !io) return next->ftell(nullptr, stream);
  int64_t pos = io->ftell(stream);
  if (pos < 0 || uint64_t(pos) < start_) return -1;
  // Callers see offsets within the range: real position 150 with start_ 100 is reported as 50.
  return pos - int64_t(start_);
}

void CSubRangeFilter::rewind(IIOFilter* next, DecFile stream) {
  if (!Mine(stream)) return CIOFilter::rewind(next, stream);
  // The next stage lies behind this filter, so its fseek does not add start_; it has to be given
  // here.
  next->fseek(nullptr, stream, int64_t(start_), SEEK_SET);
  next->clearerr(nullptr, stream);
}

int CSubRangeFilter::stat64(IIOFilter* next, const char* path, struct stat64* record) {
  IDecIO* io = CurrentIO();
  if (!MyName(path) || !io) return next->stat64(nullptr, path, record);
  int r = io->stat64(path, record);
  if (r != 0) return r;
  // For start_ 100 and a file of 1000 bytes, the size becomes 100 with end_ 200, and 900 with end_
  // 0.
  if (uint64_t(record->st_size) > start_) record->st_size = off64_t((end_ ? end_ : uint64_t(record->st_size)) - start_);
  return 0;
}

int CSubRangeFilter::fstat64(IIOFilter* next, DecFile stream, struct stat64* record) {
  IDecIO* io = CurrentIO();
  if (!Mine(stream) || !io) return next->fstat64(nullptr, stream, record);
  int r = io->fstat64(stream, record);
  if (r != 0) return r;
  if (uint64_t(record->st_size) > start_) record->st_size = off64_t((end_ ? end_ : uint64_t(record->st_size)) - start_);
  return 0;
}

int CSubRangeFilter::feof(IIOFilter* next, DecFile stream) {
  IDecIO* io = CurrentIO();
  if (!Mine(stream) || end_ == 0 || !io) return next->feof(nullptr, stream);
  int64_t pos = io->ftell(stream);
  // Reaching end_ already counts as end of file, whereas stdio reports it only after a read has
  // tried to go further.
  return (pos >= 0 && uint64_t(pos) >= end_) ? 1 : io->feof(stream);
}

int DecAddIOFilter(IIOFilter* filter) {
  CDecIOAccessManager::GetInstance()->AddFilter(filter);
  return 0;
}

int DecRemoveIOFilter(IIOFilter* filter) {
  CDecIOAccessManager::GetInstance()->RemoveFilter(filter);
  return 0;
}
