// Whether a file may be open for writing anywhere: through a descriptor, or
// through a shared writable mapping, whose writes raise no event and, after
// a page's first, leave the change time as it was (on tmpfs, not even that).
// What the clean-file cache knows of such a file says nothing of what a
// later open reads, so it is neither kept nor put there.
//
// The kernel refuses a read lease on a file exactly while it is open for
// writing (a writable mapping holds the descriptor it was made from), so
// the check takes one on the event's descriptor and drops it at once. The
// lease is held only within one step of koregd's loop, between its answers
// to opens: an open for writing takes its write access before it waits for
// koregd's answer and meets a lease only after that answer, so it is either
// seen here (the lease is refused) or comes once the lease is gone. A writer
// that never waits for koregd (truncate(2) by name) waits out the lease's
// microseconds; its break signals koregd with SIGIO, which main ignores.
//
// A lease on another account's file needs CAP_LEASE: where it is missing, or
// the file system has no leases, every such file counts as open for writing
// (never cached), and the cause is logged once.
#pragma once

#include <cstdint>
#include <set>

namespace koregd {

class WriterCheck {
 public:
  // True when the file of `fd` (a regular file opened for reading only) is
  // open for writing, or the check cannot tell.
  bool MayBeWritten(int fd);
  // Checks that found the file open for writing, and checks refused.
  uint64_t Found() const { return found_; }
  uint64_t Refused() const { return refused_; }

 private:
  uint64_t found_ = 0;
  uint64_t refused_ = 0;
  std::set<int> reported_;  // the errors already logged
};

}  // namespace koregd
