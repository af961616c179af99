// Which threads still live, as the mutexes' abandonment check needs to know.
//
// A pthread id cannot answer that question: glibc hands the id of a detached
// thread that has ended to the next thread it creates (the stack is reused),
// and asking the system about an ended detached thread is undefined. Each
// thread is therefore known by a serial number that is never reused, given on
// first need and retired when the thread ends.
//
// Every live thread holds a liveness slot, which names its serial while the
// thread lives and is cleared when it ends; slots are reused by later
// threads, never freed. A serial carries its slot's index, so asking whether
// a serial lives is one atomic load, with no lock: the waits check it while
// they contend for a mutex.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace kor {

// The calling thread's serial, 0 until it is first needed, and its pthread
// id, kept beside it for the mutexes' fast path.
extern thread_local constinit uint64_t t_threadSerial;
extern thread_local constinit pthread_t t_threadSelf;

// Serials stay below 2^62: the mutexes keep two flag bits above them.
inline constexpr unsigned kSerialBits = 62;

uint64_t AssignThreadSerial();

// The calling thread's serial (never 0, never reused by another thread).
inline uint64_t CurrentThreadSerial() {
  uint64_t serial = t_threadSerial;
  return serial ? serial : AssignThreadSerial();
}

// pthread_self() of the calling thread, once it has a serial.
inline pthread_t CurrentThreadSelf() { return t_threadSelf; }

// True while the thread of `serial` has not ended. Lock-free.
bool IsThreadAlive(uint64_t serial);

// Marks the calling thread as ended. The layer calls it when a thread leaves
// its routine, before the end becomes visible to other threads, so a mutex
// the thread still owns is seen as abandoned at once. A thread that ends in
// any other way is retired by a thread-exit hook.
void RetireCurrentThread();

}  // namespace kor
