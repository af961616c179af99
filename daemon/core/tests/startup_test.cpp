/*
 * Checks the start-up and shutdown helpers at their boundary values: the guard delay, slash
 * stripping, the bounded wait on a flag and the test of product directories. The cases call the
 * helpers directly and share no state. The directory case uses real entries in a scratch directory
 * and runs only as root.
 */
#include "daemon/core/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "testkit/scratchdir.h"

namespace {

using testkit::ScratchDir;

using kor::startup::ShutdownGuardDelay;

TEST(ShutdownGuard, NeverLessThanTenUnitsAfterStart) {
  struct Case {
    uint64_t elapsed;
    uint64_t delay;
  };
  const Case cases[] = {
      {0, 11000}, {999, 11000}, {3000, 8000}, {3999, 8000}, {9000, 2000}, {9999, 2000}, {10000, 0}, {12000, 0},
  };
  // Only whole elapsed units count, and below ten of them the delay is the rest of eleven: 3999 /
  // 1000 gives 3, so (11 - 3) * 1000 = 8000.
  for (const Case& c : cases) EXPECT_EQ(ShutdownGuardDelay(c.elapsed, 1000), c.delay) << c.elapsed;
  // Scaled units (KOR_TIME_SCALE=4): a unit of 250 ms.
  EXPECT_EQ(ShutdownGuardDelay(750, 250), 2000u);
  EXPECT_EQ(ShutdownGuardDelay(2500, 250), 0u);
}

TEST(StartupHelpers, StripTrailingSlash) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"/var/tmp/", "/var/tmp"}, {"/var/tmp//", "/var/tmp/"}, {"C:\\dir\\", "C:\\dir"},
                        {"/", ""},                  {"", ""},                    {"/opt", "/opt"}};
  for (const Case& c : cases) {
    char path[32];
    strcpy(path, c.in);
    // Edits the buffer in place and drops at most one slash or backslash, so a lone "/" becomes
    // empty.
    StripTrailingSlash(path);
    EXPECT_STREQ(path, c.out) << c.in;
  }
}

TEST(StartupHelpers, EventThreadWaitIsBounded) {
  std::atomic<bool> running{true};
  EXPECT_FALSE(kor::startup::WaitWhileSet(running, 3, 1));
  running = false;
  EXPECT_TRUE(kor::startup::WaitWhileSet(running, 3, 1));
  running = true;
  std::thread ender([&] { running = false; });
  EXPECT_TRUE(kor::startup::WaitWhileSet(running, 100000, 1));
  // The join must be reached, since destroying a joinable thread terminates the process; hence
  // EXPECT above, not ASSERT.
  ender.join();
}

TEST(StartupHelpers, ProductDirectories) {
  if (geteuid() != 0) GTEST_SKIP() << "the product's directories belong to root";
  ScratchDir dir;
  char reason[256];
  std::string fresh = dir / "fresh";
  EXPECT_TRUE(kor::startup::EnsureProductDirectory(fresh.c_str(), reason, sizeof(reason)));
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(kor::startup::EnsureProductDirectory(fresh.c_str(), reason, sizeof(reason)));

  std::string open = dir / "open";
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  // mkdir's mode is filtered by the umask, so chmod sets the write bits for certain.
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  EXPECT_FALSE(kor::startup::EnsureProductDirectory(open.c_str(), reason, sizeof(reason)));
  EXPECT_NE(strstr(reason, "writable"), nullptr) << reason;

  std::string link = dir / "link";
  // The link's target was accepted above, so the refusal comes from the link itself.
  ASSERT_EQ(symlink(fresh.c_str(), link.c_str()), 0);
  EXPECT_FALSE(kor::startup::EnsureProductDirectory(link.c_str(), reason, sizeof(reason)));

  std::string owned = dir / "owned";
  ASSERT_EQ(mkdir(owned.c_str(), 0755), 0);
  ASSERT_EQ(chown(owned.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(kor::startup::EnsureProductDirectory(owned.c_str(), reason, sizeof(reason)));
}

}  // namespace
