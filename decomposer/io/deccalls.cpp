#include "decomposer/io/deccalls.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "base/platform/uniquefd.h"
#include "decomposer/core/budget/walkbudget.h"
#include "decomposer/io/accessmanager.h"
#include "decomposer/io/decfiles.h"
#include "decomposer/io/sdkio.h"

namespace {

// The search past the thread's kept answer, out of line: in line, its
// calls and the singleton's guard were set up on every dec_* call, also
// when the kept answer (nearly always there) is taken.
__attribute__((noinline)) IDecIO* FindCurrent() {
  IDecIO* io = CDecIOAccessManager::GetInstance()->GetCurrentIO();
  if (!io) errno = EBADF;
  return io;
}

inline IDecIO* Current() {
  if (IDecIO* io = CDecIOAccessManager::PeekCurrentIO()) return io;
  return FindCurrent();
}

// A call whose IO object was not in the thread's cache: found the long
// way, the call made on it, or `fallback` without one.
template <auto Method, typename R, R kFallback, typename... A>
__attribute__((noinline)) R Reissue(A... args) {
  IDecIO* io = FindCurrent();
  return io ? (io->*Method)(args...) : kFallback;
}

}  // namespace

// The calls every member makes many times over: the kept IO object is
// called at once (a jump), everything else is left to Reissue, out of
// line.
#define DEC_ROUTE(R, fallback, method, ...)                                                  \
  if (IDecIO* io = CDecIOAccessManager::PeekCurrentIO()) return io->method(__VA_ARGS__); \
  return Reissue<&IDecIO::method, R, fallback>(__VA_ARGS__)

namespace {

// Bytes a walk is about to write, counted against the thread's budget: a
// write that would pass it fails as on a full file (EFBIG), and so does
// every write after.
inline bool Budgeted(uint64_t n) {
  CDecWalkBudget* budget = DecCurrentBudget();
  if (!budget || budget->TakeBytes(n)) return true;
  errno = EFBIG;
  return false;
}

// The 32-bit record keeps the fields the C library's stat has; a size of
// 4 GiB or more is reported as 0 with the result -1.
int Narrow(int result, const struct stat64& wide, struct stat* record) {
  if (result != 0) return result;
  record->st_dev = wide.st_dev;
  record->st_ino = wide.st_ino;
  record->st_mode = wide.st_mode;
  record->st_nlink = wide.st_nlink;
  record->st_uid = wide.st_uid;
  record->st_gid = wide.st_gid;
  record->st_rdev = wide.st_rdev;
  record->st_atim.tv_sec = wide.st_atim.tv_sec;
  record->st_mtim.tv_sec = wide.st_mtim.tv_sec;
  record->st_ctim.tv_sec = wide.st_ctim.tv_sec;
  if ((uint64_t(wide.st_size) >> 32) == 0) {
    record->st_size = wide.st_size;
    return 0;
  }
  record->st_size = 0;
  return -1;
}

}  // namespace

extern "C" {

int dec_access(const char* path, int mode) { DEC_ROUTE(int, -1, access, path, mode); }
int dec_chmod(const char* path, int mode) {
  IDecIO* io = Current();
  return io ? io->chmod(path, mode) : -1;
}
void dec_clearerr(DecFile stream) {
  if (IDecIO* io = Current()) io->clearerr(stream);
}
int dec_fclose(DecFile stream) { DEC_ROUTE(int, EOF, fclose, stream); }
int dec_feof(DecFile stream) { DEC_ROUTE(int, 0, feof, stream); }
int dec_ferror(DecFile stream) { DEC_ROUTE(int, 1, ferror, stream); }
int dec_fflush(DecFile stream) {
  IDecIO* io = Current();
  return io ? io->fflush(stream) : EOF;
}
int dec_fgetc(DecFile stream) { DEC_ROUTE(int, EOF, fgetc, stream); }
char* dec_fgets(char* buffer, int size, DecFile stream) {
  IDecIO* io = Current();
  return io ? io->fgets(buffer, size, stream) : nullptr;
}
DecFile dec_fopen(const char* path, const char* mode) { DEC_ROUTE(DecFile, DecFile(nullptr), fopen, path, mode); }
int dec_fputc(int ch, DecFile stream) {
  if (!Budgeted(1)) return EOF;
  IDecIO* io = Current();
  return io ? io->fputc(ch, stream) : EOF;
}
int dec_fputs(const char* text, DecFile stream) {
  if (text && !Budgeted(strlen(text))) return EOF;
  IDecIO* io = Current();
  return io ? io->fputs(text, stream) : EOF;
}
size_t dec_fread(void* buffer, size_t size, size_t count, DecFile stream) {
  if (size == 0 || count == 0) return 0;
  DEC_ROUTE(size_t, 0, fread, buffer, size, count, stream);
}
int dec_fseek64(DecFile stream, int64_t offset, int whence) { DEC_ROUTE(int, -1, fseek, stream, offset, whence); }
int dec_fseek(DecFile stream, int32_t offset, int whence) { return dec_fseek64(stream, int64_t(offset), whence); }
int64_t dec_ftell64(DecFile stream) { DEC_ROUTE(int64_t, -1, ftell, stream); }
long dec_ftell(DecFile stream) {
  int64_t position = dec_ftell64(stream);
  return (position >= 0 && position <= 0x7FFFFFFF) ? long(position) : -1;
}
int dec_ftruncate(DecFile stream, uint32_t length) {
  IDecIO* io = Current();
  return io ? io->ftruncate(stream, length) : -1;
}
size_t dec_fwrite(const void* buffer, size_t size, size_t count, DecFile stream) {
  if (size && count && !Budgeted(count > SIZE_MAX / size ? UINT64_MAX : uint64_t(size) * count)) return 0;
  DEC_ROUTE(size_t, 0, fwrite, buffer, size, count, stream);
}
int dec_remove(const char* path) { DEC_ROUTE(int, -1, remove, path); }
int dec_rename(const char* from, const char* to) {
  IDecIO* io = Current();
  return io ? io->rename(from, to) : -1;
}
void dec_rewind(DecFile stream) {
  if (IDecIO* io = Current()) io->rewind(stream);
}
int dec_setvbuf(DecFile stream, char* buffer, int mode, size_t size) {
  IDecIO* io = Current();
  return io ? io->setvbuf(stream, buffer, mode, size) : -1;
}
int dec_stat64(const char* path, struct stat64* record) { DEC_ROUTE(int, -1, stat64, path, record); }
int dec_fstat64(DecFile stream, struct stat64* record) { DEC_ROUTE(int, -1, fstat64, stream, record); }
int dec_stat(const char* path, struct stat* record) {
  struct stat64 wide;
  memset(&wide, 0, sizeof wide);
  return Narrow(dec_stat64(path, &wide), wide, record);
}
int dec_fstat(DecFile stream, struct stat* record) {
  struct stat64 wide;
  memset(&wide, 0, sizeof wide);
  return Narrow(dec_fstat64(stream, &wide), wide, record);
}
int dec_ungetc(int ch, DecFile stream) {
  IDecIO* io = Current();
  return io ? io->ungetc(ch, stream) : EOF;
}
int dec_utime(const char* path, const struct utimbuf* times) {
  IDecIO* io = Current();
  return io ? io->utime(path, times) : -1;
}

int dec_fprintf(DecFile stream, const char* format, ...) {
  if (!format) return -1;
  size_t capacity = 1024;
  char* text = static_cast<char*>(malloc(capacity));
  if (!text) return -1;
  for (int retries = 0;;) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, capacity, format, args);
    va_end(args);
    if (n >= 0 && size_t(n) < capacity) {
      size_t written = dec_fwrite(text, 1, size_t(n), stream);
      free(text);
      return int(written);
    }
    if (++retries > 10) break;
    capacity = (n < 0 || size_t(n) < capacity) ? capacity + 1024 : size_t(n) + 1;
    char* grown = static_cast<char*>(realloc(text, capacity));
    if (!grown) break;
    text = grown;
  }
  free(text);
  return -1;
}

}  // extern "C"

namespace {

// The decomposer file system behind the calls when nothing can see or
// change them: no IO filter, its own IO object current, and both streams
// its own.
CDecFiles* UnwatchedFiles() {
  CDecIOAccessManager* manager = CDecIOAccessManager::GetInstance();
  // Asked five times a member: the thread's cached current IO object,
  // while it holds, says no delegate came since, and then the manager's
  // own count is the filter count. Otherwise the long way.
  IDecIO* current = CDecIOAccessManager::PeekCurrentIO();
  if (!current || !manager->SurelyUnfiltered()) {
    if (manager->GetFilterCount() != 0) return nullptr;
    current = manager->GetCurrentIO();
  }
  // Both classes are final: their exact types are compared, not searched
  // for through the class hierarchy (two searches per call otherwise, and
  // the text engine asks once for every member).
  if (!current || typeid(*current) != typeid(CDecSDKIO)) return nullptr;
  IDecFiles* base = static_cast<CDecSDKIO*>(current)->GetFiles();
  if (!base || typeid(*base) != typeid(CDecFiles)) return nullptr;
  return static_cast<CDecFiles*>(base);
}

CDecFiles* UnwatchedFiles(DecFile in, DecFile out) {
  if (!in || !out) return nullptr;
  CDecFiles* files = UnwatchedFiles();
  // Most callers ask about one stream: its kind is asked once.
  if (!files || in->GetHandleKind() != CMemFile1::kKind || (out != in && out->GetHandleKind() != CMemFile1::kKind))
    return nullptr;
  return files;
}

}  // namespace

int64_t dec_copy_range(DecFile in, int64_t offset, DecFile out, uint64_t size) {
  CDecFiles* files = UnwatchedFiles(in, out);
  if (!files || !Budgeted(size)) return -1;
  return files->CopyRange(in, offset, out, size);
}

bool dec_can_view_range(DecFile in, uint64_t size) {
  CDecFiles* files = UnwatchedFiles(in, in);
  return files && files->CanViewRange(in, size);
}

int dec_view_range(DecFile in, int64_t offset, uint64_t size, DecFile out) {
  CDecFiles* files = UnwatchedFiles(in, out);
  // A view stands for the bytes as if they were written.
  if (!files || !Budgeted(size)) return -1;
  return files->ViewRange(in, offset, size, out);
}

int dec_file_size(const char* path, int64_t* size) {
  if (CDecFiles* files = UnwatchedFiles(); files && path && DecIsMemName(path)) return files->MemFileSize(path, size);
  struct stat64 record;
  if (dec_stat64(path, &record) != 0) return -1;
  *size = record.st_size;
  return 0;
}

int dec_lend_bytes(const char* path, const uint8_t* data, uint32_t size, DecLoan* loan) {
  CDecFiles* files = UnwatchedFiles();
  if (!files || !loan || loan->Active() || !DecIsMemName(path)) return -1;
  const size_t length = strlen(path);
  if (length >= sizeof loan->name) return -1;
  if (files->LendBytes(path, length, data, size) != 0) return -1;
  // Lent bytes stand for the bytes as if they were written.
  if (!Budgeted(size)) {
    const int saved = errno;
    files->remove(path);
    errno = saved;
    return -2;
  }
  memcpy(loan->name, path, length + 1);
  loan->files = files;
  loan->data = data;
  return 0;
}

void dec_end_loan(DecLoan* loan) {
  if (!loan || !loan->Active()) return;
  loan->files->EndLoan(loan->name, loan->data);
  loan->files = nullptr;
  loan->data = nullptr;
}

bool dec_lent_bytes(DecFile in, const uint8_t** data, uint32_t* size) {
  CDecFiles* files = UnwatchedFiles(in, in);
  return files && files->LentBytes(in, data, size);
}

size_t dec_fread_in_place(DecFile in, size_t size, const uint8_t** data) {
  if (!data) return 0;
  *data = nullptr;
  CDecFiles* files = UnwatchedFiles(in, in);
  return files ? files->ReadInPlace(in, size, data) : 0;
}

size_t dec_bytes_in_place(DecFile in, uint64_t offset, size_t size, const uint8_t** data) {
  if (!data) return 0;
  *data = nullptr;
  CDecFiles* files = UnwatchedFiles(in, in);
  return files ? files->BytesInPlace(in, offset, size, data) : 0;
}

int dec_dup_read_only_fd(DecFile in) {
  if (!UnwatchedFiles(in, in)) return -1;
  const CMemFile1* s = static_cast<const CMemFile1*>(in);
  // A plain file (no memory file's node, whose other streams may write)
  // opened only for reading: the stream's buffer never holds bytes that
  // the file does not.
  if (!s->file || s->node) return -1;
  const int access = fcntl(DecStreamFd(s), F_GETFL);
  if (access < 0 || (access & O_ACCMODE) != O_RDONLY) return -1;
  kor::UniqueFd fd(fcntl(DecStreamFd(s), F_DUPFD_CLOEXEC, 0));
  struct stat64 record;
  if (!fd.valid() || ::fstat64(fd.get(), &record) != 0 || !S_ISREG(record.st_mode)) return -1;
  return fd.Release();
}

int dec_dup_settled_fd(DecFile in) {
  if (!UnwatchedFiles(in, in)) return -1;
  const CMemFile1* s = static_cast<const CMemFile1*>(in);
  if (!s->node) return dec_dup_read_only_fd(in);
  MemFileNode* node = s->node;
  if (!s->file || !node->Spilled()) return -1;
  for (uint32_t i = 0; i < node->streams.Count(); ++i) {
    if (node->streams[i]->CanWrite()) return -1;
  }
  kor::UniqueFd fd(fcntl(fileno(s->file), F_DUPFD_CLOEXEC, 0));
  struct stat64 record;
  if (!fd.valid() || ::fstat64(fd.get(), &record) != 0 || !S_ISREG(record.st_mode)) return -1;
  return fd.Release();
}

bool DecFillBuffer::Reserve(size_t size) {
  CDecFiles* files = UnwatchedFiles();
  if (!files) {
    bytes_.reset();
    capacity_ = 0;
    return false;
  }
  if (bytes_ && capacity_ >= size) return true;
  bytes_.reset();
  capacity_ = 0;
  // Room for what a memory file keeps past its bytes, in whole cache lines
  // (the size aligned_alloc asks for).
  constexpr size_t kLine = 64;
  if (size > SIZE_MAX - kMemFileSlack - kLine) return false;
  const size_t total = (size + kMemFileSlack + kLine - 1) & ~(kLine - 1);
  // The buffer a file took for the last fill comes back when the file is
  // removed: taken again, the walk fills the same memory every time.
  size_t kept = 0;
  bytes_.reset(files->LendSpareBuffer(size + kMemFileSlack, &kept));
  if (bytes_) {
    capacity_ = kept - kMemFileSlack;
    return true;
  }
  bytes_.reset(static_cast<uint8_t*>(aligned_alloc(kLine, total)));
  if (!bytes_) return false;
  capacity_ = total - kMemFileSlack;
  return true;
}

size_t dec_fwrite_fill(DecFillBuffer& buffer, size_t size, DecFile out) {
  if (size > buffer.capacity_) {
    errno = EINVAL;
    return 0;
  }
  CDecFiles* files = UnwatchedFiles(out, out);
  if (!files || !files->CanTakeBuffer(out, size)) return dec_fwrite(buffer.Data(), 1, size, out);
  if (!Budgeted(size)) return 0;
  bool taken = false;
  const size_t written = files->WriteTakingBuffer(out, buffer.Data(), size, &taken);
  if (taken) {
    (void)buffer.bytes_.release();
    buffer.capacity_ = 0;
  }
  return written;
}
