// System V semaphores found by key number: keys derived from "/etc/hosts",
// so these run in the private IPC namespace of the test sandbox.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/threads/semaphores.h"

namespace {

TEST(SysVKeys, FirstSetOfAFreshNamespaceIsUsable) {
  // The kernel numbers the first set of a new IPC namespace 0, which callers
  // read as failure; creation must still give a working identifier.
  int id = CreateSysVSemaphore(9, 1);
  ASSERT_GT(id, 0);
  EXPECT_EQ(OpenSysVSemaphore(9), id);
  EXPECT_EQ(GetSysVSemaphoreValue(id), 1);
  EXPECT_EQ(WaitSysVSemaphore(id, INFINITE), 0);
  EXPECT_EQ(CloseSysVSemaphore(id), TRUE);
  EXPECT_EQ(OpenSysVSemaphore(9), 0);
}

TEST(SysVKeys, KeyNumberZeroTakesTheNextCounterValue) {
  int first = CreateSysVSemaphore(0, 0);
  int second = CreateSysVSemaphore(0, 3);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(OpenSysVSemaphore(1), first);
  EXPECT_EQ(OpenSysVSemaphore(2), second);
  EXPECT_EQ(GetSysVSemaphoreValue(second), 3);
}

TEST(SysVKeys, OneKeyNumberIsOneSetAcrossProcesses) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int id = CreateSysVSemaphore(5, 2);
    ssize_t n = write(fds[1], &id, sizeof(id));
    _exit(n == sizeof(id) ? 0 : 1);
  }
  close(fds[1]);
  int childId = 0;
  ASSERT_EQ(read(fds[0], &childId, sizeof(childId)), static_cast<ssize_t>(sizeof(childId)));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_GT(childId, 0);
  EXPECT_EQ(OpenSysVSemaphore(5), childId);
  // Creating an existing set finds it and sets its value again.
  EXPECT_EQ(CreateSysVSemaphore(5, 7), childId);
  EXPECT_EQ(GetSysVSemaphoreValue(childId), 7);
}

TEST(SysVKeys, UnknownKeyOpensNothing) {
  EXPECT_EQ(OpenSysVSemaphore(77), 0);
}

}  // namespace
