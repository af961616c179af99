// dectool's clean exit: a signal that comes while the clean-up is held
// back (a member's file made and noted) is acted on when the hold ends,
// and then removes the member and the private directory as at any time.
#include "decomposer/tools/signalcleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testkit/scratchdir.h"

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(SignalCleanupTest, ASignalDuringTheHoldEndsTheProcessWhenTheHoldEnds) {
  testkit::ScratchDir dir;
  const std::string spill = dir / "spill", out = dir / "out", alive = dir / "alive";
  ASSERT_EQ(mkdir(spill.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  ASSERT_EQ(close(open((spill + "/00000000").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CleanupOnSignals();
    CleanupAddDirectory(spill.c_str());
    const int outFd = open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    {
      CleanupSignalsHeld held;
      close(openat(outFd, "member", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
      raise(SIGTERM);
      CleanupSetPartial(outFd, "member");
      // Still here: the signal waits for the hold to end.
      close(open(alive.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(Exists(alive));
  EXPECT_FALSE(Exists(out + "/member"));
  EXPECT_FALSE(Exists(spill));
}

}  // namespace
