// The update lock "tflock.dat": exclusion, and breaking a lock only when it
// is old and its holder is gone.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "definitions/defutils.h"
#include "definitions/tests/storefixture.h"

namespace {

using deftest::Installation;

TEST(UpdateLock, SecondObjectWaitsForTheFirst) {
  Installation inst;
  CDefUtils first(inst.config.c_str()), second(inst.config.c_str());
  ASSERT_TRUE(first.LockTidefetch());
  EXPECT_TRUE(first.UpdateLocked());
  EXPECT_FALSE(second.LockTidefetch());
  // Unlocking without holding the lock leaves the holder's file alone.
  second.UnLockTidefetch();
  EXPECT_TRUE(deftest::Exists(inst.defs + "/tflock.dat"));
  first.UnLockTidefetch();
  EXPECT_FALSE(deftest::Exists(inst.defs + "/tflock.dat"));
  EXPECT_TRUE(second.LockTidefetch());
}

TEST(UpdateLock, DestructorReleasesTheLock) {
  Installation inst;
  {
    CDefUtils du(inst.config.c_str());
    ASSERT_TRUE(du.LockTidefetch());
  }
  EXPECT_FALSE(deftest::Exists(inst.defs + "/tflock.dat"));
}

// A lock file without a holder record (as an older writer leaves it) is
// judged by its age alone.
TEST(UpdateLock, AnonymousLockBrokenOnlyAfter1800Seconds) {
  Installation inst;
  CDefUtils du(inst.config.c_str());
  std::string lock = inst.defs + "/tflock.dat";
  deftest::Write(lock, "");
  deftest::Age(lock, 1799);
  EXPECT_FALSE(du.LockTidefetch());
  deftest::Age(lock, 1801);
  EXPECT_TRUE(du.LockTidefetch());
  du.UnLockTidefetch();
  // A leftover breaker file blocks taking over a stale lock until it goes.
  deftest::Write(lock, "");
  deftest::Age(lock, 1801);
  deftest::Write(lock + ".l2", "");
  EXPECT_FALSE(du.LockTidefetch());
  unlink((lock + ".l2").c_str());
  EXPECT_TRUE(du.LockTidefetch());
  EXPECT_FALSE(deftest::Exists(lock + ".l2"));
}

// A holder that still runs keeps its lock however long it holds it.
TEST(UpdateLock, OldLockOfALiveHolderIsKept) {
  Installation inst;
  CDefUtils holder(inst.config.c_str()), other(inst.config.c_str());
  ASSERT_TRUE(holder.LockTidefetch());
  deftest::Age(inst.defs + "/tflock.dat", 4 * 3600);
  EXPECT_FALSE(other.LockTidefetch());
  EXPECT_TRUE(holder.UpdateLocked());
}

// A holder that ended without unlocking loses an old lock; a young one stays.
TEST(UpdateLock, OldLockOfAnEndedHolderIsBroken) {
  Installation inst;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CDefUtils du(inst.config.c_str());
    _exit(du.LockTidefetch() ? 0 : 1);  // no destructor runs: the lock is left behind
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string lock = inst.defs + "/tflock.dat";
  ASSERT_TRUE(deftest::Exists(lock));
  CDefUtils du(inst.config.c_str());
  deftest::Age(lock, 60);
  EXPECT_FALSE(du.LockTidefetch());
  deftest::Age(lock, 1801);
  EXPECT_TRUE(du.LockTidefetch());
}

TEST(FileLock, InvalidArguments) {
  Installation inst;
  CDefUtils du(inst.config.c_str());
  int handle = 5;
  EXPECT_FALSE(du.TakeFileLock("", "x", &handle));
  EXPECT_EQ(handle, 0);
  EXPECT_FALSE(du.TakeFileLock(nullptr, "x", &handle));
  ASSERT_TRUE(du.TakeFileLock(inst.defs.c_str(), "inlock.dat", &handle));
  EXPECT_EQ(handle, -1);
  du.RemoveFileLock(inst.defs.c_str(), "inlock.dat", 0);  // not ours: stays
  EXPECT_TRUE(deftest::Exists(inst.defs + "/inlock.dat"));
  du.RemoveFileLock(inst.defs.c_str(), "inlock.dat", -1);
  EXPECT_FALSE(deftest::Exists(inst.defs + "/inlock.dat"));
}

}  // namespace
