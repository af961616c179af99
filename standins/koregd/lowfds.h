// The descriptor numbers a select loop can wait on (those below
// SocketSet::kMaxMembers), kept for koregd's connections. The kernel gives
// every new descriptor the lowest free number, and each open that waits
// for a verdict holds one: a flood would take every low number, and the
// next connection (wardend's reader, koregctl) could not be served. Every
// free low number is held here (a duplicate of /dev/null), so that the
// events' descriptors get the numbers above; one is let go just before a
// connection is accepted, and the numbers freed again are taken back.
// Header-only, so that it adds no file to the service's unity batch.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace koregd {

class LowDescriptors {
 public:
  LowDescriptors() = default;
  ~LowDescriptors() { Stop(); }
  LowDescriptors(const LowDescriptors&) = delete;
  LowDescriptors& operator=(const LowDescriptors&) = delete;

  // Holds every free number below `ceiling` from now on; false when
  // /dev/null cannot be opened (nothing is held then).
  bool Start(int ceiling) {
    source_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (source_ < 0) return false;
    ceiling_ = ceiling;
    Fill();
    return true;
  }
  // Lets one number go for the descriptor made next.
  void Release() {
    if (held_.empty()) return;
    close(held_.back());
    held_.pop_back();
  }
  // Takes back every free number below the ceiling.
  void Fill() {
    if (source_ < 0) return;
    for (;;) {
      const int fd = fcntl(source_, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return;
      if (fd >= ceiling_) {
        close(fd);
        return;
      }
      held_.push_back(fd);
    }
  }
  void Stop() {
    for (int fd : held_) close(fd);
    held_.clear();
    if (source_ >= 0) close(source_);
    source_ = -1;
  }
  size_t held() const { return held_.size(); }

 private:
  int source_ = -1;
  int ceiling_ = 0;
  std::vector<int> held_;
};

}  // namespace koregd
