/*
 * Lets the engine reach plain POSIX files through a table of eight routines. Open turns the
 * caller's FileContext into a heap-allocated OpenFile, the later calls take that handle, and Close
 * frees it. Failures are reported as 0 or -1 only.
 */
#include "standins/drotool/file_callbacks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <new>

namespace drotool {
namespace {

// Borrows the context, which must outlive the handle because Delete takes the path from it.
struct OpenFile {
  int fd;
  const FileContext* ctx;
};

OpenFile* AsFile(void* h) { return static_cast<OpenFile*>(h); }

int Open(void* ctx, uint32_t mode, void** out) {
  if (!ctx || !out) return 0;
  *out = nullptr;
  // Any mode other than read or write opens for both. Without O_CREAT, a missing file is a
  // failure.
  int flags = mode == DRO_FILE_MODE_WRITE ? O_WRONLY : mode == DRO_FILE_MODE_READ ? O_RDONLY : O_RDWR;
  auto* c = static_cast<const FileContext*>(ctx);
  int fd = open(c->path.c_str(), flags | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return 0;
  auto* f = new (std::nothrow) OpenFile{fd, c};
  if (!f) {
    close(fd);
    return 0;
  }
  *out = f;
  return 1;
}

int Close(void* h) {
  if (!h) return 0;
  // The handle is freed even when close reports an error, so it must not be used again.
  int r = close(AsFile(h)->fd);
  delete AsFile(h);
  return r == 0;
}

int32_t Seek(void* h, int32_t offset, int32_t origin) {
  if (!h) return -1;
  // An unknown origin counts from the start of the file.
  int whence = origin == DRO_SEEK_CUR ? SEEK_CUR : origin == DRO_SEEK_END ? SEEK_END : SEEK_SET;
  off_t pos = lseek(AsFile(h)->fd, offset, whence);
  return pos < 0 ? -1 : static_cast<int32_t>(pos);
}

int32_t Read(void* h, void* buffer, uint32_t count) {
  if (!h) return -1;
  // Keeps the byte count within the signed result, where negative means failure.
  if (count > 0x7FFFFFFF) count = 0x7FFFFFFF;
  for (;;) {
    ssize_t r = read(AsFile(h)->fd, buffer, count);
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -1 : static_cast<int32_t>(r);
  }
}

int32_t Write(void* h, const void* buffer, uint32_t count) {
  if (!h) return -1;
  int fd = AsFile(h)->fd;
  // A count of 0 cuts the file at the current position: after a seek to 100, 100 bytes remain.
  if (count == 0) {
    off_t pos = lseek(fd, 0, SEEK_CUR);
    return pos >= 0 && ftruncate(fd, pos) == 0 ? 0 : -1;
  }
  if (count > 0x7FFFFFFF) count = 0x7FFFFFFF;
  for (;;) {
    ssize_t w = write(fd, buffer, count);
    if (w < 0 && errno == EINTR) continue;
    return w < 0 ? -1 : static_cast<int32_t>(w);
  }
}

// Removes the name only; the descriptor stays open until Close.
int Delete(void* h) { return h && unlink(AsFile(h)->ctx->path.c_str()) == 0; }

int GetDateTime(void* h, uint32_t which, uint16_t* date, uint16_t* time) {
  struct stat st;
  if (!h || !date || !time || fstat(AsFile(h)->fd, &st) != 0) return 0;
  time_t t = which == DRO_DATE_LAST_ACCESS    ? st.st_atime
             : which == DRO_DATE_STATUS_CHANGE ? st.st_ctime
             : which == DRO_DATE_LAST_WRITE    ? st.st_mtime
                                               : 0;
  struct tm tm;
  // Packs local time in the DOS format, with years counted from 1980 and seconds halved:
  // 2024-03-05 14:30:20 gives date 44<<9 | 3<<5 | 5 = 22629 and time 14<<11 | 30<<5 | 10 = 29642.
  // Earlier years do not fit and fail.
  if (t == 0 || !localtime_r(&t, &tm) || tm.tm_year < 80) {
    *date = *time = 0;
    return 0;
  }
  *date = static_cast<uint16_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  *time = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  return *date != 0;
}

int SetDateTime(void*, uint32_t, uint16_t, uint16_t) { return 0; }

// Filled by position, so the order must match the members of DroFileCallbacks.
const DroFileCallbacks kCallbacks = {Open, Close, Seek, Read, Write, Delete, GetDateTime, SetDateTime};

}  // namespace

const DroFileCallbacks& PosixFileCallbacks() { return kCallbacks; }

}  // namespace drotool
