// The processor priority of an on-access scan's thread. Small opens wait
// most for each byte scanned: a scan of a large file (kSmallScanBytes or
// more, or of a size not known) runs its thread kLargeScanNice steps nicer,
// so that the small scans beside it take the processors first and a large
// one gets what they leave, a share of them however many small ones run.
// Only where the thread's priority can be given back (probed once on a
// thread of its own: raising a thread's priority again needs CAP_SYS_NICE
// or room under RLIMIT_NICE); else every scan keeps its thread's priority.
#pragma once

#include <cstdint>

inline constexpr int kLargeScanNice = 5;

class ScanPriority {
 public:
  // Lowers the calling thread's priority for a scan of `bytes`, when large.
  explicit ScanPriority(uint64_t bytes);
  // Gives it back.
  ~ScanPriority();
  ScanPriority(const ScanPriority&) = delete;
  ScanPriority& operator=(const ScanPriority&) = delete;
  bool Lowered() const { return lowered_; }

 private:
  int tid_ = 0;
  int nice_ = 0;
  bool lowered_ = false;
};

// Whether this process can give a thread back the priority it lowered.
bool ScanPriorityMovable();

// A thread inherits its creator's priority: one started by a checker while
// that one scanned a large file would run every later scan lowered. Each
// checker thread calls this as it starts, and takes the process's own
// priority (its main thread's) where it was born lower.
void TakeProcessPriority();
