/*
 * Exercises Windows-style thread calls running over pthreads, in three kinds: handle threads from
 * CreateThread, self-deleting ones from _beginthread, and table threads from StartRegisteredThread
 * and StartRegisteredThreadId. Handle threads are awaited through their handle. The others are
 * polled with WaitUntil until the registry is empty or GetThreadCount is back to 1, the main
 * thread's own entry. Registry and table are shared by the whole process, so a test must let its
 * threads end before it returns, or later checks of those counts fail. Gates hold a thread at a
 * known point so its running state can be checked without races.
 */
#include "base/threads/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>

#include "base/platform/debugprint.h"
#include "base/platform/lockguard.h"
#include "base/threads/synch.h"
#include "base/threads/threadtable.h"
#include "testkit/process.h"
#include "testkit/debugcapture.h"

namespace {

using testkit::DebugCapture;

using testkit::WaitUntil;

// Blocks a thread routine until the test opens it.
struct Gate {
  // Manual reset and closed at first: once opened it stays open, so it doesn't matter whether Open
  // or Pass comes first.
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ~Gate() { CloseHandle(event); }
  void Open() { SetEvent(event); }
  void Pass() { WaitForSingleObject(event, INFINITE); }
};

void PassGate(void* gate) { static_cast<Gate*>(gate)->Pass(); }

// Lives on the test's stack, so the thread must be finished with it before the test returns.
struct Started {
  Gate gate;
  std::atomic<pthread_t> idInside{0};
  std::atomic<DWORD> result{7};
};

TEST(CreateThread, IdOutIsTheThreadsOwnIdAndHandleComesAfterStart) {
  Started s;
  pthread_t id = 0;
  HANDLE t = CreateThread(
      nullptr, 0,
      [](void* arg) -> DWORD {
        auto* s = static_cast<Started*>(arg);
        s->idInside = GetCurrentThreadId();
        s->gate.Pass();
        return s->result;
      },
      &s, 0, &id);
  ASSERT_NE(t, nullptr);
  // The thread is still held at the gate here, so the registry entry and STILL_ACTIVE below are
  // certain, not a matter of timing.
  EXPECT_TRUE(pthread_equal(static_cast<Thread*>(t)->ownId, id));
  EXPECT_EQ(ThreadRegistry::Instance().Find(id), t);
  DWORD code = 0;
  EXPECT_EQ(GetExitCodeThread(t, &code), TRUE);
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);

  s.gate.Open();
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  // Read only after the wait: before that the thread may not have stored its id yet.
  EXPECT_TRUE(pthread_equal(s.idInside.load(), id));
  EXPECT_EQ(GetExitCodeThread(t, &code), TRUE);
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // signalled for good
  EXPECT_EQ(WaitForMultipleObjects(1, &t, TRUE, 0), WAIT_OBJECT_0);
  // The registry drops the id when the thread ends, although the handle is still open and still
  // yields the exit code.
  EXPECT_EQ(ThreadRegistry::Instance().Find(id), nullptr);
  EXPECT_EQ(CloseHandle(t), TRUE);
}

TEST(CreateThread, ExitThreadKeepsTheHandleWithItsCode) {
  HANDLE t = CreateThread(
      nullptr, 64 * 1024,
      [](void*) -> DWORD {
        // Does not return, which is why the lambda needs no return statement; 5 becomes the exit
        // code.
        ExitThread(5);
      },
      nullptr, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_EQ(GetExitCodeThread(t, &code), TRUE);
  EXPECT_EQ(code, 5u);
  EXPECT_EQ(CloseHandle(t), TRUE);
}

TEST(CreateThread, GetExitCodeThreadRejectsBadArguments) {
  HANDLE e = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  DWORD code = 0;
  // A null handle, a handle of another kind and a null output pointer all give the same error.
  struct Case {
    HANDLE handle;
    DWORD* out;
  } cases[] = {{nullptr, &code}, {e, &code}, {GetMainThread(), nullptr}};
  for (const Case& c : cases) {
    // Reset for each case, so an error left by the previous one can't pass for this one's.
    SetLastError(0);
    EXPECT_EQ(GetExitCodeThread(c.handle, c.out), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(GetExitCodeThread(GetMainThread(), &code), TRUE);
  EXPECT_EQ(code, STILL_ACTIVE);
  CloseHandle(e);
}

// The handle of a running thread may be closed; the thread deletes its object
// when it ends (the sanitizer builds show any use after free).
TEST(CreateThread, HandleClosedWhileRunning) {
  Started s;
  HANDLE t = CreateThread(
      nullptr, 0,
      [](void* arg) -> DWORD {
        static_cast<Started*>(arg)->gate.Pass();
        return 0;
      },
      &s, 0, nullptr);
  ASSERT_NE(t, nullptr);
  // Must be read before CloseHandle: from then on the object belongs to the thread, which deletes
  // it at its end.
  pthread_t id = static_cast<Thread*>(t)->ownId;
  EXPECT_EQ(CloseHandle(t), TRUE);
  s.gate.Open();
  // Also keeps the gate on this stack alive until the thread has passed it.
  EXPECT_TRUE(WaitUntil([&] { return ThreadRegistry::Instance().Find(id) == nullptr; }));
}

// glibc recycles the id of an ended thread for the next one: a kept handle of
// the first must not stop the second from being registered and signalled.
TEST(CreateThread, RecycledIdStillGivesAWorkingHandle) {
  auto routine = [](void*) -> DWORD { return 3; };
  pthread_t first = 0, second = 0;
  HANDLE a = CreateThread(nullptr, 0, routine, nullptr, 0, &first);
  // The first handle stays open past this wait, so its Thread object still exists when the second
  // thread may get the same id.
  ASSERT_EQ(WaitForSingleObject(a, INFINITE), WAIT_OBJECT_0);
  HANDLE b = CreateThread(nullptr, 0, routine, nullptr, 0, &second);
  // A bounded wait turns a lost signal into a failure instead of a hang.
  EXPECT_EQ(WaitForSingleObject(b, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_EQ(GetExitCodeThread(b, &code), TRUE);
  EXPECT_EQ(code, 3u);
  EXPECT_EQ(CloseHandle(a), TRUE);
  EXPECT_EQ(CloseHandle(b), TRUE);
}

TEST(TerminateThread, StoresTheCodeAndSignalsOnlyARunningThread) {
  HANDLE ended = CreateThread(nullptr, 0, [](void*) -> DWORD { return 1; }, nullptr, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(ended, INFINITE), WAIT_OBJECT_0);
  // The ended thread's id may name a newer thread by now: nothing is sent.
  EXPECT_EQ(TerminateThread(ended, 9), TRUE);
  DWORD code = 0;
  EXPECT_EQ(GetExitCodeThread(ended, &code), TRUE);
  // The stored code is replaced even after the end: the routine returned 1, now 9 is read.
  EXPECT_EQ(code, 9u);
  EXPECT_EQ(CloseHandle(ended), TRUE);

  SetLastError(0);
  EXPECT_EQ(TerminateThread(nullptr, 1), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(TerminateThreadDeathTest, SendsSigtermToARunningThread) {
  // Runs the child as a fresh start of the test binary, which suits a test that creates threads
  // better than a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // SIGTERM's default action ends the whole process, not just the target thread. The gate is never
  // opened, so the thread can't end first, and the timed wait gives the signal time to arrive.
  EXPECT_EXIT(
      {
        Gate gate;
        HANDLE t = CreateThread(
            nullptr, 0,
            [](void* gate) -> DWORD {
              static_cast<Gate*>(gate)->Pass();
              return 0;
            },
            &gate, 0, nullptr);
        TerminateThread(t, 1);
        WaitForSingleObject(t, 10000);
      },
      testing::KilledBySignal(SIGTERM), "");
}

TEST(BeginThread, RunsAndDeletesItsObject) {
  std::atomic<int> ran{0};
  uintptr_t h = _beginthread([](void* arg) { ++*static_cast<std::atomic<int>*>(arg); }, 0, &ran);
  ASSERT_NE(h, static_cast<uintptr_t>(-1));
  // Both halves matter: the count shows that the routine ran, the empty registry that its object
  // is gone without any CloseHandle.
  EXPECT_TRUE(WaitUntil([&] { return ran == 1 && ThreadRegistry::Instance().Empty(); }));

  uintptr_t h2 = _beginthread([](void*) { _endthread(); }, 0, nullptr);
  ASSERT_NE(h2, static_cast<uintptr_t>(-1));
  EXPECT_TRUE(WaitUntil([] { return ThreadRegistry::Instance().Empty(); }));
}

TEST(ThreadTable, SequenceNumbersAreThreadValues) {
  struct Shared {
    std::atomic<int> values[4]{-9, -9, -9, -9};
    std::atomic<int> done{0};
  };
  // The routine must be captureless to convert to a plain function pointer, and its argument
  // already carries the slot index, so the shared data is reached through a static.
  static Shared* shared;
  Shared local;
  shared = &local;
  auto routine = [](void* arg) {
    shared->values[reinterpret_cast<uintptr_t>(arg)] = GetThreadValue();
    // Raised after the slot is written, so a reader that sees 4 also sees all four values.
    ++shared->done;
  };
  int first = StartRegisteredThread(routine, nullptr, 0, reinterpret_cast<void*>(0));
  ASSERT_GT(first, 0);
  // Numbers are consecutive only while nothing else starts numbered threads in between.
  EXPECT_EQ(StartRegisteredThread(routine, nullptr, 0, reinterpret_cast<void*>(1)), first + 1);
  EXPECT_EQ(StartRegisteredThread(routine, nullptr, 0, reinterpret_cast<void*>(2)), first + 2);
  pthread_t id = StartRegisteredThreadId(routine, reinterpret_cast<void*>(3), 512000);
  ASSERT_NE(id, static_cast<pthread_t>(-1));
  ASSERT_TRUE(WaitUntil([&] { return local.done == 4; }));
  // If first is 5, slots 0 to 2 hold 5, 6 and 7. The thread started by id gets no number and keeps
  // the value 0.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(local.values[i].load(), first + i);
  EXPECT_EQ(local.values[3].load(), 0);
  EXPECT_TRUE(WaitUntil([] { return GetThreadCount() == 1; }));  // only main is left
}

TEST(ThreadTable, NamesAndValues) {
  Gate gate;
  pthread_t id = StartRegisteredThreadId(PassGate, &gate, 0);
  ASSERT_NE(id, static_cast<pthread_t>(-1));
  // Filled beforehand, so the empty string below proves that the call wrote to the buffer.
  char name[16] = "x";
  EXPECT_EQ(GetThreadName(id, name, sizeof name), 0);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(SetThreadName(id, "WDN Checker 1 for FileSystem"), 0);
  EXPECT_EQ(GetThreadName(id, name, sizeof name), 0);
  // 15 characters plus the terminator fill the 16 bytes.
  EXPECT_STREQ(name, "WDN Checker 1 f");  // cut to the buffer
  EXPECT_EQ(SetThreadName(id, nullptr), 0);
  EXPECT_EQ(GetThreadName(id, name, sizeof name), 0);
  EXPECT_STREQ(name, "");
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return GetThreadName(id, name, sizeof name) == ERROR_BAD_COMMAND; }));
  EXPECT_EQ(SetThreadName(id, "gone"), static_cast<int>(ERROR_BAD_COMMAND));

  // The main thread has an entry; a plain thread has none.
  int32_t before = SetThreadValue(42);
  // Setting returns the previous value. This also puts the main thread's value back, which
  // DumpFormat expects to be 0.
  EXPECT_EQ(SetThreadValue(before), 42);
  EXPECT_NE(GetThreadEntry(), nullptr);
  std::thread([] {
    // Without a table entry nothing is stored, and both setting and getting answer -1.
    EXPECT_EQ(SetThreadValue(1), -1);
    EXPECT_EQ(GetThreadValue(), -1);
    EXPECT_EQ(GetThreadEntry(), nullptr);
  }).join();
}

TEST(ThreadTable, ExitRegisteredThreadLeavesTheTable) {
  std::atomic<int> reached{0};
  pthread_t id = StartRegisteredThreadId(
      [](void* arg) {
        auto* reached = static_cast<std::atomic<int>*>(arg);
        *reached = 1;
        // Does not return; if it did, reached would become 2 and the last check would fail.
        ExitRegisteredThread();
        *reached = 2;
      },
      &reached, 0);
  ASSERT_NE(id, static_cast<pthread_t>(-1));
  ASSERT_TRUE(WaitUntil([&] { return reached == 1 && GetThreadCount() == 1; }));
  char name[8];
  EXPECT_EQ(GetThreadName(id, name, sizeof name), static_cast<int>(ERROR_BAD_COMMAND));
  EXPECT_EQ(reached.load(), 1);
}

struct Suspender {
  // -9 means SuspendThread has not returned yet; it differs from the results 0 and -1.
  std::atomic<int> result{-9};
};

// Waits until the dump shows `id` asleep in SuspendThread.
bool ShowsSuspended(DebugCapture& capture, pthread_t id) {
  char needle[64];
  // The leading "<" matches the entry itself, not the line's prefix, which holds the id of the
  // dumping thread.
  snprintf(needle, sizeof needle, "<0x%lx[", static_cast<unsigned long>(id));
  return WaitUntil([&] {
    DumpThreadList();
    std::string text = capture.Text();
    // Each poll appends another dump to the capture, so the last match is the current state.
    size_t at = text.rfind(needle);
    // An entry ends in its value and two numbers, 0 0 for a thread that isn't suspended (see
    // DumpFormat) and 1 1 for one asleep.
    return at != std::string::npos && text.find(" 0x0 1 1>\n", at) != std::string::npos;
  });
}

TEST(ThreadTable, SuspendSelfUntilResumed) {
  DebugCapture capture;
  Suspender s;
  pthread_t id = StartRegisteredThreadId(
      [](void* arg) {
        auto* s = static_cast<Suspender*>(arg);
        s->result = SuspendThread(pthread_self());
      },
      &s, 0);
  ASSERT_NE(id, static_cast<pthread_t>(-1));
  // Resuming must wait for this: at count 0 ResumeThread changes nothing, and the thread would
  // then go to sleep with nobody to wake it.
  ASSERT_TRUE(ShowsSuspended(capture, id));
  EXPECT_EQ(s.result.load(), -9);
  // Returns the count before the call, 1 here; likewise the thread's own SuspendThread returns 0.
  EXPECT_EQ(ResumeThread(id), 1);
  ASSERT_TRUE(WaitUntil([&] { return s.result == 0; }));
  ASSERT_TRUE(WaitUntil([] { return GetThreadCount() == 1; }));
  EXPECT_EQ(ResumeThread(pthread_self()), 0);  // count 0: nothing changes
  EXPECT_EQ(SuspendThread(static_cast<pthread_t>(-1)), -1);
  EXPECT_EQ(ResumeThread(static_cast<pthread_t>(-1)), -1);
}

TEST(ThreadTableDeathTest, SuspendingAnotherThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The message is matched as a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        Gate gate;
        pthread_t id = StartRegisteredThreadId(PassGate, &gate, 0);
        SuspendThread(id);
      },
      "`SuspendThread\\(other thread\\)' is NOT supported => ABORTED !");
}

TEST(ThreadTable, DumpFormat) {
  DebugCapture capture;
  struct Shared {
    Gate gate;
    std::atomic<const void*> record{nullptr};
  } shared;
  pthread_t id = StartRegisteredThreadId(
      [](void* arg) {
        auto* shared = static_cast<Shared*>(arg);
        SetThreadValue(42);
        // Published after the value is set, so once the test sees the record the dump will show
        // 42.
        shared->record = GetThreadEntry()->startRecord;
        shared->gate.Pass();
      },
      &shared, 0);
  ASSERT_EQ(SetThreadName(id, "WDN Timer"), 0);
  ASSERT_TRUE(WaitUntil([&] { return shared.record.load() != nullptr; }));
  capture.Clear();
  DumpThreadList();

  // Builds an expected line: dumping thread, position, entry count, then the entry. The fixed (2)
  // holds only while the table has just the main thread and this one.
  auto line = [](int number, pthread_t thread, unsigned pid, const void* record, const char* name,
                 unsigned value) {
    char buffer[256];
    snprintf(buffer, sizeof buffer, "0x%lx: %3d(2) <0x%lx[0x%x]|%p() \"%s\" 0x%x 0 0>\n",
             static_cast<unsigned long>(pthread_self()), number, static_cast<unsigned long>(thread),
             pid, record, name, value);
    return std::string(buffer);
  };
  // Entries in id order; the main thread's has no start record.
  bool mainFirst = pthread_self() < id;
  std::string mainLine = line(mainFirst ? 1 : 2, pthread_self(), 0, nullptr, "", 0);
  std::string threadLine =
      line(mainFirst ? 2 : 1, id, static_cast<unsigned>(getpid()), shared.record, "WDN Timer", 42);
  EXPECT_EQ(capture.Text(), mainFirst ? mainLine + threadLine : threadLine + mainLine);
  // glibc prints a null %p as (nil).
  EXPECT_NE(mainLine.find("|(nil)() \"\" 0x0 0 0>"), std::string::npos);
  EXPECT_NE(threadLine.find(" 0x2a 0 0>"), std::string::npos);

  shared.gate.Open();
  EXPECT_TRUE(WaitUntil([] { return GetThreadCount() == 1; }));
}

// The last error lives in the table entry, else in the Thread object, else in errno.
TEST(LastError, FollowsTheThreadKind) {
  std::atomic<DWORD> tableSeen{0};
  StartRegisteredThreadId(
      [](void* arg) {
        WaitForSingleObject(nullptr, 0);
        // Clearing errno proves that the error read next was kept elsewhere.
        errno = 0;
        *static_cast<std::atomic<DWORD>*>(arg) = GetLastError();
      },
      &tableSeen, 0);
  ASSERT_TRUE(WaitUntil([&] { return tableSeen != 0 && GetThreadCount() == 1; }));
  EXPECT_EQ(tableSeen.load(), ERROR_INVALID_HANDLE);

  HANDLE t = CreateThread(
      nullptr, 0,
      [](void*) -> DWORD {
        SetEvent(nullptr);
        errno = 0;
        return GetLastError();
      },
      nullptr, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, ERROR_INVALID_HANDLE);
  // Readable after the thread's end only because the handle is still open.
  EXPECT_EQ(static_cast<Thread*>(t)->lastError, ERROR_INVALID_HANDLE);
  CloseHandle(t);

  // A plain std::thread has neither entry nor object, so errno itself holds the error.
  std::thread([] {
    SetLastError(ERROR_BUSY);
    EXPECT_EQ(errno, static_cast<int>(ERROR_BUSY));
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
  }).join();

  SetLastError(ERROR_FUNCTION_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_FUNCTION_FAILED);
  EXPECT_EQ(GetThreadEntry()->lastError, ERROR_FUNCTION_FAILED);
}

}  // namespace
