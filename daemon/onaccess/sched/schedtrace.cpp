/*
 * Collects the timings of one event in marks private to the checker's thread and appends them as a
 * single text line once the event is answered. TraceFetched resets the marks and stamps the start,
 * the calls after it overwrite single figures, and TraceAnswered formats them all. The calls for
 * an event must therefore run on one thread, TraceFetched first.
 */
#include "daemon/onaccess/sched/schedtrace.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "daemon/onaccess/sched/schedtime.h"

namespace sched {

namespace {

struct Marks {
  int64_t fetchedNs = 0;
  uint64_t queued = 0;
  uint32_t waitLeftMs = 0;
  uint32_t uid = 0;
  uint64_t bytes = UINT64_MAX;
  const char* lane = "none";
  int64_t scanNs = 0;
  int64_t cpuNs = 0;
  int64_t turnNs = 0;
  int64_t requeueNs = 0;
  int64_t rescanNs = 0;
  int nice = 0;
};
thread_local Marks t_marks;

// The environment is read and the file opened at the first call only; a failed open leaves the
// trace off until the process ends. O_APPEND puts each checker's line at the file's end.
int TraceFd() {
  static const int fd = [] {
    const char* path = getenv("WARDEND_SCHED_TRACE");
    if (!path || !*path) return -1;
    return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  }();
  return fd;
}

double Millis(int64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace

bool TraceOn() { return TraceFd() >= 0; }

int64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void TraceFetched(uint64_t queued, uint32_t waitLeftMs, uint32_t uid) {
  if (!TraceOn()) return;
  t_marks = Marks{};
  t_marks.fetchedNs = NowNs();
  t_marks.queued = queued;
  t_marks.waitLeftMs = waitLeftMs;
  t_marks.uid = uid;
}

void TraceScan(uint64_t bytes, bool longLane, int64_t wallNs, int64_t cpuNs, int nice) {
  if (!TraceOn()) return;
  t_marks.bytes = bytes;
  t_marks.lane = longLane ? "long" : "short";
  t_marks.scanNs = wallNs;
  t_marks.cpuNs = cpuNs;
  t_marks.nice = nice;
}

// Once TraceScan has stored a nonzero time, a later turn, such as a rescan's, no longer replaces
// the first scan's wait.
void TraceTurn(int64_t waitNs) {
  if (TraceOn() && t_marks.scanNs == 0) t_marks.turnNs = waitNs;
}

void TraceRequeue(int64_t waitNs) {
  if (TraceOn()) t_marks.requeueNs = waitNs;
}

void TraceRescan(int64_t wallNs) {
  if (TraceOn()) t_marks.rescanNs = wallNs;
}

void TraceAnswered(int32_t verdict) {
  const int fd = TraceFd();
  // A zero fetch time means no event is open, so a second answer writes nothing.
  if (fd < 0 || t_marks.fetchedNs == 0) return;
  const int64_t deviceMs =
      t_marks.waitLeftMs ? static_cast<int64_t>(kor::dev::kDeviceWaitMs) - t_marks.waitLeftMs : -1;
  char line[512];
  const int n = snprintf(line, sizeof line,
                         "size=%llu uid=%u queued=%llu device=%lld turn=%.3f lane=%s scan=%.3f cpu=%.3f requeue=%.3f "
                         "rescan=%.3f total=%.3f nice=%d verdict=%d\n",
                         static_cast<unsigned long long>(t_marks.bytes), t_marks.uid,
                         static_cast<unsigned long long>(t_marks.queued), static_cast<long long>(deviceMs), Millis(t_marks.turnNs),
                         t_marks.lane, Millis(t_marks.scanNs), Millis(t_marks.cpuNs), Millis(t_marks.requeueNs),
                         Millis(t_marks.rescanNs), Millis(NowNs() - t_marks.fetchedNs), t_marks.nice,
                         static_cast<int>(verdict));
  // snprintf returns the untruncated length: for 600 only the 511 bytes held are written.
  if (n > 0) (void)!write(fd, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
  t_marks.fetchedNs = 0;
}

}  // namespace sched
