// The decomposer file system: real files through the C library's 64-bit
// calls and "mem://" memory files kept inside the process, under one
// interface, with a memory budget, a per-file limit and temporary files.
#pragma once

#include <atomic>
#include <mutex>

#include "decomposer/io/declock.h"
#include "decomposer/io/idecfiles.h"
#include "decomposer/io/memfile.h"

inline constexpr uint32_t kMemFileTableSize = 2048;
inline constexpr uint32_t kDefaultMemoryBudget = 0x400000;
inline constexpr uint32_t kDefaultMemFileLimit = 0x100000;
// Room a memory file's buffer gets past the bytes a write needs when it
// grows (and a buffer a file takes over holds past its bytes).
inline constexpr uint32_t kMemFileSlack = 256;

// True when the path's first six characters are "mem://" in any case
// (only the letters have two cases). In line: every memory-file call and
// every temporary name asks it.
inline bool DecIsMemName(const char* path) {
  return path && (path[0] | 0x20) == 'm' && (path[1] | 0x20) == 'e' && (path[2] | 0x20) == 'm' && path[3] == ':' &&
         path[4] == '/' && path[5] == '/';
}

class CDecFiles final : public IDecFiles {
 public:
  CDecFiles();
  ~CDecFiles() override;
  CDecFiles(const CDecFiles&) = delete;
  CDecFiles& operator=(const CDecFiles&) = delete;

  void SetCompanion(IDecFilesCompanion* companion) override { companion_ = companion; }
  uint32_t GetMemoryBudget() override { return budget_; }
  void SetMemoryBudget(uint32_t bytes) override { budget_ = bytes; }
  uint32_t GetMemFileLimit() override { return limit_; }
  void SetMemFileLimit(uint32_t bytes) override { limit_ = bytes; }
  const char* GetTempDir() override;
  // The temporary directory when one is set or already made; null while
  // the private one has not been needed (nothing can be in it then).
  const char* TempDirIfMade();
  void SetTempDir(const char* dir) override;
  // `dir` named but not made yet: the first file on disk makes it (0700),
  // and fails (EEXIST) when someone else made that name first. A walk that
  // keeps every member in memory then makes and removes no directory.
  void SetTempDirToMake(const char* dir);
  const wchar_t* GetTempDirW() override { return tempDirW_; }
  void SetTempDirW(const wchar_t* dir) override;
  bool CreateTempFile(char* out, uint32_t size) override;
  bool CreateTempFileW(wchar_t* out, uint32_t size) override;
  bool GetRealFileName(const char* path, char* out, uint32_t size) override;
  bool GetRealFileNameW(const char* path, wchar_t* out, uint32_t size) override;
  bool AttachBuffer(char* name, uint32_t nameSize, void* data, uint32_t size) override;
  void SetSingleThreaded(bool single) override { locking_ = !single; }
  int ReservedCall() override { return -1; }
  int fprintf(DecFile stream, const char* format, ...) override __attribute__((format(printf, 3, 4)));
#define DEC_DECLARE_CALL(ret, name, kind, args, ...) ret name(__VA_ARGS__) override;
  DEC_FILE_CALLS(DEC_DECLARE_CALL)
#undef DEC_DECLARE_CALL
  bool AttachBufferChecked(char* name, uint32_t nameSize, void* data, uint32_t size) override;
  IDecFiles* GetBaseFiles() override { return this; }

  virtual MemFileNode* CreateMemFileNode(const char* name);
  virtual MemFileNode* FindMemFile(const char* name);
  virtual MemFileNode* FirstMemFile(int32_t** cursor);
  virtual MemFileNode* NextMemFile(int32_t* cursor);
  virtual void FreeMemFileCursor(int32_t* cursor);

  // Moves a memory file's content to a new temporary file; its streams go
  // on there at their positions.
  bool SpillToTempFile(CMemFile1* stream, MemFileNode* node);

  // Copies `size` bytes from `offset` of `in` to the position of `out`
  // inside the kernel, when both streams are files on disk (real or
  // spilled) and `out` writes in place. The bytes copied, maybe fewer than
  // `size` (the input ended, or the kernel stopped); -1 when nothing was
  // copied, the stream's own calls then do the work. `out` ends past the
  // copied bytes, `in` keeps its position.
  int64_t CopyRange(DecFile in, int64_t offset, DecFile out, uint64_t size);
  // Whether ViewRange can take `size` bytes of `in`: it is a file on disk
  // and they are more than a memory file may hold.
  bool CanViewRange(DecFile in, uint64_t size);
  // Makes the memory file of `out` (new and empty, in memory, written by
  // `out`) stand for `size` bytes from `offset` of `in` without copying
  // them: they are read where they lie, through a descriptor of its own,
  // until something writes, truncates or asks for a real file, which
  // first copies them to a temporary file. `out` ends past the bytes. 0,
  // or -1 when the view does not apply (the caller then copies).
  int ViewRange(DecFile in, int64_t offset, uint64_t size, DecFile out);
  // Makes a new memory file `name` (none of that name exists) that stands
  // for the `size` bytes at `data` that the caller lends, without copying
  // them: they are read where they lie. A stream opened to write the file
  // first copies them into storage of its own, a spill writes them out,
  // and EndLoan takes them back. The byte after them must be the caller's
  // to write (a read in place puts a zero there). 0, or -1 when the loan
  // does not apply (the caller then writes as usual).
  int LendBytes(const char* name, const uint8_t* data, uint32_t size);
  // The same for a name the caller found a memory name and measured
  // (`length` its strlen).
  int LendBytes(const char* name, size_t length, const uint8_t* data, uint32_t size);
  // The size stat64 gives the memory file `name` (0, or -1 with errno).
  int MemFileSize(const char* name, int64_t* size);
  // The bytes a memory file lent bytes reads, where they lie, and their
  // count; false for any other stream.
  bool LentBytes(DecFile in, const uint8_t** data, uint32_t* size);
  // How many memory files read lent bytes now.
  uint32_t LentFiles() const { return lentFiles_.load(std::memory_order_relaxed); }
  // Before the lender reuses the bytes at `data`: the memory file `name`,
  // when it still reads them, copies them into storage of its own (or, in
  // want of memory, to disk; failing both, its streams fail from then on
  // rather than read bytes that are no longer its).
  void EndLoan(const char* name, const uint8_t* data);
  // The read of fread(buffer, 1, size, in) when it reaches the end of a
  // memory file held in its own heap buffer, without the copy: *data
  // points at the bytes read where they lie, with a zero byte written
  // after them (past the file's size, inside its buffer). The stream
  // moves and marks its end as fread would. Else nothing is read, *data
  // is null and 0 is answered.
  size_t ReadInPlace(DecFile in, size_t size, const uint8_t** data);
  // The `size` bytes from `offset` of a memory file held in its own heap
  // buffer (as ReadInPlace takes it), where they lie: *data points at
  // them and `size` is answered; the stream neither moves nor marks
  // anything. Else (another kind of file, a range past its end) *data is
  // null and 0 is answered.
  size_t BytesInPlace(DecFile in, uint64_t offset, size_t size, const uint8_t** data);
  // Whether fwrite(data, 1, size, out) would put the bytes as the whole
  // content of a new memory file held in memory (nothing written, read or
  // given back yet, not past the per-file limit), so that the file may
  // take a buffer holding them as its storage.
  bool CanTakeBuffer(DecFile out, size_t size);
  // Where CanTakeBuffer holds: fwrite(data, 1, size, out) with the file
  // taking `data` (malloc'd, at least size + kMemFileSlack bytes) as its
  // storage when the memory budget allows the growth that fwrite would
  // make; *taken then true. Otherwise the plain write (which spills, as
  // fwrite would) and *taken false.
  size_t WriteTakingBuffer(DecFile out, uint8_t* data, size_t size, bool* taken);
  // A buffer kept from a removed memory file (malloc'd) for a reader to
  // fill before a new file takes it: at least `size` bytes, starting on a
  // cache line, *kept the bytes it holds; null when none is kept. The
  // buffers files take come back here when the files are removed, so a
  // walk that fills one for every member reuses the same few.
  uint8_t* LendSpareBuffer(size_t size, size_t* kept);
  // Diagnosis: spills done so far, and the memory all memory files hold.
  uint32_t SpillCount() const { return spills_; }
  // The cause (errno) of the first write to disk that failed since the
  // last call (a full disk under the spill directory), then 0 again.
  int TakeWriteError() { return writeError_.exchange(0); }
  uint32_t MemoryInUse();
  // Tests start the temporary-name counter where they need it.
  void SetTempNameCounterForTest(uint32_t value);

 private:
  bool EnsureTable();
  // CreateMemFileNode of a name already measured (0 < length < kDecPathSize).
  MemFileNode* CreateMeasuredNode(const char* name, size_t length);
  // stat64 of a memory file (on disk once spilled).
  int StatNode(MemFileNode* node, struct stat64* record);
  bool NextTempName(char* out, uint32_t size, bool withDirectory);
  int CreateTempFd(char* out, uint32_t size);
  bool SpillDirectoryIsSafe();
  const char* TempDirLocked();
  bool MakeNamedTempDir();
  bool GrowBudget(uint32_t oldCapacity, uint64_t newCapacity);
  void ShrinkBudget(uint32_t capacity);
  void DestroyNode(MemFileNode* node);
  // A lent file's bytes copied into storage of its own; false (nothing
  // changed) when no memory is left.
  bool OwnLentBytes(MemFileNode* node);
  // A lent file's loan over (its bytes its own, on disk or gone).
  void LoanOver(MemFileNode* node);
  std::atomic<uint32_t> lentFiles_{0};
  // A loan begun or ended (one of each a member of a TAR): a plain load and
  // store on one thread, where the locked addition costs the more.
  void CountLoans(int32_t delta) {
    if (locking_)
      lentFiles_.fetch_add(uint32_t(delta), std::memory_order_relaxed);
    else
      lentFiles_.store(lentFiles_.load(std::memory_order_relaxed) + uint32_t(delta), std::memory_order_relaxed);
  }
  // Removed memory files' nodes and buffers are kept, a few of each, for
  // the next ones: an archive's members come and go one after the other,
  // each in a node of two paths and a buffer too large for the C
  // library's per-thread caches, and freeing and allocating those for
  // every member cost more than the rest of its memory file.
  MemFileNode* NewNode();
  // A kept buffer that holds at least `size` bytes and starts on a
  // multiple of `alignment`, else null; *kept: the bytes it holds.
  uint8_t* TakeSpareBuffer(uint64_t size, uint32_t alignment = 1, uint32_t* kept = nullptr);
  void ReleaseBuffer(uint8_t* buffer, uint32_t size);
  size_t MemWrite(CMemFile1* s, const void* buffer, size_t size, size_t count);
  size_t WriteAfterSpill(CMemFile1* s, const void* buffer, size_t size, size_t count);
  size_t WriteDirect(CMemFile1* s, const void* buffer, size_t len);
  // Up to `len` bytes of a view at the stream's position.
  size_t ViewRead(CMemFile1* s, uint8_t* out, uint64_t len);

  class MaybeLock {
   public:
    MaybeLock(decomposer::CDecRecursiveLock& m, bool on) : m_(on ? &m : nullptr) {
      if (m_) m_->lock();
    }
    ~MaybeLock() {
      if (m_) m_->unlock();
    }

   private:
    decomposer::CDecRecursiveLock* m_;
  };

  decomposer::CDecRecursiveLock tableLock_;
  decomposer::CDecRecursiveLock budgetLock_;
  std::recursive_mutex nameLock_;
  bool wideDir_ = false;
  int32_t freeHint_ = 0;
  uint32_t used_ = 0;  // slots holding a file
  MemFileNode* lastFound_ = nullptr;  // see FindMemFile; under tableLock_
  char* tempDir_ = nullptr;       // null: a private directory made on first use
  bool privateDir_ = false;       // tempDir_ is our mkdtemp directory
  bool makeDir_ = false;          // tempDir_ named by SetTempDirToMake, not made yet
  wchar_t* tempDirW_ = nullptr;
  std::atomic<bool> tableReady_{false};
  bool locking_ = true;
  MemFileNode** table_ = nullptr;
  IDecFilesCompanion* companion_ = nullptr;
  uint32_t budget_ = kDefaultMemoryBudget;
  uint32_t inUse_ = 0;
  uint32_t limit_ = kDefaultMemFileLimit;
  uint32_t counter_ = 0;
  std::atomic<uint32_t> spills_{0};
  std::atomic<int> writeError_{0};
  void NoteWriteError(int error) {
    int none = 0;
    if (error) writeError_.compare_exchange_strong(none, error);
  }
  // Two of each: a member's file and one an engine makes while it looks
  // at the member come and go together, each with its own buffer size.
  static constexpr uint32_t kSpares = 2;
  struct SpareBuffer {
    uint8_t* buffer = nullptr;
    uint32_t size = 0;
  };
  MemFileNode* spareNodes_[kSpares] = {};   // under tableLock_
  SpareBuffer spareBuffers_[kSpares] = {};  // under budgetLock_
};
