// What the walk already knows of the descriptor it hands a file's scan: the
// status it took when it reached the file. A descriptor shows one file for
// as long as it is open, so the checks of the scan (the container walk's
// classification, its look at which file it reads, the decomposer's own
// status of the file) take that status instead of asking the kernel again.
// Per thread: a file's scan runs on the thread that holds its node.
#pragma once

#include <sys/stat.h>

class ScanDescriptorScope {
 public:
  // `fd` < 0: nothing is known (the scope does nothing). `plainReads`: the
  // scan's reads are to move the access time as any reader's would (the
  // descriptor was opened without that right's use, or was opened asking
  // for no access time while the scan leaves times as its reads make them).
  ScanDescriptorScope(int fd, const struct stat& status, bool plainReads);
  ~ScanDescriptorScope();
  ScanDescriptorScope(const ScanDescriptorScope&) = delete;
  ScanDescriptorScope& operator=(const ScanDescriptorScope&) = delete;

 private:
  friend bool KnownScanDescriptor(int fd, struct stat* status);
  friend bool ScanDescriptorReadsPlainly(int fd);
  int fd_;
  struct stat status_;
  bool plainReads_;
  const ScanDescriptorScope* previous_;
};

// The status this thread's scan took of `fd`, when it handed that
// descriptor over; false otherwise (the caller looks itself).
bool KnownScanDescriptor(int fd, struct stat* status);
// Whether the reads of handed descriptor `fd` are to be a plain reader's
// (moving the access time), so that the container walk opens the file
// anew rather than reading that descriptor.
bool ScanDescriptorReadsPlainly(int fd);
