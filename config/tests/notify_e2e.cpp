// Change notification on System V semaphores, in a private IPC namespace:
// watchers in other processes are woken by changes, sets go with the last
// close, and sets left by a run that crashed are removed at the next load.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "config/configdb.h"
#include "testkit/process.h"

namespace {

constexpr const char* kDir = "/etc/korvalis/bex/";

bool SetExists(int id) { return semctl(id, 0, GETVAL) >= 0 || errno != EINVAL; }
int Waiters(int id, int number) { return semctl(id, number, GETNCNT); }

// A process that waits until the change counter moves past its value at the
// start; exits 0 when a change came, 2 when the set was removed.
pid_t StartWatcher(int id, int number) {
  int start = semctl(id, number, GETVAL);
  pid_t pid = fork();
  if (pid == 0) {
    struct sembuf ops[2] = {{static_cast<unsigned short>(number), static_cast<short>(-(start + 1)), 0},
                            {static_cast<unsigned short>(number), static_cast<short>(start + 1), 0}};
    int rc = semop(id, ops, 2);
    _exit(rc == 0 ? 0 : errno == EIDRM ? 2 : 3);
  }
  return pid;
}

int ExitOf(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(kDir);
    // The product's own directory is the default.
    ASSERT_EQ(DbDirectory(), kDir);
    ASSERT_EQ(DbOpenDatabase(), LONG(ERROR_REGISTRY_CORRUPT));
  }
  void TearDown() override { DbCloseDatabase(false); }
};

TEST_F(NotifyTest, SubtreeWatcherOfTheRootIsWokenByAChangeBelow) {
  int id = -1, number = -1;
  ASSERT_EQ(DbWatchKey(HKEY_LOCAL_MACHINE, true, &id, &number), 0);
  EXPECT_EQ(number, 0);
  EXPECT_EQ(semctl(id, 0, GETVAL), 1);
  int again = -1, againNumber = -1;
  ASSERT_EQ(DbWatchKey(HKEY_LOCAL_MACHINE, true, &again, &againNumber), 0);
  EXPECT_EQ(again, id);
  EXPECT_EQ(againNumber, number);

  pid_t watcher = StartWatcher(id, number);
  ASSERT_TRUE(testkit::WaitUntil([&] { return Waiters(id, number) == 1; }));
  DWORD key = 0;
  ASSERT_EQ(DbCreateKey(HKEY_LOCAL_MACHINE, "A\\B\\C", &key), 0);
  EXPECT_EQ(ExitOf(watcher), 0);
  EXPECT_EQ(semctl(id, 0, GETVAL), 4);  // from 1, one count per key made
}

TEST_F(NotifyTest, KeySemaphorePulsesForItsOwnKeyOnly) {
  DWORD k = 0, other = 0;
  ASSERT_EQ(DbCreateKey(HKEY_LOCAL_MACHINE, "Watched", &k), 0);
  ASSERT_EQ(DbCreateKey(HKEY_LOCAL_MACHINE, "Other", &other), 0);
  int id = -1, number = -1, subtree = -1, subtreeNumber = -1;
  ASSERT_EQ(DbWatchKey(k, false, &id, &number), 0);
  ASSERT_EQ(DbWatchKey(HKEY_LOCAL_MACHINE, true, &subtree, &subtreeNumber), 0);
  EXPECT_NE(id, subtree);
  EXPECT_EQ(DbWatchKey(0x12345, false, &id, &number), LONG(ERROR_INVALID_HANDLE));
  EXPECT_EQ(id, -1);
  ASSERT_EQ(DbWatchKey(k, false, &id, &number), 0);

  pid_t keyWatcher = StartWatcher(id, number);
  ASSERT_TRUE(testkit::WaitUntil([&] { return Waiters(id, number) == 1; }));
  // A change elsewhere counts on the root's subtree semaphore, not this
  // one; the count is done when the call returns.
  DWORD n = 1;
  ASSERT_EQ(DbSetValue(other, "v", 0, 4, reinterpret_cast<BYTE*>(&n), 4), 0);
  EXPECT_EQ(Waiters(id, number), 1);
  ASSERT_EQ(DbSetValue(k, "v", 0, 4, reinterpret_cast<BYTE*>(&n), 4), 0);
  EXPECT_EQ(ExitOf(keyWatcher), 0);
}

// A read through a handle of its own (open, query, close) is no change: a
// watcher that reads its key after each change is not woken by its reads.
// The close wakes the watchers waiting then, so that one whose own handle
// was closed ends its wait.
TEST_F(NotifyTest, AReadThroughItsOwnHandleCountsNoChange) {
  DWORD k = 0, read = 0;
  ASSERT_EQ(DbCreateKey(HKEY_LOCAL_MACHINE, "Watched\\General", &k), 0);
  DWORD n = 1;
  ASSERT_EQ(DbSetValue(k, "v", 0, 4, reinterpret_cast<BYTE*>(&n), 4), 0);
  int id = -1, number = -1, subtree = -1, subtreeNumber = -1;
  ASSERT_EQ(DbWatchKey(k, false, &id, &number), 0);
  ASSERT_EQ(DbWatchKey(HKEY_LOCAL_MACHINE, true, &subtree, &subtreeNumber), 0);
  const int before = semctl(id, number, GETVAL), subtreeBefore = semctl(subtree, subtreeNumber, GETVAL);
  pid_t watcher = StartWatcher(id, number);
  ASSERT_TRUE(testkit::WaitUntil([&] { return Waiters(id, number) == 1; }));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "Watched\\General", &read), 0);
    DWORD value = 0, size = sizeof value;
    ASSERT_EQ(DbQueryValue(read, "v", nullptr, reinterpret_cast<BYTE*>(&value), &size), 0);
    ASSERT_EQ(DbCloseKey(read), 0);
  }
  EXPECT_EQ(ExitOf(watcher), 0);
  EXPECT_EQ(semctl(id, number, GETVAL), before);
  EXPECT_EQ(semctl(subtree, subtreeNumber, GETVAL), subtreeBefore);
  ASSERT_EQ(DbSetValue(k, "v", 0, 4, reinterpret_cast<BYTE*>(&n), 4), 0);
  EXPECT_EQ(semctl(id, number, GETVAL), before + 1);
  EXPECT_EQ(semctl(subtree, subtreeNumber, GETVAL), subtreeBefore + 1);
}

TEST_F(NotifyTest, LastCloseRemovesTheKeysSets) {
  DWORD k = 0, again = 0;
  ASSERT_EQ(DbCreateKey(HKEY_LOCAL_MACHINE, "K", &k), 0);
  ASSERT_EQ(DbOpenKey(HKEY_LOCAL_MACHINE, "K", &again), 0);
  int id = -1, number = -1, subtree = -1, subtreeNumber = -1;
  ASSERT_EQ(DbWatchKey(k, false, &id, &number), 0);
  ASSERT_EQ(DbWatchKey(k, true, &subtree, &subtreeNumber), 0);
  EXPECT_TRUE(std::filesystem::exists(std::string(kDir) + "QVREGDB.SEM"));
  ASSERT_EQ(DbCloseKey(k), 0);
  EXPECT_TRUE(SetExists(id));
  ASSERT_EQ(DbCloseKey(k), 0);
  EXPECT_FALSE(SetExists(id));
  EXPECT_FALSE(SetExists(subtree));
  EXPECT_EQ(DbLookupKey(k)->keySemId, -1);
  EXPECT_FALSE(std::filesystem::exists(std::string(kDir) + "QVREGDB.SEM"));

  // A watcher whose set goes away is woken with an error.
  ASSERT_EQ(DbWatchKey(k, false, &id, &number), 0);
  pid_t watcher = StartWatcher(id, number);
  ASSERT_TRUE(testkit::WaitUntil([&] { return Waiters(id, number) == 1; }));
  DbCloseDatabase(false);
  EXPECT_EQ(ExitOf(watcher), 2);
  EXPECT_FALSE(SetExists(id));
}

// The counter wraps from the largest semaphore value to 0, which a watcher
// at that value sees as a change like any other.
TEST_F(NotifyTest, ChangeCounterWrapsToZero) {
  int id = -1, number = -1;
  ASSERT_EQ(DbWatchKey(HKEY_LOCAL_MACHINE, false, &id, &number), 0);
  ASSERT_EQ(semctl(id, number, SETVAL, 32767), 0);
  DWORD n = 1;
  ASSERT_EQ(DbSetValue(HKEY_LOCAL_MACHINE, "v", 0, 4, reinterpret_cast<BYTE*>(&n), 4), 0);
  EXPECT_EQ(semctl(id, number, GETVAL), 0);
  ASSERT_EQ(DbSetValue(HKEY_LOCAL_MACHINE, "v", 0, 4, reinterpret_cast<BYTE*>(&n), 4), 0);
  EXPECT_EQ(semctl(id, number, GETVAL), 1);
}

// A key made below a key that was deleted while open outlives it; the
// freed parent record holds zeros, and its "set 0" belongs to someone else.
TEST_F(NotifyTest, NotificationNeverPulsesThroughAFreedRecord) {
  int foreign = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  ASSERT_EQ(foreign, 0);  // the first set of a fresh IPC namespace
  ASSERT_EQ(semctl(foreign, 0, SETVAL, 1), 0);
  pid_t watcher = StartWatcher(foreign, 0);
  ASSERT_TRUE(testkit::WaitUntil([&] { return Waiters(foreign, 0) == 1; }));

  DWORD k = 0, below = 0;
  ASSERT_EQ(DbCreateKey(HKEY_LOCAL_MACHINE, "K", &k), 0);
  ASSERT_EQ(DbDeleteKey(HKEY_LOCAL_MACHINE, "K"), 0);
  ASSERT_EQ(DbCreateKey(k, "Below", &below), 0);
  ASSERT_EQ(DbCloseKey(k), 0);
  ASSERT_EQ(DbLookupKey(k), nullptr);
  DWORD n = 1;
  ASSERT_EQ(DbSetValue(below, "v", 0, 4, reinterpret_cast<BYTE*>(&n), 4), 0);
  EXPECT_EQ(Waiters(foreign, 0), 1);
  semctl(foreign, 0, IPC_RMID);
  EXPECT_EQ(ExitOf(watcher), 2);
}

// A run that ends without removing its sets (a crash) leaves them listed
// beside the database; the next load removes them, and only them.
TEST_F(NotifyTest, SetsOfACrashedRunAreRemovedAtTheNextLoad) {
  int ids[2] = {-1, -1};
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t run = fork();
  if (run == 0) {
    DWORD k = 0;
    int number = 0;
    bool ok = DbCreateKey(HKEY_LOCAL_MACHINE, "K", &k) == 0 && DbWatchKey(k, false, &ids[0], &number) == 0 &&
              DbWatchKey(HKEY_LOCAL_MACHINE, true, &ids[1], &number) == 0 && DbSaveDatabase() == 0;
    (void)!write(pipeFds[1], ids, sizeof ids);
    _exit(ok ? 0 : 1);  // no close: the sets stay behind
  }
  close(pipeFds[1]);
  ASSERT_EQ(read(pipeFds[0], ids, sizeof ids), ssize_t(sizeof ids));
  close(pipeFds[0]);
  ASSERT_EQ(ExitOf(run), 0);
  ASSERT_TRUE(SetExists(ids[0]));
  ASSERT_TRUE(SetExists(ids[1]));

  // Sets that are not ours stay: one never listed, one listed but made
  // with another mode.
  int foreign = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  int otherMode = semget(IPC_PRIVATE, 1, IPC_CREAT | 0644);
  ASSERT_GE(foreign, 0);
  ASSERT_GE(otherMode, 0);
  std::ofstream(std::string(kDir) + "QVREGDB.SEM", std::ios::app) << otherMode << "\nnot a number\n";

  DbCloseDatabase(false);
  ASSERT_EQ(DbLoadDatabase(), 0);
  EXPECT_FALSE(SetExists(ids[0]));
  EXPECT_FALSE(SetExists(ids[1]));
  EXPECT_TRUE(SetExists(foreign));
  EXPECT_TRUE(SetExists(otherMode));
  EXPECT_FALSE(std::filesystem::exists(std::string(kDir) + "QVREGDB.SEM"));
  EXPECT_EQ(DbLookupKey(HKEY_LOCAL_MACHINE)->subtreeSemId, -1);
  semctl(foreign, 0, IPC_RMID);
  semctl(otherMode, 0, IPC_RMID);
}

}  // namespace
