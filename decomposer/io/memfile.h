// The streams that the decomposer file system hands out and the "mem://"
// memory files behind them. A memory file grows in a heap buffer and moves
// to a temporary file (a spill) past the per-file limit or the memory
// budget; its open streams go on at the same position on that file.
#pragma once

#include <cstdio>
#include <ctime>
#include <memory>

#include "decomposer/core/fastarray.h"
#include "decomposer/core/scratch.h"
#include "decomposer/io/fileops.h"

class CMemFile1;

inline constexpr uint32_t kDecPathSize = 4095;  // paths and names: at most 4094 characters

enum : uint32_t {
  kMemStateSpilled = 1,
  kMemStateAttached = 4,
  // The bytes are a range of a file on disk that the node holds open
  // read-only (a stored member where it lies in its archive).
  kMemStateView = 8,
  // Attached as well: the bytes are another's, lent for as long as the
  // lender keeps them (a member in its archive's read-ahead). They are
  // never written where they lie: a stream opened to write copies them
  // first, and the lender takes them back (CDecFiles::EndLoan).
  kMemStateLent = 16,
};
enum : uint32_t {
  kMemMarkEof = 1,
  kMemMarkError = 2,
};
enum : int32_t {
  kOpenWriteOnly = 0x1,
  kOpenReadWrite = 0x2,
  kOpenCreate = 0x40,
  kOpenTruncate = 0x200,
  kOpenAppend = 0x400,
};

struct MemFileNode {
  // The two paths are strings: only their bytes up to the terminator are
  // read, so a new node (one for every member's temporary file) does not
  // clear the rest.
  MemFileNode() {
    name[0] = 0;
    tempPath[0] = 0;
  }

  int32_t tableIndex = 0;
  uint32_t state = 0;
  uint32_t openCount = 0;
  uint32_t size = 0;
  uint8_t* buffer = nullptr;
  uint32_t capacity = 0;
  char name[kDecPathSize];
  char tempPath[kDecPathSize];
  time_t created = 0;
  time_t accessed = 0;
  time_t modified = 0;
  uint32_t attributes = 0;  // bit 0: read-only
  decomposer::FastArray<CMemFile1*, 5> streams{true};
  // Counts changes of a spilled file's content through any of its streams,
  // so a reader knows when its stdio buffer may be stale.
  uint32_t changes = 0;
  // A view: its own descriptor of the source file, and where the range
  // starts and how long it is.
  int viewFd = -1;
  uint64_t viewBase = 0;
  uint64_t viewSize = 0;

  bool Spilled() const { return state & kMemStateSpilled; }
  bool Attached() const { return state & kMemStateAttached; }
  bool Viewed() const { return state & kMemStateView; }
  bool Lent() const { return state & kMemStateLent; }
};

class CDecSDKFileBase : public decABICompatibleClasses::IDecomposerFileHandle {
 public:
  explicit CDecSDKFileBase(int32_t kind) : kind_(kind) {}
  int32_t GetHandleKind() override { return kind_; }

 private:
  int32_t kind_;
};

// Frees a stdio buffer that a stream of a spilled file mapped.
struct DecBufferUnmap {
  size_t size = 0;
  void operator()(char* p) const;
};

// Streams are opened and closed several times for every member of an
// archive: their memory is kept by the thread for the next one.
class CMemFile1 : public CDecSDKFileBase, public decomposer::DecRecycled<CMemFile1> {
 public:
  static constexpr int32_t kKind = 2;
  CMemFile1() : CDecSDKFileBase(kKind) {}
  ~CMemFile1() override = default;

  uint32_t marks = 0;
  char mode[6] = {};
  int32_t held = -1;
  uint32_t position = 0;
  int32_t flags = 0;
  FILE* file = nullptr;
  MemFileNode* node = nullptr;
  // Last direction on the C library stream of a spilled memory file: 0
  // none, 1 read, 2 write. The C library needs a flush or seek between the
  // two, which memory files never asked of their callers.
  uint8_t lastDirection = 0;
  uint32_t seenChanges = 0;  // the node's change count this stream's buffer knows
  // A plain file's C library stream holds a byte given back by ungetc
  // (a seek drops it).
  bool unread = false;
  // The C library buffer given to `file`, unmapped after it is closed.
  std::unique_ptr<char, DecBufferUnmap> stdioBuffer;
  // On a view: the position (views may pass 4 GiB) and the bytes last read
  // for small reads, `cacheLength` of them from `cacheStart`.
  uint64_t viewPosition = 0;
  std::unique_ptr<uint8_t[]> viewCache;
  uint64_t cacheStart = 0;
  uint32_t cacheLength = 0;
  // A stream over a descriptor the caller handed over (DecHandedFileScope):
  // the descriptor, which `file` reads without owning it, and the status
  // the caller took. -1 and null for every other stream.
  int32_t handedFd = -1;
  std::unique_ptr<struct stat64> handedStatus;

  bool CanWrite() const { return flags & (kOpenWriteOnly | kOpenReadWrite); }
};

// The descriptor under a plain file's stream: its own, or the one handed
// over that it reads.
inline int DecStreamFd(const CMemFile1* s) { return s->handedFd >= 0 ? s->handedFd : fileno(s->file); }

// The open flags a mode text means: "r" read-only, "w" write, create and
// truncate, "a" write, create and append; "+" characters directly after
// the letter make it read-write. -1 for any other first letter.
int32_t DecModeToOpenFlags(const char* mode);
// The mode a spilled stream is reopened with, so that a reopen never
// truncates: "w" becomes "r+", "w+" becomes "r+".
void DecReopenMode(const char* mode, char* out, size_t size);
// Puts what the streams of a spilled memory file hold back on its disk file.
void DecFlushNodeStreams(MemFileNode* node);
// Opens a stdio stream on an existing or new file without following a
// link at the last component; close-on-exec, new files 0600.
FILE* DecOpenNoFollow(const char* path, const char* mode);
