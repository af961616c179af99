/*
 * Checks a POSIX semaphore behind a pointer, the holder that owns one, and System V semaphore sets
 * behind a positive id. The waits share one result scheme: 0 for a unit taken, 258 for a time-out
 * and, for a System V set that has been removed, -1. Tests that block use a second thread or a
 * forked child, and each is joined or reaped before its semaphore's final state is read.
 */
#include "base/threads/semaphores.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using kor::semaphore_detail::CreateSysVSemaphoreForKey;

namespace {

using Clock = std::chrono::steady_clock;

TEST(PosixSemaphore, TimedWaitOnAnEmptySemaphoreTimesOut) {
  PosixSemaphore* s = CreatePosixSemaphore(0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(WaitPosixSemaphore(s, 0), 258);
  auto start = Clock::now();
  EXPECT_EQ(WaitPosixSemaphore(s, 60), 258);
  // The bound sits 5 ms below the requested 60 to allow for rounding; there is no upper bound,
  // since a loaded machine may wake the thread late.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(55));
  EXPECT_EQ(DestroyPosixSemaphore(s), TRUE);
}

TEST(PosixSemaphore, UsedAsALock) {
  PosixSemaphore* s = CreatePosixSemaphore(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(WaitPosixSemaphore(s, INFINITE), 0);
  EXPECT_EQ(GetPosixSemaphoreValue(s), 0);
  EXPECT_EQ(WaitPosixSemaphore(s, 0), 258);
  EXPECT_EQ(PostPosixSemaphore(s), TRUE);
  EXPECT_EQ(GetPosixSemaphoreValue(s), 1);
  EXPECT_EQ(WaitPosixSemaphore(s, 1000), 0);
  EXPECT_EQ(DestroyPosixSemaphore(s), TRUE);
}

// The empty body matters: without a handler, SIGUSR1 would by default end the whole test process
// instead of interrupting the wait.
void NoteSignal(int) {}

TEST(PosixSemaphore, SignalsDoNotEndAWait) {
  struct sigaction action = {};
  action.sa_handler = &NoteSignal;  // no SA_RESTART: the wait sees EINTR
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  PosixSemaphore* s = CreatePosixSemaphore(0);
  ASSERT_NE(s, nullptr);
  // 1 is neither success (0) nor time-out (258), so a cell that still holds it belongs to a wait
  // that has not returned.
  std::atomic<int> infiniteResult{1}, timedResult{1};
  std::thread infinite([&] { infiniteResult = WaitPosixSemaphore(s, INFINITE); });
  std::thread timed([&] { timedResult = WaitPosixSemaphore(s, 60000); });
  // Keep interrupting both waiters for a while, then give them their units.
  for (int i = 0; i < 40; ++i) {
    pthread_kill(infinite.native_handle(), SIGUSR1);
    pthread_kill(timed.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(infiniteResult.load(), 1);
  EXPECT_EQ(timedResult.load(), 1);
  // One unit for each waiter; it does not matter which thread takes which. Both must be joined
  // before the semaphore is destroyed under them.
  PostPosixSemaphore(s);
  PostPosixSemaphore(s);
  infinite.join();
  timed.join();
  EXPECT_EQ(infiniteResult.load(), 0);
  EXPECT_EQ(timedResult.load(), 0);
  DestroyPosixSemaphore(s);
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST(SemaphoreHolder, HolderOperations) {
  SemaphoreHolder empty;
  EXPECT_EQ(PostHeldSemaphore(&empty), nullptr);
  // An empty holder has nothing to wait on, so even INFINITE must return at once or the test would
  // hang here.
  WaitHeldSemaphore(&empty, INFINITE);
  WaitAndReleaseHeldSemaphore(&empty, true);
  EXPECT_EQ(WaitHeldSemaphoreOrRelease(&empty), nullptr);
  ReleaseHeldSemaphore(&empty);

  SemaphoreHolder holder{CreatePosixSemaphore(0)};
  ASSERT_NE(holder.semaphore, nullptr);
  EXPECT_EQ(PostHeldSemaphore(&holder), holder.semaphore);
  EXPECT_EQ(GetPosixSemaphoreValue(holder.semaphore), 1);
  WaitAndReleaseHeldSemaphore(&holder, true);  // a unit was there: kept
  ASSERT_NE(holder.semaphore, nullptr);
  EXPECT_EQ(GetPosixSemaphoreValue(holder.semaphore), 0);

  // The value goes from 0 to 1, and the next wait takes that unit, so the holder keeps its
  // semaphore and its pointer comes back.
  PostHeldSemaphore(&holder);
  EXPECT_EQ(WaitHeldSemaphoreOrRelease(&holder), holder.semaphore);
  ASSERT_NE(holder.semaphore, nullptr);

  PostHeldSemaphore(&holder);
  WaitHeldSemaphore(&holder, 0);
  EXPECT_EQ(GetPosixSemaphoreValue(holder.semaphore), 0);

  PostHeldSemaphore(&holder);
  WaitAndReleaseHeldSemaphore(&holder, false);  // taken, then released
  EXPECT_EQ(holder.semaphore, nullptr);

  holder.semaphore = CreatePosixSemaphore(0);
  ReleaseHeldSemaphore(&holder);
  EXPECT_EQ(holder.semaphore, nullptr);
}

// System V sets on private keys, so parallel test processes never meet.
class SysVSemaphore : public ::testing::Test {
 protected:
  // Also runs after a failed ASSERT. A System V set outlives the process that made it, so one left
  // behind would stay in the kernel.
  void TearDown() override {
    if (id_ > 0) CloseSysVSemaphore(id_);
  }
  int id_ = 0;
};

TEST_F(SysVSemaphore, CountsAndRemoves) {
  id_ = CreateSysVSemaphoreForKey(IPC_PRIVATE, 2);
  ASSERT_GT(id_, 0);
  EXPECT_EQ(GetSysVSemaphoreValue(id_), 2);
  EXPECT_EQ(WaitSysVSemaphore(id_, INFINITE), 0);
  EXPECT_EQ(WaitSysVSemaphore(id_, 1000), 0);
  EXPECT_EQ(GetSysVSemaphoreValue(id_), 0);
  EXPECT_EQ(ReleaseSysVSemaphore(id_), TRUE);
  EXPECT_EQ(GetSysVSemaphoreValue(id_), 1);
  EXPECT_EQ(CloseSysVSemaphore(id_), TRUE);
  EXPECT_EQ(GetSysVSemaphoreValue(id_), -1);
  EXPECT_EQ(WaitSysVSemaphore(id_, INFINITE), -1);
  EXPECT_EQ(WaitSysVSemaphore(id_, 10), -1);
  EXPECT_EQ(ReleaseSysVSemaphore(id_), FALSE);
  EXPECT_EQ(CloseSysVSemaphore(id_), FALSE);
  // The set is already removed; zero keeps TearDown from closing it again.
  id_ = 0;
}

TEST_F(SysVSemaphore, TimedWaitReturnsInsteadOfEndingTheProcess) {
  id_ = CreateSysVSemaphoreForKey(IPC_PRIVATE, 0);
  ASSERT_GT(id_, 0);
  EXPECT_EQ(WaitSysVSemaphore(id_, 0), 258);
  auto start = Clock::now();
  EXPECT_EQ(WaitSysVSemaphore(id_, 60), 258);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(55));

  std::atomic<int> result{1};
  std::thread waiter([&] { result = WaitSysVSemaphore(id_, 60000); });
  // Works whether or not the waiter is asleep yet, because the unit stays counted until somebody
  // takes it.
  ReleaseSysVSemaphore(id_);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
}

TEST_F(SysVSemaphore, UnitsOfAnEndedProcessComeBack) {
  id_ = CreateSysVSemaphoreForKey(IPC_PRIVATE, 1);
  ASSERT_GT(id_, 0);
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int taken = WaitSysVSemaphore(id_, INFINITE);
    char report = taken == 0 ? 'y' : 'n';
    ssize_t n = write(ready[1], &report, 1);
    (void)n;
    pause();  // ended by the parent while holding the unit
    _exit(0);
  }
  // With the parent's write end closed, a child that ends without reporting makes the read return
  // 0 instead of blocking forever.
  close(ready[1]);
  char report = 0;
  ASSERT_EQ(read(ready[0], &report, 1), 1);
  close(ready[0]);
  EXPECT_EQ(report, 'y');
  EXPECT_EQ(GetSysVSemaphoreValue(id_), 0);
  // SIGKILL gives the child no chance to run code of its own, so the value can go from 0 back to 1
  // only through the kernel's undo at process exit.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(GetSysVSemaphoreValue(id_), 1);
}

}  // namespace
