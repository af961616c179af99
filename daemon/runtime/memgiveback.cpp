#include "daemon/runtime/memgiveback.h"

#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

// What the process held after the last give-back (0: none yet), the walks
// ended since, and when the last ended (CLOCK_MONOTONIC, ms).
std::atomic<uint64_t> gBaseline{0};
std::atomic<uint64_t> gWalksSince{0};
std::atomic<int64_t> gLastWalkEndMs{0};
std::atomic<uint64_t> gGiveBacks{0};
// One give-back at a time: another thread that finds one running goes on.
std::mutex gTrimming;

}  // namespace

int64_t GiveBackClockMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

namespace {

void GiveBack() {
  std::unique_lock lock(gTrimming, std::try_to_lock);
  if (!lock.owns_lock()) return;
  gWalksSince = 0;
  malloc_trim(kGiveBackReserveBytes);
  gBaseline = ResidentBytes();
  ++gGiveBacks;
}

}  // namespace

uint64_t ResidentBytes() {
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  // "size resident shared ...", in pages.
  char* end = nullptr;
  strtoull(text, &end, 10);
  const unsigned long long pages = strtoull(end, nullptr, 10);
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? pages * static_cast<uint64_t>(page) : 0;
}

void GiveBackAfterWalk() {
  ++gWalksSince;
  gLastWalkEndMs = GiveBackClockMs();
  const uint64_t resident = ResidentBytes();
  if (resident == 0) return;
  uint64_t baseline = gBaseline.load();
  // The first walk's end sets the mark the next ones grow from; a process
  // that shrank (large blocks are unmapped when freed) grows from there.
  if (baseline == 0 || resident < baseline) {
    gBaseline.compare_exchange_strong(baseline, resident);
    return;
  }
  if (resident > baseline + kGiveBackGrowthBytes) GiveBack();
}

bool GiveBackWhenIdle(int64_t nowMs) {
  if (gWalksSince.load() == 0 || nowMs - gLastWalkEndMs.load() < kGiveBackIdleMillis) return false;
  const uint64_t before = gGiveBacks.load();
  GiveBack();
  return gGiveBacks.load() != before;
}

uint64_t GiveBacks() { return gGiveBacks.load(); }
