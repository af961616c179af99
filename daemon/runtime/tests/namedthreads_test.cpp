/*
 * Runs real named threads and checks the count, the checker table and the engine tag. Routines
 * block on an event in a gate object on the test's stack, so the test can look at the shared state
 * while they are alive and then let them go. Each test that starts threads waits for ThreadsInUse
 * to return to its earlier value before the gates go away.
 */
#include "daemon/runtime/namedthreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/threads/synch.h"
#include "base/threads/threadtable.h"
#include "daemon/runtime/debugflags.h"
#include "testkit/process.h"

namespace {

using testkit::WaitUntil;

// The event is manual-reset, so the order of SetEvent and the thread's wait does not matter. The
// gate must outlive the thread that uses it.
struct Gate {
  HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> ran{false};
  std::atomic<bool> done{false};
  char name[kThreadNameSize] = {};
  ~Gate() { CloseHandle(go); }
};

void WaitAtGate(void* argument) {
  Gate* gate = static_cast<Gate*>(argument);
  gate->ran = true;
  WaitForSingleObject(gate->go, INFINITE);
  GetThreadName(pthread_self(), gate->name, sizeof(gate->name));
  // Set last, so that a true value means the name has been stored.
  gate->done = true;
}

TEST(NamedThreads, CountedFromStartToEnd) {
  int32_t before = ThreadsInUse.load();
  Gate gate;
  std::string longName(70, 'n');
  pthread_t id = StartNamedThread(WaitAtGate, &gate, longName.c_str());
  ASSERT_NE(id, kNoThread);
  // Counted at once, before the thread has even run.
  EXPECT_EQ(ThreadsInUse.load(), before + 1);
  ASSERT_TRUE(WaitUntil([&] { return gate.ran.load(); }));
  SetEvent(gate.go);
  // The count drops after the routine has returned, so from then on the thread no longer touches
  // the gate.
  ASSERT_TRUE(WaitUntil([&] { return ThreadsInUse.load() == before; }));
  EXPECT_TRUE(gate.done);
  EXPECT_EQ(std::string(gate.name), longName.substr(0, 63));
}

void Nothing(void*) {}

struct CheckerGate {
  HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  // -2 means the thread has not reported yet; -1 would be a real answer, that of a thread without
  // an entry.
  std::atomic<int> slot{-2};
};

void HoldChecker(void* raw) {
  auto* gate = static_cast<CheckerGate*>(raw);
  gate->slot = CurrentCheckerSlot();
  WaitForSingleObject(gate->go, INFINITE);
}

// Checker threads hold an entry of the table while they run and give it
// back when they end: the one that replaces an ended checker takes its
// entry (and so its decomposer slot) again. Other threads take none.
TEST(NamedThreads, CheckerTable) {
  int32_t inUse = ThreadsInUse.load();
  CheckerGate first, second, third;
  pthread_t a = StartNamedThread(HoldChecker, &first, "WDN Checker 0 for FileSystem");
  pthread_t b = StartNamedThread(HoldChecker, &second, "WDN Checker 1 for FileSystem");
  // One syllable short of the "WDN Checker" prefix, so this thread is counted in ThreadsInUse but
  // takes no entry.
  pthread_t other = StartNamedThread(Nothing, nullptr, "WDN Check");
  ASSERT_NE(a, kNoThread);
  ASSERT_NE(b, kNoThread);
  ASSERT_NE(other, kNoThread);
  ASSERT_TRUE(WaitUntil([&] { return first.slot >= 0 && second.slot >= 0; }));
  EXPECT_NE(first.slot.load(), second.slot.load());
  EXPECT_EQ(CheckerThreadCount.load(), 2u);
  EXPECT_TRUE(pthread_equal(CheckerThreads[first.slot].load(), a));
  EXPECT_EQ(CurrentCheckerSlot(), -1);

  SetEvent(first.go);
  // An ending checker clears its entry before it lowers the count, so a count of 1 means the entry
  // is already free for the third checker.
  ASSERT_TRUE(WaitUntil([&] { return CheckerThreadCount.load() == 1; }));
  pthread_t c = StartNamedThread(HoldChecker, &third, "WDN Checker 0 for FileSystem");
  ASSERT_NE(c, kNoThread);
  ASSERT_TRUE(WaitUntil([&] { return third.slot >= 0; }));
  EXPECT_EQ(third.slot.load(), first.slot.load());
  SetEvent(second.go);
  SetEvent(third.go);
  ASSERT_TRUE(WaitUntil([&] { return ThreadsInUse.load() == inUse; }));
  EXPECT_EQ(CheckerThreadCount.load(), 0u);
  for (HANDLE h : {first.go, second.go, third.go}) CloseHandle(h);
}

TEST(NamedThreads, EngineTag) {
  char buffer[kThreadNameSize];
  SetDebugFlags({});
  EXPECT_STREQ(VEDebugTag("VEL", "WDN Checker 3 for FileSystem", buffer), "VEL");
  SetDebugFlags({kDebugPrint, 0});
  // The tag starts at the first blank and includes it, hence the space after the colon.
  EXPECT_STREQ(VEDebugTag("VEL", "WDN Checker 3 for FileSystem", buffer), "VE: Checker 3 for FileSystem");
  EXPECT_STREQ(VEDebugTag("VEL", "Single", buffer), "VE:Single");
  SetDebugFlags({});
}

}  // namespace
