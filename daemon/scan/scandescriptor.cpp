/*
 * Links a thread's live scopes into a stack through the scope objects themselves; both lookups
 * search it from the innermost outwards.
 */
#include "daemon/scan/scandescriptor.h"

namespace {

thread_local const ScanDescriptorScope* t_known = nullptr;

}  // namespace

ScanDescriptorScope::ScanDescriptorScope(int fd, const struct stat& status, bool plainReads)
    : fd_(fd), status_(status), plainReads_(plainReads), previous_(t_known) {
  t_known = this;
}

// Scopes must end in reverse order, on their own thread, or t_known is left pointing at a dead
// one.
ScanDescriptorScope::~ScanDescriptorScope() { t_known = previous_; }

bool KnownScanDescriptor(int fd, struct stat* status) {
  // A scope made with -1 is linked too, and would match here without this test.
  if (fd < 0) return false;
  for (const ScanDescriptorScope* s = t_known; s; s = s->previous_) {
    if (s->fd_ != fd) continue;
    if (status) *status = s->status_;
    return true;
  }
  return false;
}

bool ScanDescriptorReadsPlainly(int fd) {
  if (fd < 0) return false;
  for (const ScanDescriptorScope* s = t_known; s; s = s->previous_)
    if (s->fd_ == fd) return s->plainReads_;
  return false;
}
