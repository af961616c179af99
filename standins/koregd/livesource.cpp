#include "standins/koregd/livesource.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/device/devtransport.h"

namespace koregd {

LiveSource::~LiveSource() {
  // Closing the group lets the kernel allow whatever is still unanswered.
  if (fd_ >= 0) close(fd_);
}

bool LiveSource::Start(const std::vector<std::string>& paths, std::string* error) {
  fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fd_ < 0) {
    *error = std::string("fanotify_init: ") + strerror(errno);
    return false;
  }
  for (const std::string& path : paths) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      *error = path + ": " + strerror(errno);
      return false;
    }
    uint64_t mask = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM;
    if (S_ISDIR(st.st_mode)) mask |= FAN_EVENT_ON_CHILD;
    if (fanotify_mark(fd_, FAN_MARK_ADD, mask, AT_FDCWD, path.c_str()) != 0) {
      *error = "fanotify_mark " + path + ": " + strerror(errno);
      return false;
    }
  }
  return true;
}

void LiveSource::ReadEvents(const std::function<void(Event)>& submit) {
  alignas(fanotify_event_metadata) char buffer[16384];
  for (;;) {
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    auto* meta = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (; FAN_EVENT_OK(meta, n); meta = FAN_EVENT_NEXT(meta, n)) {
      if (meta->vers != FANOTIFY_METADATA_VERSION || meta->fd < 0) {
        if (meta->fd >= 0) close(meta->fd);
        continue;
      }
      if (!(meta->mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM))) {
        close(meta->fd);
        continue;
      }
      Event event;
      event.source = Source::kLive;
      event.origin = static_cast<uint64_t>(meta->fd);
      event.pid = meta->pid;
      event.access = (meta->mask & FAN_OPEN_EXEC_PERM) ? kor::dev::kAccessExec : kor::dev::kAccessRead;
      char link[64], target[4096];
      snprintf(link, sizeof link, "/proc/self/fd/%d", meta->fd);
      ssize_t len = readlink(link, target, sizeof target);
      if (len > 0) event.path.assign(target, static_cast<size_t>(len));
      struct stat st;
      if (fstat(meta->fd, &st) == 0) {
        event.key = CacheKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                             static_cast<int64_t>(st.st_size),
                             static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
      }
      submit(std::move(event));
    }
  }
}

void LiveSource::Respond(uint64_t origin, bool deny) {
  fanotify_response response{};
  response.fd = static_cast<int>(origin);
  response.response = deny ? FAN_DENY : FAN_ALLOW;
  ssize_t n;
  do {
    n = write(fd_, &response, sizeof response);
  } while (n < 0 && errno == EINTR);
  close(response.fd);
}

}  // namespace koregd
