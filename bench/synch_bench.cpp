// The Windows-style waits beside the standard primitives doing the same work
// in the same run: uncontended and contended mutex acquire/release (4 and 16
// threads), contention where half the threads wait for any of two objects,
// and the wake-up of a waiting thread by an event (ping-pong between two
// threads).
// At the end, one line per pair gives the ratio (layer time / std time).

#include <benchmark/benchmark.h>

#include "bench/ratioreporter.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/threads/synch.h"

namespace {

// ---- Uncontended mutex ----

void BM_MutexUncontended_Synch(benchmark::State& state) {
  HANDLE m = CreateMutex(nullptr, FALSE, nullptr);
  for (auto _ : state) {
    WaitForSingleObject(m, INFINITE);
    ReleaseMutex(m);
  }
  CloseHandle(m);
}
BENCHMARK(BM_MutexUncontended_Synch);

void BM_MutexUncontended_Std(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
}
BENCHMARK(BM_MutexUncontended_Std);

// ---- Contended mutex: every benchmark thread on one mutex ----

HANDLE g_sharedMutex;
std::mutex g_stdMutex;
long g_counter;

void BM_MutexContended_Synch(benchmark::State& state) {
  if (state.thread_index() == 0) g_sharedMutex = CreateMutex(nullptr, FALSE, nullptr);
  // Google Benchmark starts the timed loop of all threads together, after
  // the set-up above.
  for (auto _ : state) {
    WaitForSingleObject(g_sharedMutex, INFINITE);
    benchmark::DoNotOptimize(++g_counter);
    ReleaseMutex(g_sharedMutex);
  }
  if (state.thread_index() == 0) {
    CloseHandle(g_sharedMutex);
  }
}
BENCHMARK(BM_MutexContended_Synch)->Threads(4)->Threads(16)->UseRealTime();

void BM_MutexContended_Std(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(g_stdMutex);
    benchmark::DoNotOptimize(++g_counter);
  }
}
BENCHMARK(BM_MutexContended_Std)->Threads(4)->Threads(16)->UseRealTime();

// ---- Mixed: half the threads take the mutex through a wait for any ----
//
// Odd threads wait for any of {an event nobody sets, the mutex}, so the
// mutex's releases hand it over to registered multi-object waiters while
// even threads contend through WaitForSingleObject. The standard side has no
// wait for any: it is the same number of threads on one std::mutex.

HANDLE g_mixedMutex;
HANDLE g_neverSet;

void BM_MutexMixedWaitAny_Synch(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_mixedMutex = CreateMutex(nullptr, FALSE, nullptr);
    g_neverSet = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  }
  const bool any = state.thread_index() % 2 == 1;
  for (auto _ : state) {
    if (any) {
      HANDLE set[] = {g_neverSet, g_mixedMutex};
      WaitForMultipleObjects(2, set, FALSE, INFINITE);
    } else {
      WaitForSingleObject(g_mixedMutex, INFINITE);
    }
    benchmark::DoNotOptimize(++g_counter);
    ReleaseMutex(g_mixedMutex);
  }
  if (state.thread_index() == 0) {
    CloseHandle(g_mixedMutex);
    CloseHandle(g_neverSet);
  }
}
BENCHMARK(BM_MutexMixedWaitAny_Synch)->Threads(4)->UseRealTime();

void BM_MutexMixedWaitAny_Std(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(g_stdMutex);
    benchmark::DoNotOptimize(++g_counter);
  }
}
BENCHMARK(BM_MutexMixedWaitAny_Std)->Threads(4)->UseRealTime();

// ---- Event wake-up: ping-pong between two threads ----

void BM_EventPingPong_Synch(benchmark::State& state) {
  HANDLE ping = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      WaitForSingleObject(ping, INFINITE);
      if (stop.load(std::memory_order_relaxed)) break;
      SetEvent(pong);
    }
  });
  for (auto _ : state) {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  stop = true;
  SetEvent(ping);
  partner.join();
  CloseHandle(ping);
  CloseHandle(pong);
}
BENCHMARK(BM_EventPingPong_Synch)->UseRealTime();

// The same hand-off with a mutex, two condition variables and two flags,
// as an auto-reset event pair works.
void BM_EventPingPong_Std(benchmark::State& state) {
  std::mutex m;
  std::condition_variable pingCv, pongCv;
  bool ping = false, pong = false, stop = false;
  std::thread partner([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      pingCv.wait(lock, [&] { return ping; });
      ping = false;
      if (stop) break;
      pong = true;
      pongCv.notify_one();
    }
  });
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(m);
      ping = true;
    }
    pingCv.notify_one();
    std::unique_lock<std::mutex> lock(m);
    pongCv.wait(lock, [&] { return pong; });
    pong = false;
  }
  {
    std::lock_guard<std::mutex> lock(m);
    stop = ping = true;
  }
  pingCv.notify_one();
  partner.join();
}
BENCHMARK(BM_EventPingPong_Std)->UseRealTime();

}  // namespace

// The processor's model from /proc/cpuinfo: how long a wait spins and what
// a sleep and a wake-up cost differ from one processor to the next.
std::string ProcessorModel() {
  FILE* f = fopen("/proc/cpuinfo", "re");
  if (!f) return "unknown";
  char line[512];
  std::string model = "unknown";
  while (fgets(line, sizeof line, f)) {
    std::string text(line);
    if (text.rfind("model name", 0) != 0) continue;
    size_t colon = text.find(':');
    if (colon == std::string::npos) continue;
    const size_t start = text.find_first_not_of(" \t", colon + 1);
    model = start == std::string::npos ? "" : text.substr(start);
    while (!model.empty() && (model.back() == '\n' || model.back() == ' ')) model.pop_back();
    break;
  }
  fclose(f);
  return model;
}

int main(int argc, char** argv) {
  // glibc drops the bus lock from its mutexes while a process has a single
  // thread; the programs that use these objects never do, so one idle thread
  // keeps the comparison to the standard primitives honest.
  benchkit::RatioReporter reporter("_Synch", "_Std", "std");
  const int status = benchkit::RunWithRatios(argc, argv, reporter, true);
  printf("processor %s, %u processors online; a contended wait spins %d turns before it sleeps\n",
         ProcessorModel().c_str(), std::thread::hardware_concurrency(), MutexSpinTurns());
  return status;
}
