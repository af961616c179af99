// Stream operations of the decomposer file system and the spill of a
// memory file to a temporary file.
#include "decomposer/io/memfile.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "decomposer/io/decfiles.h"
#include "decomposer/io/handedfile.h"

namespace {

constexpr uint32_t kPiece = 0x8000;
constexpr size_t kSpillBuffer = 0x10000;
// A stream that only writes a spilled file (a large child being
// extracted) gathers this much per call of the kernel: the cost of a
// write to the page cache falls with its size up to about here. Freed
// with the stream.
constexpr size_t kSpillWriteBuffer = 0x40000;
constexpr size_t kDirectWrite = 0x10000;
// Small reads of a view are served from a cache of this size per stream;
// larger ones go straight to the caller's buffer.
constexpr uint32_t kViewCache = 0x10000;
// One call of the kernel at most this much (its own limit is below 2 GiB).
constexpr uint64_t kLargestCall = 1u << 30;
// A kernel copy in pieces of this size: one call for a whole large file
// is slower (the kernel's splice works through a small pipe either way).
constexpr uint64_t kCopyPiece = 8u << 20;

CMemFile1* AsMemFile(DecFile stream) { return static_cast<CMemFile1*>(stream); }

// A copy into or out of a memory file. The C library moves a large block
// with the processor's string move, which on some processors runs over
// ten times slower when the target lies 1 to 31 bytes past the source
// within a 4 KiB page (the same 40 KB of every member of an archive, read
// through one buffer, hit it each time). Such a copy goes in blocks of 64
// bytes instead, which the compiler makes plain vector moves.
void CopyBytes(uint8_t* to, const uint8_t* from, size_t n) {
  constexpr size_t kBlock = 64;
  const uintptr_t distance = (reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from)) & 4095;
  if (n < 2048 || distance == 0 || distance >= kBlock) {
    memcpy(to, from, n);
    return;
  }
  // Bytes of a file copied within its own buffer: the blocks below would
  // read what they already wrote.
  if (to < from + n && from < to + n) {
    memmove(to, from, n);
    return;
  }
  size_t done = 0;
  for (; done + kBlock <= n; done += kBlock) __builtin_memcpy(to + done, from + done, kBlock);
  if (done < n) memcpy(to + done, from + done, n - done);
}

void ForgetStream(MemFileNode* node, CMemFile1* s) {
  // The streams counted are all in place (appended one by one): they are
  // moved in the array itself, without the index test of every access
  // (every stream of every member's file is closed here).
  const uint32_t n = node->streams.Count();
  CMemFile1** items = node->streams.Data();
  for (uint32_t i = 0; i < n; ++i) {
    if (items[i] != s) continue;
    for (uint32_t j = i + 1; j < n; ++j) items[j - 1] = items[j];
    items[n - 1] = nullptr;
    node->streams.SetCount(n - 1);
    break;
  }
  if (node->openCount) --node->openCount;
}

// A spilled memory file behaves as it did in memory: every stream sees the
// others' writes at once, and reads and writes mix freely.
void ShareWrites(CMemFile1* s) {
  if (!s->node) return;
  ++s->node->changes;
  s->seenChanges = s->node->changes;
  if (s->node->openCount > 1) fflush(s->file);
}

inline void BeforeRead(CMemFile1* s) {
  if (!s->node) return;
  if (s->lastDirection == 2 || s->seenChanges != s->node->changes) fflush(s->file);
  s->seenChanges = s->node->changes;
  // The C library's marks are sticky; a memory file reads on once another
  // stream has made it longer. A read that fails again sets them again.
  ::clearerr(s->file);
  s->lastDirection = 1;
}

inline bool IsView(const CMemFile1* s) { return s->node && s->node->Viewed(); }

// The character given back by ungetc, which stands for the byte at the
// stream's position (`position`: in memory or in a view).
template <typename Position>
uint8_t TakeHeld(CMemFile1* s, Position& position) {
  const uint8_t c = uint8_t(s->held);
  s->held = -1;
  ++position;
  return c;
}

// pread until `len` bytes or the file's end; the count read, short only
// at the end or on an error.
uint64_t ReadFully(int fd, uint8_t* out, uint64_t len, uint64_t offset) {
  uint64_t done = 0;
  while (done < len) {
    const ssize_t n = pread64(fd, out + done, size_t(std::min(len - done, kLargestCall)), off64_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += uint64_t(n);
  }
  return done;
}

// The bytes of a view into a new file `fd`: copied by the kernel where it
// can, else through a buffer. False when the source file no longer holds
// them all: a shorter copy is never taken for the member.
bool CopyViewContent(const MemFileNode* node, int fd) {
  loff_t from = loff_t(node->viewBase), to = 0;
  uint64_t left = node->viewSize;
  std::unique_ptr<uint8_t[]> buffer;
  while (left) {
    if (!buffer) {
      const ssize_t n = copy_file_range(node->viewFd, &from, fd, &to, size_t(std::min(left, kCopyPiece)), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        left -= uint64_t(n);
        continue;
      }
      if (n == 0) break;  // the source ends early
      // Another file system, or a kernel without the call: by hand.
      buffer.reset(new (std::nothrow) uint8_t[kSpillBuffer]);
      if (!buffer) return false;
    }
    const uint64_t got = ReadFully(node->viewFd, buffer.get(), std::min<uint64_t>(left, kSpillBuffer), uint64_t(from));
    if (got == 0) break;
    for (uint64_t put = 0; put < got;) {
      const ssize_t n = pwrite64(fd, buffer.get() + put, size_t(got - put), off64_t(to) + off64_t(put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      put += uint64_t(n);
    }
    from += loff_t(got);
    to += loff_t(got);
    left -= got;
  }
  if (left) errno = EIO;
  return left == 0;
}

// Gives a stream on a spilled file the buffer its use calls for: a
// write-only stream the large one, the stream that outgrew memory (which
// may also read) 64 KiB; others keep the C library's.
void GiveSpillBuffer(CMemFile1* s, FILE* f, bool outgrew) {
  const bool writeOnly = s->flags & kOpenWriteOnly;
  if (!writeOnly && !outgrew) return;
  const size_t size = writeOnly ? kSpillWriteBuffer : kSpillBuffer;
  // Mapped with its pages present: one call, where touching them one by
  // one as the buffer first fills costs a fault per 4 KiB.
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  s->stdioBuffer = std::unique_ptr<char, DecBufferUnmap>(p == MAP_FAILED ? nullptr : static_cast<char*>(p),
                                                         DecBufferUnmap{size});
  if (s->stdioBuffer) ::setvbuf(f, s->stdioBuffer.get(), _IOFBF, size);
}

}  // namespace

void DecBufferUnmap::operator()(char* p) const {
  if (p) munmap(p, size);
}

namespace {

inline void BeforeWrite(CMemFile1* s) {
  if (!s->node) return;
  if (s->lastDirection == 1) fseeko64(s->file, 0, SEEK_CUR);
  s->lastDirection = 2;
}

}  // namespace

void DecFlushNodeStreams(MemFileNode* node) {
  for (uint32_t i = 0; i < node->streams.Count(); ++i)
    if (FILE* f = node->streams[i]->file) fflush(f);
}

int32_t DecModeToOpenFlags(const char* mode) {
  int32_t flags;
  switch (mode[0]) {
    case 'r': flags = 0; break;
    case 'w': flags = kOpenWriteOnly | kOpenCreate | kOpenTruncate; break;
    case 'a': flags = kOpenWriteOnly | kOpenCreate | kOpenAppend; break;
    default: return -1;
  }
  for (const char* p = mode + 1; *p == '+'; ++p) flags = (flags & ~kOpenWriteOnly) | kOpenReadWrite;
  return flags;
}

void DecReopenMode(const char* mode, char* out, size_t size) {
  struct Map {
    const char* prefix;
    const char* replacement;
  };
  static const Map kMaps[] = {{"r+", "r+"}, {"w+", "r+"}, {"a+", "a+"}, {"r", "r"}, {"w", "r+"}, {"a", "a"}};
  for (const Map& m : kMaps) {
    size_t n = strlen(m.prefix);
    if (strncmp(mode, m.prefix, n) == 0) {
      snprintf(out, size, "%s%s", m.replacement, mode + n);
      return;
    }
  }
  snprintf(out, size, "%s", mode);
}

namespace {

// Closes `fd` after a failure, keeping the failure's errno.
void CloseKeepingErrno(int fd) {
  const int saved = errno;
  close(fd);
  errno = saved;
}

// A stream over `fd`, which then owns it; when none can be made the
// descriptor is closed, errno kept.
FILE* StreamOver(int fd, const char* mode) {
  FILE* file = fdopen(fd, mode);
  if (!file) CloseKeepingErrno(fd);
  return file;
}

}  // namespace

FILE* DecOpenNoFollow(const char* path, const char* mode) {
  int32_t f = DecModeToOpenFlags(mode);
  if (f < 0) {
    errno = EINVAL;
    return nullptr;
  }
  int flags = (f & kOpenReadWrite) ? O_RDWR : (f & kOpenWriteOnly) ? O_WRONLY : O_RDONLY;
  if (f & kOpenCreate) flags |= O_CREAT;
  if (f & kOpenAppend) flags |= O_APPEND;
  if (flags & O_CREAT) DecNoteDiskFileMade();
  int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // Truncated only when there is something to cut: ext4 writes out a file
  // at its close once it was truncated, even from empty (its guard for
  // files rewritten in place), and a large child started on disk is
  // opened empty for writing.
  struct stat64 record;
  if ((f & kOpenTruncate) && (fstat64(fd, &record) != 0 || (S_ISREG(record.st_mode) && record.st_size != 0)) &&
      ::ftruncate(fd, 0) != 0) {
    CloseKeepingErrno(fd);
    return nullptr;
  }
  // The stdio mode comes from the flags: the C library would read "rb+"
  // as read-write where a memory file reads it as read-only.
  const char* stdioMode = (f & kOpenReadWrite) ? ((f & kOpenAppend) ? "a+" : "r+")
                          : (f & kOpenWriteOnly) ? ((f & kOpenAppend) ? "a" : "w")
                                                 : "r";
  return StreamOver(fd, stdioMode);
}

// --- Opening and closing -------------------------------------------------------

namespace {

FILE* OpenRegularForReading(const char* path) {
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_LARGEFILE | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat64 record {};
  const bool examined = fstat64(fd, &record) == 0;
  if (examined && !S_ISREG(record.st_mode)) errno = EINVAL;
  if (!examined || !S_ISREG(record.st_mode) || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    CloseKeepingErrno(fd);
    return nullptr;
  }
  return StreamOver(fd, "r");
}

}  // namespace

DecFile CDecFiles::fopen(const char* path, const char* mode) {
  if (!path || !mode) {
    errno = ENOENT;
    return nullptr;
  }
  if (!EnsureTable()) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!DecIsMemName(path)) {
    CMemFile1* s = new (std::nothrow) CMemFile1();
    if (!s) {
      errno = ENOENT;
      return nullptr;
    }
    int handed = -1;
    struct stat64 status;
    if (mode[0] == 'r' && !strchr(mode, '+') && DecHandedFile(path, &handed, &status)) {
      // The caller's own read open of the file, as it checked it.
      s->handedStatus.reset(new (std::nothrow) struct stat64(status));
      s->file = s->handedStatus && S_ISREG(status.st_mode) ? DecOpenHandedStream(handed, uint64_t(status.st_size))
                                                           : nullptr;
      if (s->file) s->handedFd = handed;
      if (!s->handedStatus) errno = ENOMEM;
      else if (!S_ISREG(status.st_mode)) errno = EINVAL;
    } else if (mode[0] == 'r' && !strchr(mode, '+')) {
      // A file only read is opened without blocking, and read only when it
      // is a regular file: a FIFO or a device node never holds or feeds a walk.
      s->file = OpenRegularForReading(path);
    } else {
      char cloexec[16];
      const size_t n = strnlen(mode, 13);
      memcpy(cloexec, mode, n);
      cloexec[n] = 'e';
      cloexec[n + 1] = 0;
      // Counted before the open: a file made and then found unusable
      // still lies in the directory.
      DecNoteDiskFileMade();
      s->file = fopen64(path, cloexec);
    }
    if (!s->file) {
      int saved = errno;
      delete s;
      errno = saved;
      return nullptr;
    }
    return s;
  }
  int32_t flags = DecModeToOpenFlags(mode);
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  time_t now = time(nullptr);
  MemFileNode* node = FindMemFile(path);
  bool created = false;
  if (node) {
    // Lent bytes are never written where they lie: a stream that may
    // write works on a copy of the file's own.
    if (node->Lent() && (flags & (kOpenWriteOnly | kOpenReadWrite)) && !OwnLentBytes(node)) {
      errno = ENOMEM;
      return nullptr;
    }
    if (node->Attached() && (flags & (kOpenTruncate | kOpenAppend))) return nullptr;
    // A view is copied out before it is emptied; a stream that may write
    // copies it at its first write.
    if (node->Viewed() && (flags & kOpenTruncate) && !SpillToTempFile(nullptr, node)) return nullptr;
  } else {
    if (!(flags & kOpenCreate)) {
      errno = ENOENT;
      return nullptr;
    }
    node = CreateMemFileNode(path);
    if (!node) {
      errno = ENOENT;
      return nullptr;
    }
    node->created = node->modified = now;
    created = true;
  }
  CMemFile1* s = new (std::nothrow) CMemFile1();
  if (!s) {
    if (created) remove(path);
    errno = ENOENT;
    return nullptr;
  }
  // Up to five characters, copied by hand: a mode is two or three, and
  // the library's length and copy cost more than the copy itself.
  size_t modeLength = 0;
  for (; modeLength < 5 && mode[modeLength]; ++modeLength) s->mode[modeLength] = mode[modeLength];
  s->mode[modeLength] = 0;
  if (node->Spilled()) {
    DecFlushNodeStreams(node);  // a new stream (maybe truncating) starts from what was written
    if (flags & kOpenTruncate) ++node->changes;
    // A stream over no data would show the member as empty: fail instead.
    s->file = DecOpenNoFollow(node->tempPath, mode);
    if (!s->file) {
      int saved = errno;
      delete s;
      errno = saved;
      return nullptr;
    }
    s->flags = flags;
    GiveSpillBuffer(s, s->file, false);
  }
  try {
    node->streams.Append(s);
  } catch (...) {
    if (s->file) ::fclose(s->file);
    delete s;
    if (created) remove(path);
    errno = ENOMEM;
    return nullptr;
  }
  s->marks &= ~kMemMarkEof;
  s->position = 0;
  s->flags = flags;
  if (flags & kOpenTruncate) node->size = 0;
  if (flags & kOpenAppend) s->position = node->size;
  s->viewPosition = (flags & kOpenAppend) ? node->viewSize : 0;
  // An appending stream starts at the end, on disk as in memory (the C
  // library would start "a+" reads at the beginning).
  if ((flags & kOpenAppend) && s->file) fseeko64(s->file, 0, SEEK_END);
  s->node = node;
  node->accessed = now;
  if (flags & (kOpenWriteOnly | kOpenReadWrite)) node->modified = now;
  ++node->openCount;
  return s;
}

int CDecFiles::fclose(DecFile stream) {
  if (!stream) return -1;
  CMemFile1* s = AsMemFile(stream);
  int result = 0;
  if (s->file) result = ::fclose(s->file);
  if (result != 0) NoteWriteError(errno);
  if (s->node) ForgetStream(s->node, s);
  delete s;
  return result;
}

// --- Reading ---------------------------------------------------------------------

int CDecFiles::fgetc(DecFile stream) {
  if (!stream) return -1;
  CMemFile1* s = AsMemFile(stream);
  if (s->file) {
    BeforeRead(s);
    if (s->node && s->held >= 0) {
      // The given-back character stands for the byte at the position.
      int c = s->held;
      s->held = -1;
      fseeko64(s->file, 1, SEEK_CUR);
      return c;
    }
    return getc_unlocked(s->file);
  }
  if (IsView(s)) {
    if (s->held >= 0) return TakeHeld(s, s->viewPosition);
    const uint64_t at = s->viewPosition - s->cacheStart;
    if (s->viewPosition >= s->cacheStart && at < s->cacheLength) {
      ++s->viewPosition;
      return s->viewCache[at];
    }
    uint8_t b;
    return ViewRead(s, &b, 1) == 1 ? b : -1;
  }
  if (s->held >= 0) return TakeHeld(s, s->position);
  MemFileNode* node = s->node;
  if (!node) return -1;
  if (s->position >= node->size) {
    s->marks |= kMemMarkEof;
    return -1;
  }
  return node->buffer[s->position++];
}

size_t CDecFiles::fread(void* buffer, size_t size, size_t count, DecFile stream) {
  if (!stream) return 0;
  CMemFile1* s = AsMemFile(stream);
  if (size == 1 && count == 1) {
    int c = fgetc(stream);
    if (c == -1) return 0;
    *static_cast<uint8_t*>(buffer) = uint8_t(c);
    return 1;
  }
  if (s->file) {
    BeforeRead(s);
    if (s->node && s->held >= 0 && size && count) {
      if (count > SIZE_MAX / size) return 0;
      uint8_t* out = static_cast<uint8_t*>(buffer);
      out[0] = uint8_t(fgetc(stream));
      size_t got = 1 + fread_unlocked(out + 1, 1, size * count - 1, s->file);
      return got / size;
    }
    return fread_unlocked(buffer, size, count, s->file);
  }
  if (IsView(s)) {
    if (size == 0 || count == 0) return 0;
    const uint64_t total = count > UINT64_MAX / size ? UINT64_MAX : uint64_t(size) * count;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t delivered = 0;
    if (s->held >= 0) {
      *out++ = TakeHeld(s, s->viewPosition);
      delivered = 1;
    }
    delivered += ViewRead(s, out, total - delivered);
    return size_t(delivered / size);
  }
  if (!EnsureTable()) {
    errno = ENOMEM;
    return 0;
  }
  MemFileNode* node = s->node;
  if (size == 0 || count == 0 || !node) return 0;
  uint64_t total = count > UINT64_MAX / size ? UINT64_MAX : uint64_t(size) * count;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint64_t delivered = 0;
  // A character given back by ungetc comes first, as fgetc delivers it.
  if (s->held >= 0) {
    *out++ = TakeHeld(s, s->position);
    delivered = 1;
  }
  if (s->position >= node->size) {
    s->marks |= kMemMarkEof;
    return size_t(delivered / size);
  }
  uint64_t left = node->size - s->position;
  uint64_t want = total - delivered;
  uint64_t n = want;
  if (left < want) {
    n = left;
    s->marks |= kMemMarkEof;
  }
  if (n) {
    CopyBytes(out, node->buffer + s->position, size_t(n));
    s->position += uint32_t(n);
    delivered += n;
  }
  return size_t(delivered / size);
}

namespace {

// Whether a memory file stream's bytes lie in a heap buffer of the file's
// own or lent to it (not a host's attached one, not on disk, not a view),
// with nothing given back by ungetc: what a read in place may hand out.
bool BytesInMemory(const CMemFile1* s) {
  const MemFileNode* node = s->node;
  return node && !s->file && !node->Spilled() && !node->Viewed() && (!node->Attached() || node->Lent()) &&
         s->held < 0 && node->buffer;
}

}  // namespace

size_t CDecFiles::ReadInPlace(DecFile stream, size_t size, const uint8_t** data) {
  *data = nullptr;
  if (!stream || size == 0) return 0;
  CMemFile1* s = AsMemFile(stream);
  MemFileNode* node = s->node;
  // Room for the zero after the bytes (a lender's byte after its bytes).
  if (!BytesInMemory(s) || s->position >= node->size || node->capacity <= node->size) return 0;
  const uint64_t left = node->size - s->position;
  if (left > size) return 0;
  // As fread: the end is marked when fewer bytes were there than asked.
  if (left < size) s->marks |= kMemMarkEof;
  node->buffer[node->size] = 0;
  *data = node->buffer + s->position;
  s->position = node->size;
  return size_t(left);
}

size_t CDecFiles::BytesInPlace(DecFile stream, uint64_t offset, size_t size, const uint8_t** data) {
  *data = nullptr;
  if (!stream || size == 0) return 0;
  CMemFile1* s = AsMemFile(stream);
  MemFileNode* node = s->node;
  if (!BytesInMemory(s) || offset > node->size || node->size - offset < size) return 0;
  *data = node->buffer + offset;
  return size;
}

char* CDecFiles::fgets(char* buffer, int size, DecFile stream) {
  if (!stream || !buffer || size <= 0) return nullptr;
  CMemFile1* s = AsMemFile(stream);
  if (s->file && !(s->node && s->held >= 0)) {
    BeforeRead(s);
    return ::fgets(buffer, size, s->file);
  }
  if (!s->node) return nullptr;
  int i = 0;
  while (i < size - 1) {
    int c = fgetc(stream);
    if (c == -1) break;
    buffer[i++] = char(c);
    if (c == '\n') break;
  }
  if (i == 0 && size > 1) {
    s->marks |= kMemMarkEof;
    return nullptr;
  }
  buffer[i] = 0;
  return buffer;
}

int CDecFiles::ungetc(int ch, DecFile stream) {
  if (!stream) return -1;
  CMemFile1* s = AsMemFile(stream);
  if (s->file && !s->node) {
    const int r = ::ungetc(ch, s->file);
    if (r != EOF) s->unread = true;
    return r;
  }
  if (s->file) {
    // A spilled memory file keeps the memory file's rule: the position
    // steps back and the character stands in for the byte there.
    BeforeRead(s);
    int64_t position = ftello64(s->file);
    if (ch == -1 || position <= 0 || fseeko64(s->file, -1, SEEK_CUR) != 0) return -1;
    s->marks &= ~kMemMarkEof;
    s->held = ch & 0xFF;
    return s->held;
  }
  if (IsView(s)) {
    if (ch == -1 || s->viewPosition == 0) return -1;
    s->marks &= ~kMemMarkEof;
    --s->viewPosition;
    s->held = ch & 0xFF;
    return s->held;
  }
  if (ch == -1 || s->position == 0) return -1;
  s->marks &= ~kMemMarkEof;
  --s->position;
  s->held = ch & 0xFF;
  return s->held;
}

// --- Writing ------------------------------------------------------------------------

bool CDecFiles::GrowBudget(uint32_t oldCapacity, uint64_t newCapacity) {
  MaybeLock guard(budgetLock_, locking_);
  uint64_t wanted = uint64_t(inUse_) - oldCapacity + newCapacity;
  if (wanted > budget_) return false;
  inUse_ = uint32_t(wanted);
  return true;
}

void CDecFiles::ShrinkBudget(uint32_t capacity) {
  MaybeLock guard(budgetLock_, locking_);
  inUse_ = capacity > inUse_ ? 0 : inUse_ - capacity;
}

uint32_t CDecFiles::MemoryInUse() {
  MaybeLock guard(budgetLock_, locking_);
  return inUse_;
}

size_t CDecFiles::WriteAfterSpill(CMemFile1* s, const void* buffer, size_t size, size_t count) {
  if (!SpillToTempFile(s, s->node)) return 0;
  BeforeWrite(s);
  size_t written = fwrite_unlocked(buffer, size, count, s->file);
  ShareWrites(s);
  return written;
}

size_t CDecFiles::MemWrite(CMemFile1* s, const void* buffer, size_t size, size_t count) {
  if (!s->CanWrite()) {
    errno = EACCES;
    return 0;
  }
  MemFileNode* node = s->node;
  if (size == 0 || count == 0 || !node) return 0;
  s->held = -1;  // a write ends what ungetc gave back
  // All in 64 bits: a product or sum that wraps must never copy a fraction
  // of the data and answer the whole count.
  if (count > UINT64_MAX / 2 / size) {
    errno = EFBIG;
    return 0;
  }
  uint64_t len = uint64_t(size) * count;
  if (s->flags & kOpenAppend) s->position = node->size;
  uint64_t position = s->position;
  uint64_t start = position > node->size ? position : node->size;
  if (start + len > limit_) return WriteAfterSpill(s, buffer, size, count);
  uint64_t end = position + len;
  if (end > node->capacity) {
    uint64_t newCapacity = len + kMemFileSlack + 2 * start;
    if (node->Attached() || newCapacity > UINT32_MAX) return WriteAfterSpill(s, buffer, size, count);
    uint32_t oldCapacity = node->capacity;
    if (!GrowBudget(oldCapacity, newCapacity)) return WriteAfterSpill(s, buffer, size, count);
    uint8_t* grown = node->buffer ? nullptr : TakeSpareBuffer(newCapacity);
    if (!grown) grown = static_cast<uint8_t*>(realloc(node->buffer, size_t(newCapacity)));
    if (!grown) {
      GrowBudget(uint32_t(newCapacity), oldCapacity);
      size_t r = WriteAfterSpill(s, buffer, size, count);
      if (!r) errno = ENOMEM;
      return r;
    }
    node->buffer = grown;
    node->capacity = uint32_t(newCapacity);
  }
  if (position > node->size) memset(node->buffer + node->size, 0, size_t(position - node->size));
  if (len <= 4) {
    for (uint64_t i = 0; i < len; ++i) node->buffer[position + i] = static_cast<const uint8_t*>(buffer)[i];
  } else {
    CopyBytes(node->buffer + position, static_cast<const uint8_t*>(buffer), size_t(len));
  }
  s->position = uint32_t(end);
  if (end > node->size) node->size = uint32_t(end);
  return count;
}

bool CDecFiles::CanTakeBuffer(DecFile out, size_t size) {
  if (!out || size == 0 || size > limit_ || uint64_t(size) + kMemFileSlack > UINT32_MAX) return false;
  CMemFile1* s = AsMemFile(out);
  const MemFileNode* node = s->node;
  // The cases MemWrite would write at offset 0 into a first buffer of its
  // own: anything else (a spill, a view, a host's buffer, bytes already
  // there or a gap to fill) keeps the plain write.
  return node && !s->file && s->CanWrite() && node->state == 0 && node->size == 0 && !node->buffer &&
         node->capacity == 0 && (s->position == 0 || (s->flags & kOpenAppend));
}

uint8_t* CDecFiles::LendSpareBuffer(size_t size, size_t* kept) {
  uint32_t held = 0;
  uint8_t* const buffer = size <= UINT32_MAX ? TakeSpareBuffer(size, 64, &held) : nullptr;
  *kept = buffer ? held : 0;
  return buffer;
}

size_t CDecFiles::WriteTakingBuffer(DecFile out, uint8_t* data, size_t size, bool* taken) {
  *taken = false;
  if (!EnsureTable()) {
    errno = ENOMEM;
    return 0;
  }
  CMemFile1* s = AsMemFile(out);
  // The budget MemWrite would ask for its first buffer; refused, the
  // plain write spills as it does.
  const uint32_t capacity = uint32_t(size + kMemFileSlack);
  if (!GrowBudget(0, capacity)) return MemWrite(s, data, 1, size);
  MemFileNode* node = s->node;
  s->held = -1;
  node->buffer = data;
  node->capacity = capacity;
  node->size = uint32_t(size);
  s->position = uint32_t(size);
  *taken = true;
  return size;
}

// A large write on a spilled memory file goes to the descriptor in one
// call when the C library holds nothing back: the library would first top
// up its 4 KiB buffer and write the rest separately, two calls per block.
// The stream learns its new position by a seek. SIZE_MAX: not written
// here.
size_t CDecFiles::WriteDirect(CMemFile1* s, const void* buffer, size_t len) {
  if (len < kDirectWrite || !s->node || !s->CanWrite() || (s->flags & kOpenAppend) || __fpending(s->file) != 0)
    return SIZE_MAX;
  const off64_t start = ftello64(s->file);
  if (start < 0) return SIZE_MAX;
  const uint8_t* data = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = pwrite64(fileno(s->file), data + done, len - done, start + off64_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  if (fseeko64(s->file, start + off64_t(done), SEEK_SET) != 0) return done;
  s->held = -1;
  s->lastDirection = 0;
  ShareWrites(s);
  // What the descriptor refused is tried by the C library, which then
  // keeps the stream's error mark as it does for its own writes.
  if (done < len) done += fwrite_unlocked(data + done, 1, len - done, s->file);
  if (done < len) NoteWriteError(errno);
  return done;
}

size_t CDecFiles::fwrite(const void* buffer, size_t size, size_t count, DecFile stream) {
  if (!buffer || !stream) return 0;
  if (!EnsureTable()) {
    errno = ENOMEM;
    return 0;
  }
  CMemFile1* s = AsMemFile(stream);
  if (s->file && size && count && count <= SIZE_MAX / size) {
    const size_t direct = WriteDirect(s, buffer, size * count);
    if (direct != SIZE_MAX) return direct / size;
  }
  if (s->file) {
    BeforeWrite(s);
    if (s->CanWrite() && size && count) s->held = -1;
    size_t written = fwrite_unlocked(buffer, size, count, s->file);
    if (written < count) NoteWriteError(errno);
    ShareWrites(s);
    return written;
  }
  if (IsView(s)) {
    // A read-only stream fails as the C library's does; a writer first
    // gets the bytes as a file of their own.
    if (!s->CanWrite()) {
      s->marks |= kMemMarkError;
      errno = EBADF;
      return 0;
    }
    if (size == 0 || count == 0 || !SpillToTempFile(s, s->node)) return 0;
    return fwrite(buffer, size, count, stream);
  }
  return MemWrite(s, buffer, size, count);
}

int CDecFiles::fputc(int ch, DecFile stream) {
  if (!stream) return -1;
  CMemFile1* s = AsMemFile(stream);
  if (s->file) {
    BeforeWrite(s);
    if (s->CanWrite()) s->held = -1;
    int r = ::fputc(ch, s->file);
    ShareWrites(s);
    return r;
  }
  uint8_t b = uint8_t(ch);
  return fwrite(&b, 1, 1, stream) == 1 ? b : -1;
}

int CDecFiles::fputs(const char* text, DecFile stream) {
  if (!stream || !text) return -1;
  CMemFile1* s = AsMemFile(stream);
  if (s->file) {
    BeforeWrite(s);
    if (s->CanWrite() && *text) s->held = -1;
    int r = ::fputs(text, s->file);
    ShareWrites(s);
    return r;
  }
  size_t n = strlen(text);
  if (n == 0) return 0;
  return fwrite(text, 1, n, stream) == n ? 0 : -1;
}

int CDecFiles::fprintf(DecFile stream, const char* format, ...) {
  if (!stream || !format) return -1;
  size_t capacity = 1024;
  char* text = static_cast<char*>(malloc(capacity));
  if (!text) return -1;
  for (int attempt = 0;; ++attempt) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, capacity, format, args);
    va_end(args);
    if (n >= 0 && size_t(n) < capacity) {
      size_t written = fwrite(text, 1, size_t(n), stream);
      free(text);
      return int(written);
    }
    if (attempt >= 10) break;
    capacity = n < 0 ? capacity + 1024 : size_t(n) + 1;
    char* grown = static_cast<char*>(realloc(text, capacity));
    if (!grown) break;
    text = grown;
  }
  free(text);
  return -1;
}

// --- Positions and marks --------------------------------------------------------------

int CDecFiles::fseek(DecFile stream, int64_t offset, int whence) {
  if (!stream) return -1;
  CMemFile1* s = AsMemFile(stream);
  if (s->file) {
    s->lastDirection = 0;
    // A read-only plain file already there keeps its buffer without a
    // system call: container engines seek before every read, mostly to
    // where the last read ended.
    if (whence == SEEK_SET && offset >= 0 && !s->node && !s->unread && !s->CanWrite() && !::feof(s->file) &&
        ftello64(s->file) == offset) {
      s->held = -1;
      return 0;
    }
    int r = fseeko64(s->file, offset, whence);
    if (r == 0) {
      s->held = -1;
      s->unread = false;
    }
    return r;
  }
  if (IsView(s)) {
    // 64-bit offsets and any position from 0 on, as on a file.
    int64_t base;
    switch (whence) {
      case SEEK_SET: base = 0; break;
      case SEEK_CUR: base = int64_t(s->viewPosition); break;
      case SEEK_END: base = int64_t(s->node->viewSize); break;
      default: errno = EINVAL; return -1;
    }
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) {
      errno = EINVAL;
      return -1;
    }
    s->viewPosition = uint64_t(base + offset);
    s->marks &= ~kMemMarkEof;
    s->held = -1;
    return 0;
  }
  if (offset > 0x7FFFFFFF || offset < -0x7FFFFFFF) return -1;
  int64_t target;
  switch (whence) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = int64_t(s->position) + offset; break;
    case SEEK_END:
      if (!s->node) return -1;
      target = int64_t(s->node->size) + offset;
      break;
    default: return -1;
  }
  if (target < 0 || target > int64_t(UINT32_MAX)) return -1;
  s->position = uint32_t(target);
  s->marks &= ~kMemMarkEof;
  s->held = -1;
  return 0;
}

int64_t CDecFiles::ftell(DecFile stream) {
  if (!stream) return -1;
  CMemFile1* s = AsMemFile(stream);
  if (s->file) return ftello64(s->file);
  if (IsView(s)) return int64_t(s->viewPosition);
  return s->position > 0x7FFFFFFF ? -1 : int64_t(s->position);
}

void CDecFiles::rewind(DecFile stream) {
  if (!stream) return;
  CMemFile1* s = AsMemFile(stream);
  s->position = 0;
  s->marks &= ~kMemMarkEof;
  s->held = -1;
  s->lastDirection = 0;
  s->unread = false;
  if (s->file) ::rewind(s->file);
  if (IsView(s)) {
    s->viewPosition = 0;
    s->marks = 0;  // as the C library's rewind clears a file's error
  }
}

int CDecFiles::ftruncate(DecFile stream, uint32_t length) {
  if (!stream) {
    errno = EINVAL;
    return -1;
  }
  CMemFile1* s = AsMemFile(stream);
  if (s->file) {
    if (::fflush(s->file) != 0 || ::ftruncate(fileno(s->file), off_t(length)) != 0) {
      errno = EINVAL;
      return -1;
    }
    if (s->node) ++s->node->changes;
    return 0;
  }
  if (IsView(s)) {
    if (!s->CanWrite()) {
      errno = EINVAL;
      return -1;
    }
    if (!SpillToTempFile(s, s->node)) return -1;
    return ftruncate(stream, length);
  }
  MemFileNode* node = s->node;
  if (!s->CanWrite() || !node) {
    errno = EINVAL;
    return -1;
  }
  if (length == node->size) return 0;
  if (length < node->size) {
    node->size = length;
    return 0;
  }
  uint32_t missing = length - node->size;
  if (fseek(stream, 0, SEEK_END) != 0) return -1;
  uint8_t* zeros = static_cast<uint8_t*>(calloc(1, kPiece));
  if (!zeros) {
    errno = ENOMEM;
    return -1;
  }
  int result = 0;
  while (missing) {
    uint32_t piece = missing < kPiece ? missing : kPiece;
    if (fwrite(zeros, 1, piece, stream) != piece) {
      result = -1;
      break;
    }
    missing -= piece;
  }
  free(zeros);
  return result;
}

int CDecFiles::feof(DecFile stream) {
  if (!stream) return -1;
  CMemFile1* s = AsMemFile(stream);
  if (s->file) {
    if (::feof(s->file)) s->marks |= kMemMarkEof; else s->marks &= ~kMemMarkEof;
  }
  return (s->marks & kMemMarkEof) ? 1 : 0;
}

int CDecFiles::ferror(DecFile stream) {
  if (!stream) return 0;
  CMemFile1* s = AsMemFile(stream);
  if (s->file) {
    if (::ferror(s->file)) s->marks |= kMemMarkError; else s->marks &= ~kMemMarkError;
  }
  return int(s->marks & kMemMarkError);
}

void CDecFiles::clearerr(DecFile stream) {
  if (!stream) return;
  CMemFile1* s = AsMemFile(stream);
  s->marks = 0;
  if (s->file) ::clearerr(s->file);
}

int CDecFiles::fflush(DecFile stream) {
  if (!stream) return -1;
  CMemFile1* s = AsMemFile(stream);
  if (!s->file) return 0;
  const int result = ::fflush(s->file);
  if (result != 0) NoteWriteError(errno);
  return result;
}

int CDecFiles::setvbuf(DecFile, char*, int, size_t) { return -1; }

// --- Copy inside the kernel ------------------------------------------------------------

int64_t CDecFiles::CopyRange(DecFile in, int64_t offset, DecFile out, uint64_t size) {
  if (!in || !out || in == out || offset < 0 || size == 0) return -1;
  CMemFile1* r = AsMemFile(in);
  CMemFile1* w = AsMemFile(out);
  // Both on disk; a memory file's writer that appends, and any writer that
  // still holds an ungetc character, keep the ordinary path, whose rules
  // for them are its own. (A plain file's descriptor that cannot take the
  // copy makes the kernel refuse it.)
  if (!r->file || !w->file || w->held >= 0) return -1;
  if (w->node && (!w->CanWrite() || (w->flags & kOpenAppend))) return -1;
  // What any stream wrote must be on disk before the kernel reads it, and
  // the writer's own buffered bytes must land before the copied ones.
  if (r->node && (r->lastDirection == 2 || r->seenChanges != r->node->changes) && ::fflush(r->file) != 0) return -1;
  BeforeWrite(w);
  if (::fflush(w->file) != 0) return -1;
  const off64_t start = ftello64(w->file);
  if (start < 0) return -1;
  loff_t from = offset, to = start;
  uint64_t copied = 0;
  while (copied < size) {
    const uint64_t want = std::min<uint64_t>(size - copied, 1u << 30);
    const ssize_t n = copy_file_range(DecStreamFd(r), &from, fileno(w->file), &to, size_t(want), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // not supported here, or the input ends: the caller's loop finds out
    copied += uint64_t(n);
  }
  if (copied == 0) return -1;
  // The C library learns the new position; the stream's buffer is empty.
  // A failed seek leaves it before the copy, where the caller's own
  // writes then put the same bytes again.
  if (fseeko64(w->file, to, SEEK_SET) != 0) return -1;
  ShareWrites(w);
  return int64_t(copied);
}

// --- Spill -------------------------------------------------------------------------------

bool CDecFiles::SpillToTempFile(CMemFile1* writer, MemFileNode* node) {
  if (!node) return false;
  if (wideDir_) {
    errno = EACCES;
    return false;
  }
  if (!SpillDirectoryIsSafe()) {
    errno = EACCES;
    return false;
  }
  char path[kDecPathSize];
  int fd = CreateTempFd(path, kDecPathSize - 1);
  if (fd < 0) {
    // A directory given by name that is not there (yet, or any more): made
    // 0700 and used only when this call made it.
    const char* dir = GetTempDir();
    if (dir && *dir && mkdir(dir, 0700) == 0) fd = CreateTempFd(path, kDecPathSize - 1);
  }
  if (fd < 0) {
    NoteWriteError(errno);
    errno = ENOMEM;
    return false;
  }
  // The content goes out through the descriptor that created the file
  // exclusively; nothing reopens it by name for writing.
  bool ok = true;
  if (node->Viewed()) {
    ok = CopyViewContent(node, fd);
  } else {
    // In one call: the kernel takes the whole buffer as one request.
    for (uint32_t done = 0; ok && done < node->size;) {
      const uint32_t piece = node->size - done;
      ssize_t n = write(fd, node->buffer + done, piece);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false; else done += uint32_t(n);
    }
  }
  const int copyError = ok ? 0 : errno;
  if (close(fd) != 0) ok = false;
  if (!ok) NoteWriteError(copyError ? copyError : errno);
  if (!ok) {
    unlink(path);
    errno = node->Viewed() && copyError ? copyError : ENOMEM;
    return false;
  }
  snprintf(node->tempPath, sizeof node->tempPath, "%s", path);
  uint32_t moved = 0;
  int failure = 0;
  for (; moved < node->streams.Count(); ++moved) {
    CMemFile1* s = node->streams[moved];
    char mode[16];
    DecReopenMode(s->mode, mode, sizeof mode);
    FILE* f = DecOpenNoFollow(node->tempPath, mode);
    if (!f) {
      failure = errno;
      break;
    }
    // The stream that outgrew memory goes on writing a large file: a
    // buffer of its own writes it in large calls where the C library's
    // 4 KiB one would split every large write in two.
    if (s == writer && s->CanWrite()) GiveSpillBuffer(s, f, true);
    const uint64_t at = node->Viewed() ? s->viewPosition : s->position;
    if (fseeko64(f, off64_t(at), SEEK_SET) != 0) {
      ::fclose(f);
      failure = EINVAL;
      break;
    }
    s->file = f;
    s->lastDirection = 0;
  }
  if (moved < node->streams.Count()) {
    for (uint32_t i = 0; i < moved; ++i) {
      CMemFile1* s = node->streams[i];
      ::fclose(s->file);
      s->file = nullptr;
    }
    unlink(node->tempPath);
    node->tempPath[0] = 0;
    errno = failure ? failure : EIO;
    return false;
  }
  if (node->Viewed()) {
    close(node->viewFd);
    node->viewFd = -1;
    node->viewBase = node->viewSize = 0;
    for (uint32_t i = 0; i < node->streams.Count(); ++i) {
      CMemFile1* s = node->streams[i];
      s->viewCache.reset();
      s->cacheLength = 0;
    }
  }
  if (!node->Attached()) {
    free(node->buffer);
    ShrinkBudget(node->capacity);
  }
  node->buffer = nullptr;
  node->size = 0;
  node->capacity = 0;
  LoanOver(node);
  node->state = kMemStateSpilled;
  spills_.fetch_add(1);
  return true;
}

// --- Lent bytes ----------------------------------------------------------------------------

int CDecFiles::LendBytes(const char* name, const uint8_t* data, uint32_t size) {
  if (!DecIsMemName(name)) return -1;
  return LendBytes(name, strlen(name), data, size);
}

// Every member of a TAR is lent its bytes: its name was checked and
// measured once, by the caller.
int CDecFiles::LendBytes(const char* name, size_t length, const uint8_t* data, uint32_t size) {
  if (length == 0 || length > kDecPathSize - 1 || !data || size == 0 || size > limit_ || !EnsureTable() ||
      FindMemFile(name))
    return -1;
  MemFileNode* node = CreateMeasuredNode(name, length);
  if (!node) return -1;
  node->created = node->accessed = node->modified = time(nullptr);
  node->state = kMemStateAttached | kMemStateLent;
  // Read-only storage to everything but a read in place, which puts its
  // zero in the byte after (the lender's).
  node->buffer = const_cast<uint8_t*>(data);
  node->size = size;
  node->capacity = size + 1;
  CountLoans(1);
  return 0;
}

bool CDecFiles::LentBytes(DecFile in, const uint8_t** data, uint32_t* size) {
  const CMemFile1* s = AsMemFile(in);
  const MemFileNode* node = s->node;
  if (!node || s->file || !node->Lent()) return false;
  *data = node->buffer;
  *size = node->size;
  return true;
}

bool CDecFiles::OwnLentBytes(MemFileNode* node) {
  const uint64_t capacity = uint64_t(node->size) + kMemFileSlack;
  if (!GrowBudget(0, capacity)) return false;
  uint8_t* own = TakeSpareBuffer(capacity);
  if (!own) own = static_cast<uint8_t*>(malloc(size_t(capacity)));
  if (!own) {
    ShrinkBudget(uint32_t(capacity));
    return false;
  }
  memcpy(own, node->buffer, node->size);
  node->buffer = own;
  node->capacity = uint32_t(capacity);
  LoanOver(node);
  return true;
}

void CDecFiles::LoanOver(MemFileNode* node) {
  if (!node->Lent()) return;
  node->state &= ~(kMemStateLent | kMemStateAttached);
  CountLoans(-1);
}

void CDecFiles::EndLoan(const char* name, const uint8_t* data) {
  // Nearly always the file was removed with its member: no search.
  if (!name || !name[0] || LentFiles() == 0) return;
  MemFileNode* node = FindMemFile(name);
  if (!node || !node->Lent() || node->buffer != data) return;
  if (OwnLentBytes(node) || SpillToTempFile(nullptr, node)) return;
  // Nowhere to keep them: the file reads nothing more, and says so.
  LoanOver(node);
  node->buffer = nullptr;
  node->size = node->capacity = 0;
  for (uint32_t i = 0; i < node->streams.Count(); ++i) node->streams[i]->marks |= kMemMarkError;
}

// --- Views ---------------------------------------------------------------------------------

bool CDecFiles::CanViewRange(DecFile in, uint64_t size) {
  // A file on disk, or a view (whose range of its file is cut again).
  if (!in || size <= limit_ || !(AsMemFile(in)->file || IsView(AsMemFile(in)))) return false;
  // A view must be able to become a spill later, exactly where a copy
  // would have spilled now: a temporary directory the spill refuses
  // keeps the copy, and its failure, as they were.
  if (wideDir_) return false;
  {
    std::lock_guard<std::recursive_mutex> guard(nameLock_);
    if (!tempDir_) return true;  // a private one is made on first use
  }
  return SpillDirectoryIsSafe();
}

int CDecFiles::ViewRange(DecFile in, int64_t offset, uint64_t size, DecFile out) {
  if (!in || !out || in == out || offset < 0 || !CanViewRange(in, size)) return -1;
  CMemFile1* r = AsMemFile(in);
  CMemFile1* w = AsMemFile(out);
  MemFileNode* node = w->node;
  // Only a new memory file that nothing has written: its whole content is
  // the range.
  if (!node || w->file || node->state != 0 || node->size != 0 || !w->CanWrite() || w->held >= 0) return -1;
  uint64_t start = uint64_t(offset);
  int sourceFd;
  if (r->file) {
    // What the streams of a spilled source still hold must be in its file.
    if (r->node) DecFlushNodeStreams(r->node);
    sourceFd = DecStreamFd(r);
  } else {
    if (start > r->node->viewSize || r->node->viewSize - start < size) return -1;
    start += r->node->viewBase;
    sourceFd = r->node->viewFd;
  }
  // A descriptor of the view's own: the source stream may close or move.
  const int fd = fcntl(sourceFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat64 record;
  if (::fstat64(fd, &record) != 0 || !S_ISREG(record.st_mode) || record.st_size < 0 ||
      uint64_t(record.st_size) < start || uint64_t(record.st_size) - start < size) {
    close(fd);
    return -1;
  }
  free(node->buffer);
  ShrinkBudget(node->capacity);
  node->buffer = nullptr;
  node->capacity = 0;
  node->viewFd = fd;
  node->viewBase = start;
  node->viewSize = size;
  node->state = kMemStateView;
  for (uint32_t i = 0; i < node->streams.Count(); ++i) {
    CMemFile1* s = node->streams[i];
    s->viewPosition = s == w ? size : s->position;
    s->cacheLength = 0;
  }
  return 0;
}

size_t CDecFiles::ViewRead(CMemFile1* s, uint8_t* out, uint64_t len) {
  const MemFileNode* node = s->node;
  const uint64_t position = s->viewPosition;
  if (position >= node->viewSize) {
    s->marks |= kMemMarkEof;
    return 0;
  }
  const uint64_t left = node->viewSize - position;
  const uint64_t want = std::min(len, left);
  uint64_t done = 0;
  bool noMemory = false;
  while (done < want) {
    const uint64_t at = position + done;
    const uint64_t rest = want - done;
    if (at >= s->cacheStart && at - s->cacheStart < s->cacheLength) {
      const uint64_t n = std::min<uint64_t>(rest, s->cacheStart + s->cacheLength - at);
      memcpy(out + done, s->viewCache.get() + (at - s->cacheStart), size_t(n));
      done += n;
      continue;
    }
    if (rest >= kViewCache) {
      const uint64_t got = ReadFully(node->viewFd, out + done, rest, node->viewBase + at);
      done += got;
      if (got < rest) break;
      continue;
    }
    if (!s->viewCache) {
      s->viewCache.reset(new (std::nothrow) uint8_t[kViewCache]);
      if (!s->viewCache) {
        noMemory = true;
        break;
      }
    }
    s->cacheStart = at;
    s->cacheLength = uint32_t(ReadFully(node->viewFd, s->viewCache.get(),
                                        std::min<uint64_t>(kViewCache, node->viewSize - at), node->viewBase + at));
    if (s->cacheLength == 0) break;
  }
  s->viewPosition = position + done;
  if (done < want) {
    // The source file lost bytes since the view was made (someone else
    // truncated it): a failed read, never bytes that are not there.
    s->marks |= kMemMarkError;
    errno = noMemory ? ENOMEM : EIO;
  } else if (want < len) {
    s->marks |= kMemMarkEof;
  }
  return size_t(done);
}
