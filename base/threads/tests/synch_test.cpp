/*
 * Checks events, mutexes, semaphores, multi-object waits, handle closing and critical sections by
 * letting real threads meet on them. Tests that need a blocked thread mostly poll the object's
 * sleeper count or waiter list under its lock until the thread shows up there, and signal only
 * then, so the outcome does not hang on timing. Result cells start at 1234, which no wait here
 * returns, so an unchanged cell means a wait still in progress. Handles are closed at the end of a
 * test, after its threads are joined, because a busy object refuses to close.
 */
#include "base/threads/synch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/debugprint.h"
#include "base/platform/lockguard.h"
#include "base/threads/thread.h"
#include "testkit/process.h"
#include "testkit/debugcapture.h"

namespace {

using testkit::DebugCapture;

using testkit::WaitUntil;

// Reads object state under the object's lock.
template <class F>
auto Locked(HANDLE handle, F read) {
  // The lock is not recursive, so the callback may read fields but must not call anything that
  // locks the same object again.
  MutexLock lock(&handle->lock);
  return read();
}

// Counts threads blocked in WaitForSingleObject; threads in a multi-object wait do not appear here
// but in the waiter list.
uint32_t Sleepers(HANDLE h) {
  return Locked(h, [&] { return h->sleepers; });
}
bool HasWaiters(HANDLE h) {
  return Locked(h, [&] { return h->firstWaiter != nullptr; });
}
// Looks at the flag without a wait, because a successful wait on an auto-reset event would clear
// what the test wants to see.
bool Signalled(HANDLE h) {
  return Locked(h, [&] { return h->signalled != 0; });
}

// Closes every handle at the end of a test.
struct Handles {
  std::vector<HANDLE> all;
  HANDLE Add(HANDLE h) {
    all.push_back(h);
    return h;
  }
  // Closing fails with FALSE while a thread sleeps on the object or is registered on it, so this
  // also checks that the test left nobody behind.
  ~Handles() {
    for (HANDLE h : all) EXPECT_EQ(CloseHandle(h), TRUE);
  }
};

// What another thread's WaitForSingleObject(handle, 0) gives; a mutex taken
// that way is released again.
DWORD OtherThreadTry(HANDLE h) {
  DWORD result = 0;
  // A separate thread is needed because the calling thread may own the mutex and would simply
  // enter it again. An auto-reset event or semaphore unit taken here is not given back.
  std::thread([&] {
    result = WaitForSingleObject(h, 0);
    if (result == WAIT_OBJECT_0 && h->isMutex) ReleaseMutex(h);
  }).join();
  return result;
}

// Must match the way the error reports print a mutex address, since the tests compare the reports
// character by character.
std::string Hex(const void* p) {
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%#lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  return buffer;
}

TEST(Mutex, RecursiveOwnerNeedsOneReleasePerHold) {
  Handles handles;
  HANDLE m = handles.Add(CreateMutex(nullptr, TRUE, nullptr));
  ASSERT_NE(m, nullptr);
  // Creation with an initial owner is the first hold; this wait and the next make three. The two
  // releases in the loop leave one, so other threads still time out, and the third release frees
  // the mutex.
  EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ReleaseMutex(m), TRUE);
    EXPECT_EQ(OtherThreadTry(m), WAIT_TIMEOUT);
  }
  EXPECT_EQ(ReleaseMutex(m), TRUE);
  EXPECT_EQ(OtherThreadTry(m), WAIT_OBJECT_0);
  EXPECT_EQ(ReleaseMutex(m), FALSE);  // no longer the owner
}

TEST(Mutex, ReleaseByNonOwnerReportsAndChangesNothing) {
  DebugCapture capture;
  Handles handles;
  HANDLE m = handles.Add(CreateMutex(nullptr, TRUE, nullptr));
  pthread_t owner = pthread_self();
  BOOL released = TRUE;
  std::thread([&] {
    // The last error belongs to the calling thread, so it is cleared and read inside the thread
    // whose release fails. It stays 0: unlike a wrong handle kind, a wrong owner is told only by
    // the report and FALSE.
    SetLastError(0);
    released = ReleaseMutex(m);
    EXPECT_EQ(GetLastError(), 0u);
  }).join();
  EXPECT_EQ(released, FALSE);
  char expected[128];
  // The report names the thread that owns the mutex, not the one that tried to release it.
  snprintf(expected, sizeof expected, "<ERROR> Attempt to release mutex %s owned by thread _%lx.\n",
           Hex(m).c_str(), static_cast<unsigned long>(owner));
  EXPECT_EQ(capture.Text(), expected);
  EXPECT_EQ(OtherThreadTry(m), WAIT_TIMEOUT);
  EXPECT_EQ(ReleaseMutex(m), TRUE);
}

// The owner of a mutex ends without releasing it: the next wait takes it
// with 128 after one report; a later waiter waits normally.
TEST(Mutex, AbandonedMutexIsTakenWith128Once) {
  DebugCapture capture;
  Handles handles;
  HANDLE m = handles.Add(CreateMutex(nullptr, FALSE, nullptr));
  pthread_t deadOwner{};
  std::thread([&] {
    deadOwner = pthread_self();
    ASSERT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
  }).join();

  // The join above makes sure the owner has ended, so this wait need not sleep although nobody
  // will ever release the mutex.
  EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_ABANDONED_0);
  char expected[128];
  snprintf(expected, sizeof expected, "<ERROR> Mutex %s is owned by a zombie thread _%lx.\n",
           Hex(m).c_str(), static_cast<unsigned long>(deadOwner));
  EXPECT_EQ(capture.Text(), expected);

  // The caller owns it now; another thread waits normally for it.
  std::atomic<DWORD> second{1234};
  std::thread waiter([&] {
    second = WaitForSingleObject(m, INFINITE);
    ReleaseMutex(m);
  });
  // Once the waiter sleeps, the release below has to wake it; releasing earlier would let it take
  // a free mutex without sleeping.
  ASSERT_TRUE(WaitUntil([&] { return Sleepers(m) == 1; }));
  EXPECT_EQ(second.load(), 1234u);
  // One release is enough to let the waiter in, so taking over an abandoned mutex counts as a
  // single hold.
  EXPECT_EQ(ReleaseMutex(m), TRUE);
  waiter.join();
  EXPECT_EQ(second.load(), WAIT_OBJECT_0);
  EXPECT_EQ(capture.Text(), expected);  // reported once
}

// glibc gives a new thread the id of one that ended, so ownership by id
// alone would let the newcomer "re-enter" the dead thread's mutex.
TEST(Mutex, NewThreadWithRecycledIdDoesNotInheritOwnership) {
  DebugCapture capture;
  Handles handles;
  HANDLE m = handles.Add(CreateMutex(nullptr, FALSE, nullptr));
  std::thread([&] { ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
  DWORD result = 0;
  // Whether this thread really gets the old id is up to the system; the expected result is 128
  // either way, since ownership goes by the serial that is never reused.
  std::thread([&] {
    result = WaitForSingleObject(m, 0);
    ReleaseMutex(m);
  }).join();
  EXPECT_EQ(result, WAIT_ABANDONED_0);
}

// A thread started by the layer that ends owning a mutex: its end is visible
// through its handle and the mutex is abandoned by then.
TEST(Mutex, AbandonedByLayerThreadIsSeenOnceItsHandleIsSignalled) {
  DebugCapture capture;
  Handles handles;
  HANDLE m = handles.Add(CreateMutex(nullptr, FALSE, nullptr));
  // The thread returns its wait result as exit code and ends without a release, so code 0 proves
  // that it owned the mutex at its end.
  HANDLE t = handles.Add(CreateThread(
      nullptr, 0, [](void* arg) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(arg), 0); },
      m, 0, nullptr));
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 99;
  ASSERT_EQ(GetExitCodeThread(t, &code), TRUE);
  ASSERT_EQ(code, WAIT_OBJECT_0);
  HANDLE both[] = {t, m};
  // The thread handle is signalled and the mutex abandoned, so the wait for all succeeds at once,
  // and the one abandoned member turns its result from 0 into 128.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_ABANDONED_0);
  EXPECT_EQ(ReleaseMutex(m), TRUE);
}

// Threads taking one mutex in every way at once (plain, recursive, through a
// multi-object wait, with short time-outs) keep their critical sections
// apart: a plain counter guarded by the mutex loses no increment (the
// sanitizer build also reports any overlap as a race).
TEST(Mutex, MutualExclusionUnderMixedUse) {
  Handles handles;
  HANDLE m = handles.Add(CreateMutex(nullptr, FALSE, nullptr));
  // Never set, so a wait for any over this event and the mutex can end only with index 1.
  HANDLE never = handles.Add(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  constexpr int kThreads = 4, kRounds = 3000;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        int holds = 1;
        // Adding the thread number shifts the pattern: in round 0 threads 0 to 3 use cases 0 to 3,
        // so different ways of taking the mutex meet.
        switch ((i + t) % 4) {
          case 0:
            ASSERT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
            break;
          case 1: {
            HANDLE set[] = {never, m};
            ASSERT_EQ(WaitForMultipleObjects(2, set, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
            break;
          }
          case 2:
            while (WaitForSingleObject(m, 1) == WAIT_TIMEOUT) {
            }
            // The second hold moves the mutex state from the atomic word into the fields while
            // other threads contend for it, and takes two releases to undo.
            ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursive
            holds = 2;
            break;
          default:
            while (WaitForSingleObject(m, 0) == WAIT_TIMEOUT) std::this_thread::yield();
        }
        // Deliberately not atomic: two holders at once could both read the same value and lose an
        // increment, which the final total of 4 * 3000 = 12000 would show.
        ++counter;
        for (int h = 0; h < holds; ++h) ASSERT_EQ(ReleaseMutex(m), TRUE);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_EQ(OtherThreadTry(m), WAIT_OBJECT_0);
}

TEST(Event, AutoResetGoesToMultiObjectWaiterFirst) {
  Handles handles;
  HANDLE e = handles.Add(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  HANDLE other = handles.Add(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  std::atomic<DWORD> single{1234}, multi{1234};
  std::thread singleWaiter([&] { single = WaitForSingleObject(e, INFINITE); });
  // The single waiter is asleep before the other thread even starts, so the order seen below comes
  // from the kind of wait and not from who came first.
  ASSERT_TRUE(WaitUntil([&] { return Sleepers(e) == 1; }));
  std::thread multiWaiter([&] {
    HANDLE set[] = {other, e};
    multi = WaitForMultipleObjects(2, set, FALSE, INFINITE);
  });
  ASSERT_TRUE(WaitUntil([&] { return HasWaiters(e); }));

  ASSERT_EQ(SetEvent(e), TRUE);
  multiWaiter.join();
  EXPECT_EQ(multi.load(), WAIT_OBJECT_0 + 1);
  // The set went straight to the registered waiter, so the flag is clear and the single waiter
  // sleeps on.
  EXPECT_FALSE(Signalled(e));
  EXPECT_EQ(Sleepers(e), 1u);
  EXPECT_EQ(single.load(), 1234u);

  // No multi-object waiter is left, so this second set reaches the sleeper, which clears the event
  // again as it takes it.
  ASSERT_EQ(SetEvent(e), TRUE);
  singleWaiter.join();
  EXPECT_EQ(single.load(), WAIT_OBJECT_0);
  EXPECT_FALSE(Signalled(e));
}

TEST(Event, ManualResetWakesEveryWaiterAndStaysSet) {
  Handles handles;
  HANDLE e = handles.Add(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0) ++woken;
    });
  }
  waiters.emplace_back([&] {
    if (WaitForMultipleObjects(1, &e, TRUE, INFINITE) == WAIT_OBJECT_0) ++woken;
  });
  // All four must be blocked first: three sleepers on the condition and one registered record.
  // Otherwise a late thread would pass just because the event stays set.
  ASSERT_TRUE(WaitUntil([&] { return Sleepers(e) == 3 && HasWaiters(e); }));
  ASSERT_EQ(SetEvent(e), TRUE);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  // Two waits in a row succeed because taking a manual-reset event leaves it set; only ResetEvent
  // ends that.
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  ASSERT_EQ(ResetEvent(e), TRUE);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
}

TEST(Event, WrongKindOrNullHandleFailsWith6) {
  Handles handles;
  HANDLE m = handles.Add(CreateMutex(nullptr, FALSE, nullptr));
  HANDLE e = handles.Add(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  HANDLE s = handles.Add(CreateSemaphore(nullptr, 0, 1, nullptr));
  struct Case {
    const char* call;
    std::function<LONG()> run;
    // What the call returns on failure: FALSE for the BOOL calls, -1 for the count, and -1 as well
    // for WAIT_FAILED once cast to a signed LONG.
    LONG failure;
  } cases[] = {
      {"SetEvent(null)", [] { return SetEvent(nullptr); }, FALSE},
      {"SetEvent(mutex)", [&] { return SetEvent(m); }, FALSE},
      {"ResetEvent(semaphore)", [&] { return ResetEvent(s); }, FALSE},
      {"ReleaseMutex(event)", [&] { return ReleaseMutex(e); }, FALSE},
      {"ReleaseSemaphore(event)", [&] { return ReleaseSemaphore(e, 1, nullptr); }, FALSE},
      {"GetSemaphoreCount(mutex)", [&] { return GetSemaphoreCount(m); }, -1},
      {"WaitForSingleObject(null)", [] { return static_cast<LONG>(WaitForSingleObject(nullptr, 0)); }, -1},
      {"CloseHandle(null)", [] { return CloseHandle(nullptr); }, FALSE},
  };
  for (const Case& c : cases) {
    // Cleared before each case, so an error number left by the previous one cannot make this one
    // pass.
    SetLastError(0);
    EXPECT_EQ(c.run(), c.failure) << c.call;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.call;
  }
}

TEST(Semaphore, CountsAndLimits) {
  SetLastError(0);
  // A start count of 3 above the maximum of 2 is refused, and no object is made.
  EXPECT_EQ(CreateSemaphore(nullptr, 3, 2, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  Handles handles;
  HANDLE s = handles.Add(CreateSemaphore(nullptr, 1, 2, nullptr));
  ASSERT_NE(s, nullptr);
  DWORD previous = 99;
  // 1 + 2 would exceed the maximum of 2, so nothing is added, not even the one unit that would
  // fit; the previous count is reported all the same.
  EXPECT_EQ(ReleaseSemaphore(s, 2, &previous), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(previous, 1u);
  EXPECT_EQ(ReleaseSemaphore(s, 0, &previous), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetSemaphoreCount(s), 1);

  EXPECT_EQ(ReleaseSemaphore(s, 1, &previous), TRUE);
  EXPECT_EQ(previous, 1u);
  EXPECT_EQ(GetSemaphoreCount(s), 2);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  EXPECT_EQ(GetSemaphoreCount(s), 0);
  EXPECT_EQ(ReleaseSemaphore(s, 0xFFFFFFFFu, nullptr), FALSE);  // no wrap-around
  EXPECT_EQ(GetSemaphoreCount(s), 0);
}

// Units go to registered multi-object waiters first, one each; the rest is
// left for single waiters.
TEST(Semaphore, ReleaseHandsUnitsToMultiObjectWaitersInOrder) {
  Handles handles;
  HANDLE s = handles.Add(CreateSemaphore(nullptr, 0, 10, nullptr));
  std::atomic<int> done{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      EXPECT_EQ(WaitForMultipleObjects(1, &s, FALSE, INFINITE), WAIT_OBJECT_0);
      ++done;
    });
    // Waiting for each record before starting the next thread fixes the registration order; the
    // list is walked under the object's lock because threads change it.
    ASSERT_TRUE(WaitUntil([&] {
      return Locked(s, [&] {
        int n = 0;
        for (WaiterRecord* r = s->firstWaiter; r; r = r->next) ++n;
        return n == i + 1;
      });
    }));
  }
  ASSERT_EQ(ReleaseSemaphore(s, 2, nullptr), TRUE);
  ASSERT_TRUE(WaitUntil([&] { return done == 2; }));
  // Both units were handed to registered waiters, so none stays in the count and the third thread
  // is still blocked.
  EXPECT_EQ(GetSemaphoreCount(s), 0);
  ASSERT_EQ(ReleaseSemaphore(s, 3, nullptr), TRUE);
  for (auto& t : waiters) t.join();
  // Of the three new units one goes to the last registered waiter, which leaves two.
  EXPECT_EQ(GetSemaphoreCount(s), 2);
}

TEST(Wait, TimeOuts) {
  Handles handles;
  HANDLE e = handles.Add(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  HANDLE s = handles.Add(CreateSemaphore(nullptr, 0, 1, nullptr));
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  HANDLE both[] = {e, s};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  for (DWORD ms : {30u, 120u}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(e, ms), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, ms), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms));
  }
  // A wait that timed out must have taken its records off the lists and itself off the sleeper
  // count, or the objects could not be closed.
  EXPECT_FALSE(HasWaiters(e));
  EXPECT_EQ(Sleepers(e), 0u);
}

TEST(WaitAny, ReturnsFirstAvailableAndTakesOnlyIt) {
  Handles handles;
  HANDLE a = handles.Add(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  HANDLE b = handles.Add(CreateEvent(nullptr, FALSE, TRUE, nullptr));
  HANDLE ab[] = {a, b};
  // Only b is set, so the result is index 1, and b is cleared by being taken. It has to be set
  // again for the next step.
  EXPECT_EQ(WaitForMultipleObjects(2, ab, FALSE, 0), WAIT_OBJECT_0 + 1);
  SetEvent(a);
  SetEvent(b);
  // With both set, the lower index wins and b keeps its signal for a later wait.
  EXPECT_EQ(WaitForMultipleObjects(2, ab, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(Signalled(a));
  EXPECT_TRUE(Signalled(b));
}

TEST(WaitAny, MutexIsHandedOverToWaiterAsOwner) {
  Handles handles;
  HANDLE m = handles.Add(CreateMutex(nullptr, TRUE, nullptr));
  HANDLE e = handles.Add(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  std::atomic<DWORD> result{1234};
  std::atomic<BOOL> releasedByWaiter{FALSE};
  std::thread waiter([&] {
    HANDLE set[] = {e, m};
    result = WaitForMultipleObjects(2, set, FALSE, INFINITE);
    // Succeeds only for the owner, so TRUE shows that the hand-over recorded the waiting thread as
    // owner, not the thread that released the mutex.
    releasedByWaiter = ReleaseMutex(m);
  });
  ASSERT_TRUE(WaitUntil([&] { return HasWaiters(m) && HasWaiters(e); }));
  ASSERT_EQ(ReleaseMutex(m), TRUE);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(releasedByWaiter.load(), TRUE);
  // The event was never signalled, so the waiter itself had to remove its record there when the
  // mutex ended the wait.
  EXPECT_FALSE(HasWaiters(e));
  EXPECT_EQ(OtherThreadTry(m), WAIT_OBJECT_0);
}

TEST(WaitAll, TakesEachObjectAsItComes) {
  Handles handles;
  HANDLE a = handles.Add(CreateEvent(nullptr, FALSE, TRUE, nullptr));
  HANDLE b = handles.Add(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  std::atomic<DWORD> result{1234};
  std::thread waiter([&] {
    HANDLE ab[] = {a, b};
    result = WaitForMultipleObjects(2, ab, TRUE, INFINITE);
  });
  ASSERT_TRUE(WaitUntil([&] { return HasWaiters(b); }));
  EXPECT_FALSE(Signalled(a));  // taken at once
  EXPECT_FALSE(HasWaiters(a));
  // The waiter already has its share of a and is no longer registered there, so this new set stays
  // on the event and is still visible after the wait ends.
  SetEvent(a);
  EXPECT_EQ(result.load(), 1234u);
  SetEvent(b);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_TRUE(Signalled(a));
  EXPECT_FALSE(Signalled(b));
}

TEST(WaitAll, CompletesThroughHandOvers) {
  Handles handles;
  HANDLE m = handles.Add(CreateMutex(nullptr, TRUE, nullptr));
  HANDLE s = handles.Add(CreateSemaphore(nullptr, 0, 5, nullptr));
  HANDLE e = handles.Add(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  std::atomic<DWORD> result{1234};
  std::atomic<BOOL> ownsMutex{FALSE};
  std::thread waiter([&] {
    HANDLE set[] = {m, s, e};
    result = WaitForMultipleObjects(3, set, TRUE, INFINITE);
    ownsMutex = ReleaseMutex(m);
  });
  // None of the three can be taken yet, so the waiter must be registered on each before the
  // signals below arrive one by one.
  ASSERT_TRUE(WaitUntil([&] { return HasWaiters(m) && HasWaiters(s) && HasWaiters(e); }));
  ASSERT_EQ(ReleaseSemaphore(s, 3, nullptr), TRUE);
  ASSERT_EQ(SetEvent(e), TRUE);
  ASSERT_EQ(ReleaseMutex(m), TRUE);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_EQ(ownsMutex.load(), TRUE);
  // Three units were released and the wait for all took exactly one of them.
  EXPECT_EQ(GetSemaphoreCount(s), 2);
  EXPECT_TRUE(Signalled(e));
}

// A wait for all that does not succeed gives back what it took: the caller
// must not be left owning a mutex or holding a unit it was told it did not get.
TEST(WaitAll, TimeOutGivesBackWhatWasTaken) {
  Handles handles;
  HANDLE m = handles.Add(CreateMutex(nullptr, FALSE, nullptr));
  HANDLE s = handles.Add(CreateSemaphore(nullptr, 1, 1, nullptr));
  HANDLE a = handles.Add(CreateEvent(nullptr, FALSE, TRUE, nullptr));
  HANDLE never = handles.Add(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  HANDLE set[] = {m, s, a, never};
  // The first three are free and get taken; the last is never set, so after 20 ms the wait fails
  // and must undo the mutex hold, the semaphore unit and the cleared event.
  EXPECT_EQ(WaitForMultipleObjects(4, set, TRUE, 20), WAIT_TIMEOUT);
  EXPECT_EQ(GetSemaphoreCount(s), 1);
  EXPECT_TRUE(Signalled(a));
  EXPECT_EQ(OtherThreadTry(m), WAIT_OBJECT_0);
}

TEST(WaitMultiple, BadArguments) {
  Handles handles;
  HANDLE a = handles.Add(CreateEvent(nullptr, FALSE, TRUE, nullptr));
  HANDLE m = handles.Add(CreateMutex(nullptr, FALSE, nullptr));
  SetLastError(0);
  EXPECT_EQ(WaitForMultipleObjects(0, &a, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  HANDLE withNull[] = {a, m, nullptr};
  // Must fail at once despite INFINITE and although a is set: a null anywhere in the array rejects
  // the whole call before anything is taken.
  EXPECT_EQ(WaitForMultipleObjects(3, withNull, FALSE, INFINITE), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  for (HANDLE h : {a, m}) {  // unlocked and unchanged
    EXPECT_EQ(OtherThreadTry(h), WAIT_OBJECT_0);
  }
  // The check above took the auto-reset event, so it is set again for the next case.
  SetEvent(a);

  // Naming one object twice would lock it twice.
  HANDLE twice[] = {m, a, m};
  EXPECT_EQ(WaitForMultipleObjects(3, twice, TRUE, INFINITE), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(OtherThreadTry(m), WAIT_OBJECT_0);
  EXPECT_EQ(OtherThreadTry(a), WAIT_OBJECT_0);
}

// Waits over shared objects named in opposite orders, with signallers
// running, must neither deadlock nor lose a unit.
TEST(WaitMultiple, ConcurrentWaitsInOppositeOrders) {
  Handles handles;
  HANDLE x = handles.Add(CreateSemaphore(nullptr, 0, 1000000, nullptr));
  HANDLE y = handles.Add(CreateSemaphore(nullptr, 0, 1000000, nullptr));
  constexpr int kRounds = 2000;
  std::atomic<int> taken{0};
  auto waiter = [&](HANDLE first, HANDLE second) {
    HANDLE set[] = {first, second};
    for (int i = 0; i < kRounds; ++i) {
      DWORD r = WaitForMultipleObjects(2, set, FALSE, INFINITE);
      // Any result other than index 0 or 1, such as a time-out or a failure, is a larger unsigned
      // number and stops the thread.
      ASSERT_LT(r, 2u);
      ++taken;
    }
  };
  std::thread w1(waiter, x, y), w2(waiter, y, x);
  for (int i = 0; i < kRounds; ++i) {
    // 2000 rounds of two units make 4000, split evenly over both semaphores, which matches two
    // waiters taking 2000 each; a single lost unit would leave one of them blocked.
    ReleaseSemaphore(i % 2 ? x : y, 2, nullptr);
  }
  w1.join();
  w2.join();
  EXPECT_EQ(taken.load(), 2 * kRounds);
  EXPECT_EQ(GetSemaphoreCount(x) + GetSemaphoreCount(y), 0);
}

// Single-object and multi-object waiters (for any, for all, with and
// without time-outs) meet on one mutex, one semaphore and one auto-reset
// event while a producer feeds units and sets: the mutex's holders never
// overlap (a plain counter loses nothing, and the sanitizer build sees any
// overlap), no unit of the semaphore is made or lost, no set of the event is
// taken twice, and nobody is left sleeping or registered.
TEST(WaitMultiple, StressMixingSingleAndMultiObjectWaiters) {
  Handles handles;
  HANDLE m = handles.Add(CreateMutex(nullptr, FALSE, nullptr));
  HANDLE s = handles.Add(CreateSemaphore(nullptr, 0, 1000000, nullptr));
  HANDLE e = handles.Add(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  constexpr int kWorkers = 6, kRounds = 1500;
  long counter = 0;  // guarded by m
  std::atomic<long> held{0}, unitsTaken{0}, eventsTaken{0}, unitsGiven{0}, sets{0};
  std::atomic<bool> stop{false};

  std::thread producer([&] {
    for (long i = 0; !stop.load(); ++i) {
      // Keeps the stock small, so that the semaphore often runs dry and waiters really block or
      // time out instead of finding a unit every time.
      if (GetSemaphoreCount(s) < 8) {
        ASSERT_EQ(ReleaseSemaphore(s, 1, nullptr), TRUE);
        ++unitsGiven;
      }
      if (i % 3 == 0) {
        ++sets;  // counted first: a waiter may take it at once
        SetEvent(e);
      }
      std::this_thread::yield();
    }
  });
  auto holdMutex = [&](int holds) {
    // Runs while the caller holds the mutex, so the plain counter needs no other guard; the atomic
    // one beside it gives the true number to compare with. The releases come last and must match
    // the holds.
    ++counter;
    ++held;
    for (int h = 0; h < holds; ++h) ASSERT_EQ(ReleaseMutex(m), TRUE);
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < kWorkers; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // The thread number shifts the pattern, so in any one round number the first five workers
        // each use a different kind of wait.
        switch ((i + t) % 5) {
          case 0:
            ASSERT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
            holdMutex(1);
            break;
          case 1: {  // any of {event, mutex}, with a time-out
            HANDLE set[] = {e, m};
            DWORD r = WaitForMultipleObjects(2, set, FALSE, 5);
            // An event taken leaves the mutex alone, so only index 1 may count as a hold and be
            // released.
            if (r == WAIT_OBJECT_0) ++eventsTaken;
            if (r == WAIT_OBJECT_0 + 1) holdMutex(1);
            ASSERT_TRUE(r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1 || r == WAIT_TIMEOUT) << r;
            break;
          }
          case 2: {  // all of {mutex, semaphore}; a time-out gives both back
            HANDLE set[] = {m, s};
            DWORD r = WaitForMultipleObjects(2, set, TRUE, 5);
            ASSERT_TRUE(r == WAIT_OBJECT_0 || r == WAIT_TIMEOUT) << r;
            if (r == WAIT_OBJECT_0) {
              ++unitsTaken;
              holdMutex(1);
            }
            break;
          }
          case 3:  // short time-outs, then a recursive hold
            while (WaitForSingleObject(m, 1) == WAIT_TIMEOUT) {
            }
            ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
            holdMutex(2);
            break;
          default: {  // any of {semaphore, mutex} without a time-out
            HANDLE set[] = {s, m};
            DWORD r = WaitForMultipleObjects(2, set, FALSE, INFINITE);
            ASSERT_TRUE(r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1) << r;
            if (r == WAIT_OBJECT_0) ++unitsTaken;
            if (r == WAIT_OBJECT_0 + 1) holdMutex(1);
          }
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  // The producer goes on feeding until the last worker is done; after its join nothing changes any
  // more and the totals can be compared.
  stop = true;
  producer.join();

  EXPECT_EQ(counter, held.load());
  // Guards against a run in which the counters agree only because nobody ever got the mutex.
  EXPECT_GT(held.load(), 0);
  EXPECT_EQ(unitsGiven.load(), unitsTaken.load() + GetSemaphoreCount(s));
  // An upper bound and not an equality: setting an event that is already set adds nothing, so two
  // sets with no taker between them yield one take.
  EXPECT_LE(eventsTaken.load() + (Signalled(e) ? 1 : 0), sets.load());
  for (HANDLE h : {m, s, e}) {
    EXPECT_EQ(Sleepers(h), 0u);
    EXPECT_FALSE(HasWaiters(h));
  }
  EXPECT_EQ(OtherThreadTry(m), WAIT_OBJECT_0);
}

TEST(CloseHandle, BusyObjectIsLeftIntact) {
  // Closed by hand and not through the collector, since the result of CloseHandle is what is
  // tested here.
  HANDLE e = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::thread single([&] { WaitForSingleObject(e, INFINITE); });
  ASSERT_TRUE(WaitUntil([&] { return Sleepers(e) == 1; }));
  SetLastError(0);
  EXPECT_EQ(CloseHandle(e), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_BUSY);
  SetEvent(e);
  single.join();

  // The manual-reset event is still set from the first part; without this the next wait would
  // return at once and never register.
  ResetEvent(e);
  std::thread multi([&] { WaitForMultipleObjects(1, &e, FALSE, INFINITE); });
  ASSERT_TRUE(WaitUntil([&] { return HasWaiters(e); }));
  EXPECT_EQ(CloseHandle(e), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_BUSY);
  SetEvent(e);
  multi.join();

  {
    // The same thread holds the lock, which is not recursive, so CloseHandle has to give up with
    // an error instead of blocking on it. The lock is released at the end of the block, before the
    // final close.
    MutexLock held(&e->lock);
    EXPECT_EQ(CloseHandle(e), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
  }
  EXPECT_EQ(CloseHandle(e), TRUE);
}

TEST(CriticalSection, RecursiveAndScoped) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  auto otherCanEnter = [&] {
    bool entered = false;
    // Tried from another thread because the section is recursive and would let the holding thread
    // in again.
    std::thread([&] {
      entered = pthread_mutex_trylock(&section) == 0;
      if (entered) LeaveCriticalSection(&section);
    }).join();
    return entered;
  };
  {
    CriticalSectionLock outer(&section);
    EnterCriticalSection(&section);
    LeaveCriticalSection(&section);
    // Entered twice and left once, so the guard's own entry still keeps others out until its
    // destructor runs.
    EXPECT_FALSE(otherCanEnter());
  }
  EXPECT_TRUE(otherCanEnter());
  EXPECT_EQ(DeleteCriticalSection(&section), 0);
}

}  // namespace
