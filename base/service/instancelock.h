// A lock that one daemon holds for its whole life so that only one instance
// runs on the host, whatever pid file each was given: an exclusive flock on
// a fixed file in a root-owned directory. The kernel drops it when the
// process ends, so a crash never leaves a stale lock behind. The holder's
// process id is written into the file for the message of a refused start.
#pragma once

#include <sys/types.h>

#include <string>

namespace kor {

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock on `path` without waiting; true when this process holds
  // it. False when another process holds it (`*holder` its process id, 0
  // when unknown; `*error` empty) or when the file cannot be used (`*error`
  // says why). The descriptor is close-on-exec: programs the daemon runs do
  // not inherit the lock.
  bool TryLock(const std::string& path, pid_t* holder, std::string* error);
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace kor
