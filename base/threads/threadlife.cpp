#include "base/threads/threadlife.h"

#include <pthread.h>

#include <unordered_set>

#include "base/platform/lockguard.h"

namespace kor {

thread_local constinit uint64_t t_threadSerial = 0;
thread_local constinit pthread_t t_threadSelf = 0;

namespace {

thread_local constinit bool t_retired = false;

struct LiveThreads {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  uint64_t last = 0;
  std::unordered_set<uint64_t> serials;
};

// Never destroyed: detached threads may still end after main has returned.
LiveThreads& Live() {
  static LiveThreads* live = new LiveThreads;
  return *live;
}

struct ExitHook {
  ~ExitHook() { RetireCurrentThread(); }
};

}  // namespace

uint64_t AssignThreadSerial() {
  if (t_threadSerial) return t_threadSerial;
  LiveThreads& live = Live();
  uint64_t serial;
  {
    MutexLock lock(&live.mutex);
    serial = ++live.last;
    if (!t_retired) live.serials.insert(serial);
  }
  t_threadSelf = pthread_self();
  t_threadSerial = serial;
  if (!t_retired) {
    static thread_local ExitHook hook;
    (void)&hook;
  }
  return serial;
}

bool IsThreadAlive(uint64_t serial) {
  LiveThreads& live = Live();
  MutexLock lock(&live.mutex);
  return live.serials.count(serial) != 0;
}

void RetireCurrentThread() {
  if (t_retired) return;
  t_retired = true;
  if (!t_threadSerial) return;
  LiveThreads& live = Live();
  MutexLock lock(&live.mutex);
  live.serials.erase(t_threadSerial);
}

}  // namespace kor
