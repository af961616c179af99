#include "daemon/onaccess/sched/scanpriority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "daemon/onaccess/sched/lanes.h"

namespace {

// The calling thread's nice value, or false when it cannot be read.
bool ThreadNice(int tid, int* nice) {
  errno = 0;
  const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (value == -1 && errno != 0) return false;
  *nice = value;
  return true;
}

bool Set(int tid, int nice) { return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0; }

// Lowers a thread of its own and tries to give the priority back; the
// thread's nice value ends with it.
bool ProbeMovable() {
  bool movable = false;
  std::thread probe([&] {
    const int tid = gettid();
    int nice;
    if (!ThreadNice(tid, &nice) || nice + kLargeScanNice > 19 || !Set(tid, nice + kLargeScanNice)) return;
    movable = Set(tid, nice);
  });
  probe.join();
  return movable;
}

}  // namespace

bool ScanPriorityMovable() {
  static const bool movable = ProbeMovable();
  return movable;
}

void TakeProcessPriority() {
  int own, process;
  if (!ThreadNice(gettid(), &own) || !ThreadNice(getpid(), &process) || own <= process) return;
  // Where it cannot be given back nothing was lowered: this fails only
  // where no checker's priority moved.
  Set(gettid(), process);
}

ScanPriority::ScanPriority(uint64_t bytes) {
  if (bytes < kSmallScanBytes || !ScanPriorityMovable()) return;
  tid_ = gettid();
  if (!ThreadNice(tid_, &nice_) || nice_ + kLargeScanNice > 19) return;
  lowered_ = Set(tid_, nice_ + kLargeScanNice);
}

ScanPriority::~ScanPriority() {
  if (lowered_) Set(tid_, nice_);
}
