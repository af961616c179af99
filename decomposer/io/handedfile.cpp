#include "decomposer/io/handedfile.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace {

thread_local const DecHandedFileScope* t_handed = nullptr;
std::atomic<uint64_t> g_diskFilesMade{0};

// The head of the file, read once: a walk identifies a file by its first
// bytes, and its engines come back to them (headers, a second look after a
// seek), which are then served without a call. Past it every read is one
// pread of the file.
constexpr uint64_t kHead = 0x10000;

struct HandedStream {
  HandedStream(int descriptor, uint64_t bytes) : fd(descriptor), size(bytes) {}
  int fd;
  uint64_t size;  // from the status: where SEEK_END counts from
  uint64_t position = 0;
  std::unique_ptr<uint8_t[]> head;
  uint64_t headLength = 0;
  bool headRead = false;
};

ssize_t PreadFully(int fd, uint8_t* out, size_t count, uint64_t offset) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = pread64(fd, out + done, count - done, static_cast<off64_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t ReadHanded(void* cookie, char* buffer, size_t count) {
  HandedStream* s = static_cast<HandedStream*>(cookie);
  if (count == 0) return 0;
  if (s->position < kHead) {
    if (!s->headRead) {
      s->head.reset(new (std::nothrow) uint8_t[kHead]);
      if (!s->head) {
        errno = ENOMEM;
        return -1;
      }
      // One call: a short count is the file's end (a regular file's read
      // returns what there is).
      ssize_t n;
      do n = pread64(s->fd, s->head.get(), kHead, 0);
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        s->head.reset();
        return -1;
      }
      s->headLength = static_cast<uint64_t>(n);
      s->headRead = true;
    }
    // A head shorter than its room is the whole file.
    if (s->position >= s->headLength) {
      if (s->headLength < kHead) return 0;
    } else {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(count, s->headLength - s->position));
      memcpy(buffer, s->head.get() + s->position, n);
      s->position += n;
      return static_cast<ssize_t>(n);
    }
  }
  const ssize_t n = PreadFully(s->fd, reinterpret_cast<uint8_t*>(buffer), count, s->position);
  if (n > 0) s->position += static_cast<uint64_t>(n);
  return n;
}

int SeekHanded(void* cookie, off64_t* offset, int whence) {
  HandedStream* s = static_cast<HandedStream*>(cookie);
  int64_t base = 0;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<int64_t>(s->position); break;
    case SEEK_END: base = static_cast<int64_t>(s->size); break;
    default: errno = EINVAL; return -1;
  }
  if ((*offset > 0 && base > INT64_MAX - *offset) || base + *offset < 0) {
    errno = EINVAL;
    return -1;
  }
  s->position = static_cast<uint64_t>(base + *offset);
  *offset = static_cast<off64_t>(s->position);
  return 0;
}

int CloseHanded(void* cookie) {
  // The descriptor is the caller's.
  std::unique_ptr<HandedStream> owned(static_cast<HandedStream*>(cookie));
  return 0;
}

}  // namespace

DecHandedFileScope::DecHandedFileScope(const char* name, int fd, const struct stat64& status)
    : name_(name), fd_(fd), status_(status), previous_(t_handed) {
  t_handed = this;
}

DecHandedFileScope::~DecHandedFileScope() { t_handed = previous_; }

bool DecHandedFile(const char* path, int* fd, struct stat64* status) {
  if (!path) return false;
  for (const DecHandedFileScope* h = t_handed; h; h = h->previous_) {
    if (h->fd_ < 0 || !h->name_ || strcmp(h->name_, path) != 0) continue;
    if (fd) *fd = h->fd_;
    if (status) *status = h->status_;
    return true;
  }
  return false;
}

FILE* DecOpenHandedStream(int fd, uint64_t size) {
  std::unique_ptr<HandedStream> s(new (std::nothrow) HandedStream(fd, size));
  if (!s) {
    errno = ENOMEM;
    return nullptr;
  }
  const cookie_io_functions_t functions = {ReadHanded, nullptr, SeekHanded, CloseHanded};
  FILE* file = fopencookie(s.get(), "r", functions);
  if (!file) return nullptr;
  s.release();
  return file;
}

uint64_t DecDiskFilesMade() { return g_diskFilesMade.load(std::memory_order_acquire); }
void DecNoteDiskFileMade() { g_diskFilesMade.fetch_add(1, std::memory_order_acq_rel); }
