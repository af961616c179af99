/*
 * Gives the engine its file access through two tables of functions. CbOpen wraps a file context in
 * a handle, which the engine passes back to the other callbacks; those choose by the context's
 * member flag between the decomposer's file system and the context's own routines. The default
 * routines are POSIX calls on the context's path. A handle obtained from CbOpen has to go through
 * CbClose, and results are narrowed to the engine's 32-bit values, with -1 for failure.
 */
#include "daemon/filescan/filecallbacks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>

#include "base/platform/clock.h"
#include "base/files/files.h"
#include "daemon/engine/vehooks.h"

namespace {

constexpr uint32_t kFileHandleValid = 0x744F6946;  // "FiOt"

// A member uses stream and has fd -1; a plain file uses fd and has a null stream. The context is
// borrowed, so it must outlive the handle, and FreeHandle leaves it alone.
struct FileHandle {
  uint32_t validity;
  VeFileContext* context;
  int fd;
  void* stream;  // container members
};

// Null or a wrong mark gives null, which the callers turn into their own failure value.
FileHandle* AsHandle(void* h) {
  auto* f = static_cast<FileHandle*>(h);
  return f && f->validity == kFileHandleValid ? f : nullptr;
}

void FreeHandle(FileHandle* f) {
  f->validity = 0;
  delete f;
}

// ---- The default per-file routines.

int DefaultOpen(void* context, uint32_t mode) {
  auto* c = static_cast<VeFileContext*>(context);
  if (!c || !c->path) return -1;
  int flags = O_RDONLY;
  // The low two bits carry the access: CbOpen's 0x80000011, 0x80000012 and 0x80000013 give 1, 2
  // and 3, for read, write and both. No flag creates or empties a file, so it must exist.
  switch (mode & 3) {
    case 2: flags = O_WRONLY; break;
    case 3: flags = O_RDWR; break;
    default: break;
  }
  return open(c->path, flags | O_CLOEXEC | O_NOCTTY, 0);
}

int DefaultClose(int fd) { return close(fd); }

int64_t DefaultRead(int fd, void* buffer, uint32_t count) {
  for (;;) {
    ssize_t r = read(fd, buffer, count);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

int64_t DefaultWrite(int fd, const void* buffer, uint32_t count) {
  // Writing 0 bytes sets the end of the file at the current position: at position 100 in a file of
  // 300 bytes, 100 remain. CbWrite does the same for members.
  if (count == 0) {
    off_t pos = lseek(fd, 0, SEEK_CUR);
    return pos >= 0 && ftruncate(fd, pos) == 0 ? 0 : -1;
  }
  for (;;) {
    ssize_t w = write(fd, buffer, count);
    if (w < 0 && errno == EINTR) continue;
    return w;
  }
}

int64_t DefaultSeek(int fd, int64_t offset, int origin) { return lseek(fd, offset, origin); }

int DefaultAccess(void* context, int mode) {
  auto* c = static_cast<VeFileContext*>(context);
  return c && c->path ? access(c->path, mode) : -1;
}

// Filled by position, so the order must match the fields of VeFileRoutines.
const VeFileRoutines kDefaultRoutines = {DefaultOpen, DefaultClose, DefaultRead,
                                         DefaultWrite, DefaultSeek, DefaultAccess};

// ---- The engine's callbacks.

int32_t Narrow(int64_t v) { return v < 0 || v > INT32_MAX ? -1 : static_cast<int32_t>(v); }

int CbOpen(void* context, uint32_t mode, void** handleOut) {
  auto* c = static_cast<VeFileContext*>(context);
  // Cleared first, so that each failure below leaves the caller a null handle.
  if (handleOut) *handleOut = nullptr;
  if (!c || !handleOut) return 0;
  if (c->member) {
    VeMemberFiles* files = MemberFiles();
    const char* how = mode == DRO_FILE_MODE_READ ? "rb" : mode == DRO_FILE_MODE_WRITE ? "wb" : "r+b";
    void* stream = files && c->path ? files->Open(c->path, how) : nullptr;
    if (!stream) return 0;
    auto* f = new (std::nothrow) FileHandle{kFileHandleValid, c, -1, stream};
    // Without a handle nobody could close the stream later, so it is closed here; the descriptor
    // below is treated likewise.
    if (!f) {
      files->Close(stream);
      return 0;
    }
    *handleOut = f;
    return 1;
  }
  if (!c->routines || !c->routines->open) return 0;
  uint32_t how = mode == DRO_FILE_MODE_READ ? 0x80000011u : mode == DRO_FILE_MODE_WRITE ? 0x80000012u : 0x80000013u;
  int fd = c->routines->open(c, how);
  // Only -1 means failure; 0 is a valid descriptor.
  if (fd == -1) return 0;
  auto* f = new (std::nothrow) FileHandle{kFileHandleValid, c, fd, nullptr};
  if (!f) {
    c->routines->close(fd);
    return 0;
  }
  *handleOut = f;
  return 1;
}

int CbClose(void* h) {
  FileHandle* f = AsHandle(h);
  if (!f) return 0;
  if (f->context->member) {
    VeMemberFiles* files = MemberFiles();
    // A member whose close fails keeps its handle, whereas a plain file's handle is freed whatever
    // its close returns.
    if (!files || !files->Close(f->stream)) return 0;
    FreeHandle(f);
    return 1;
  }
  bool ok = f->context->routines->close(f->fd) == 0;
  FreeHandle(f);
  return ok;
}

int32_t CbSeek(void* h, int32_t offset, int32_t origin) {
  FileHandle* f = AsHandle(h);
  if (!f) return -1;
  if (f->context->member) {
    VeMemberFiles* files = MemberFiles();
    if (!files || !files->Seek(f->stream, offset, origin)) return -1;
    // Seek only tells success, so the new position is asked for separately. One above 2147483647
    // does not fit the result and gives -1, although the position has moved.
    return Narrow(files->Tell(f->stream));
  }
  return Narrow(f->context->routines->seek(f->fd, offset, origin));
}

int32_t CbRead(void* h, void* buffer, uint32_t count) {
  FileHandle* f = AsHandle(h);
  if (!f) return -1;
  // Keeps the number of bytes read within the signed result; a larger request simply comes back
  // short.
  if (count > INT32_MAX) count = INT32_MAX;
  if (f->context->member) {
    VeMemberFiles* files = MemberFiles();
    if (!files) return -1;
    size_t n = files->Read(f->stream, buffer, count);
    // A short count alone is not a failure: at the end of the data the bytes that were read are
    // returned.
    if (n < count && files->Error(f->stream)) return -1;
    return static_cast<int32_t>(n);
  }
  return Narrow(f->context->routines->read(f->fd, buffer, count));
}

int32_t CbWrite(void* h, const void* buffer, uint32_t count) {
  FileHandle* f = AsHandle(h);
  if (!f) return -1;
  if (count > INT32_MAX) count = INT32_MAX;
  if (f->context->member) {
    VeMemberFiles* files = MemberFiles();
    if (!files) return -1;
    if (count == 0) {
      int64_t pos = files->Tell(f->stream);
      return pos >= 0 && files->Truncate(f->stream, pos) ? 0 : -1;
    }
    size_t n = files->Write(f->stream, buffer, count);
    if (n < count && files->Error(f->stream)) return -1;
    return static_cast<int32_t>(n);
  }
  return Narrow(f->context->routines->write(f->fd, buffer, count));
}

// Works on the context's path and neither closes nor frees the handle, so CbClose is still due
// afterwards.
int CbDelete(void* h) {
  auto* f = static_cast<FileHandle*>(h);
  if (!f || !f->context || !f->context->path) return 0;
  if (f->context->member) {
    VeMemberFiles* files = MemberFiles();
    return files && files->Remove(f->context->path);
  }
  return unlink(f->context->path) == 0;
}

int CbGetDateTime(void* h, uint32_t which, uint16_t* date, uint16_t* time) {
  auto* f = static_cast<FileHandle*>(h);
  if (!f || !date || !time) return 0;
  *date = *time = 0;
  if (f->context && f->context->member) {
    VeMemberFiles* files = MemberFiles();
    if (files) files->Stat(f->stream);
    return 0;
  }
  FileStat st;
  if (StatFileHandle(f->fd, &st) != 0) return 0;
  time_t t;
  switch (which) {
    case DRO_DATE_LAST_WRITE: t = st.modificationTime; break;
    case DRO_DATE_LAST_ACCESS: t = st.accessTime; break;
    case DRO_DATE_STATUS_CHANGE: t = st.changeTime; break;
    default: return 0;
  }
  WORD d = 0, tm = 0;
  TimeToDosDateTime(t, &d, &tm);
  *date = d;
  *time = tm;
  // A valid DOS date has a month and a day of at least 1 (1 January 1980 is 0x0021), so 0 can only
  // mean that there is no date.
  return *date != 0;
}

// Refuses each request, so the engine cannot change a file's times through its callbacks.
int CbSetDateTime(void*, uint32_t, uint16_t, uint16_t) { return 0; }

const DroFileCallbacks kCallbacks = {CbOpen, CbClose, CbSeek, CbRead, CbWrite, CbDelete, CbGetDateTime, CbSetDateTime};

}  // namespace

// Both tables are constants of static lifetime, so the pointers stay valid and must not be freed.
const DroFileCallbacks* EngineFileCallbacks() { return &kCallbacks; }
const VeFileRoutines* DefaultFileRoutines() { return &kDefaultRoutines; }
