/*
 * Runs real threads to check the count of threads in use, the stored names and the checker table,
 * then checks the engine's debug tag. The counters belong to the whole process, so the tests
 * compare them with values read at their start.
 */
#include "daemon/core/namedthreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/threads/synch.h"
#include "base/threads/threadtable.h"
#include "daemon/core/debugflags.h"
#include "testkit/process.h"

namespace {

using testkit::WaitUntil;

// Holds a thread between its start and its end. The event is manual-reset and starts unset, so the
// thread stays blocked until the test sets it.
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
  // This wait also keeps the gate alive until the thread has finished with it.
  ASSERT_TRUE(WaitUntil([&] { return ThreadsInUse.load() == before; }));
  EXPECT_TRUE(gate.done);
  EXPECT_EQ(std::string(gate.name), longName.substr(0, 63));
}

void Nothing(void*) {}

TEST(NamedThreads, CheckerTable) {
  uint32_t before = CheckerThreadCount.load();
  int32_t inUse = ThreadsInUse.load();
  pthread_t checker = StartNamedThread(Nothing, nullptr, "WDN Checker 0 for FileSystem");
  pthread_t other = StartNamedThread(Nothing, nullptr, "WDN Check");
  ASSERT_NE(checker, kNoThread);
  ASSERT_NE(other, kNoThread);
  ASSERT_TRUE(WaitUntil([&] { return ThreadsInUse.load() == inUse; }));
  // Only the first name is entered in the table; "WDN Check" is not enough. The entry is still
  // there after its thread has ended.
  ASSERT_EQ(CheckerThreadCount.load(), before + 1);
  EXPECT_TRUE(pthread_equal(CheckerThreads[before].load(), checker));
}

TEST(NamedThreads, EngineTag) {
  char buffer[kThreadNameSize];
  SetDebugFlags({});
  EXPECT_STREQ(VEDebugTag("VEL", "WDN Checker 3 for FileSystem", buffer), "VEL");
  SetDebugFlags({kDebugPrint, 0});
  // The tag keeps the name from its first space on; a name without a space is kept whole.
  EXPECT_STREQ(VEDebugTag("VEL", "WDN Checker 3 for FileSystem", buffer), "VE: Checker 3 for FileSystem");
  EXPECT_STREQ(VEDebugTag("VEL", "Single", buffer), "VE:Single");
  SetDebugFlags({});
}

}  // namespace
