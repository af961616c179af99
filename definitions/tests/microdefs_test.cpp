/*
 * Checks small pieces of the definitions code on their own: naming the micro-definition channel
 * and the update type, finding the hub directory, passing progress to a sink and resolving a patch
 * library's path. The channel checks hand in the present moment as an argument, so their results
 * do not change with the day they run. Just the hub lookup needs a store on disk; the others work
 * on the values passed to them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>

#include "definitions/defutils.h"
#include "definitions/patchlib.h"
#include "definitions/tests/storefixture.h"

namespace {

// Noon on the 15th lies far from both ends of the month, so no time zone moves it into a
// neighbour. 2024 and 6 become tm_year 124 and tm_mon 5, and tm_isdst -1 lets mktime work out
// summer time itself.
time_t Local(int year, int month) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = 15;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return mktime(&t);
}

TEST(MicroDefChannel, MonthOldOrRefused) {
  struct Case {
    const char* set;
    int year, month;
    const char* channel;  // null: refused
  } cases[] = {
      {"20240131.003", 2024, 6, "MicroDefsB.Jan"},
      {"20240131.003", 2024, 11, "MicroDefsB.Jan"},  // ten months
      {"20240131.003", 2024, 12, "MicroDefsB.Old"},  // eleven
      {"20240131.003", 2024, 1, "MicroDefsB.Jan"},
      {"20240201.001", 2024, 1, "MicroDefsB.Old"},   // dated in the future
      {"20241331.001", 2025, 6, nullptr},            // month 13 within ten months
  };
  for (const Case& c : cases) {
    // A known text shows that a refused set leaves the caller's buffer alone.
    char channel[32] = "unchanged";
    bool ok = CDefUtils::DetermineMicroDefChannelAt(c.set, "MicroDefsB", channel, sizeof channel,
                                                    Local(c.year, c.month));
    if (c.channel == nullptr) {
      EXPECT_FALSE(ok) << c.set;
      EXPECT_STREQ(channel, "unchanged");
    } else {
      EXPECT_TRUE(ok) << c.set;
      EXPECT_STREQ(channel, c.channel) << c.set << " " << c.year << "-" << c.month;
    }
  }
  // Eight bytes hold seven characters and the terminator: the name is cut, and the call still
  // succeeds.
  char small[8];
  ASSERT_TRUE(CDefUtils::DetermineMicroDefChannelAt("20240131.003", "MicroDefsB", small, sizeof small, Local(2024, 2)));
  EXPECT_STREQ(small, "MicroDe");
}

// Members of the store's group can put anything at the hub's name: only a
// directory is the hub, and a FIFO there does not keep the caller waiting.
TEST(MicroDefHub, OnlyADirectoryIsTheHub) {
  deftest::Installation store;
  std::filesystem::create_directories(store.defs);
  const std::string hub = store.defs + "/binhub";
  ASSERT_EQ(mkfifo(hub.c_str(), 0660), 0);
  deftest::Write(store.defs + "/texthub", "not a directory");
  CDefUtils du(store.config.c_str());
  ASSERT_TRUE(du.InitWindowsApp("scanner"));
  // Run on another thread, a lookup that blocks becomes a timeout with a message.
  auto found = std::async(std::launch::async, [&du] {
    char dir[kDuPathSize];
    return du.GetHubDirectory(dir, sizeof dir, false);
  });
  if (found.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Opening the write end releases a reader blocked on the FIFO; otherwise get() below would
    // wait forever. With O_NONBLOCK this open fails when there is no reader.
    int writer = open(hub.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) close(writer);
    ADD_FAILURE() << "looking for the hub waits on a FIFO";
  }
  EXPECT_FALSE(found.get());
  char dir[kDuPathSize];
  EXPECT_FALSE(du.GetHubDirectory(dir, sizeof dir, true));
  std::filesystem::remove(hub);
  std::filesystem::create_directories(hub);
  EXPECT_TRUE(du.GetHubDirectory(dir, sizeof dir, false));
  EXPECT_EQ(std::string(dir), hub);
}

TEST(MicroDefChannel, UpdateTypeNames) {
  // Type 7 succeeds without writing, so a caller has to put a default text in the buffer first.
  char name[32] = "keep";
  EXPECT_TRUE(CDefUtils::GetUpdateTypeName(7, name, sizeof name));
  EXPECT_STREQ(name, "keep");
  EXPECT_TRUE(CDefUtils::GetUpdateTypeName(DU_TIDEFETCH, name, sizeof name));
  EXPECT_STREQ(name, "DU_TIDEFETCH");
  EXPECT_TRUE(CDefUtils::GetUpdateTypeName(DU_CHECK_HUBDEF, name, sizeof name));
  EXPECT_STREQ(name, "DU_CHECK_HUBDEF");
  EXPECT_FALSE(CDefUtils::GetUpdateTypeName(0, name, 0));
  EXPECT_FALSE(CDefUtils::GetUpdateTypeName(0, nullptr, 8));
}

class AbortAt : public CDefUtils::CProgress {
 public:
  void OnProgress(double percent, bool* abort) override { *abort = percent >= 50; }
};

TEST(PatchProgress, TheSinkStopsThePatch) {
  AbortAt sink;
  CDefUtilsProgress adapter(&sink);
  // 7 is neither result, so the checks prove that the adapter writes the flag, even with a null
  // sink.
  int abort = 7;
  adapter.Sink(49, &abort);
  EXPECT_EQ(abort, 0);
  adapter.Sink(50, &abort);
  EXPECT_EQ(abort, 1);
  CDefUtilsProgress none(nullptr);
  abort = 7;
  none.Sink(99, &abort);
  EXPECT_EQ(abort, 0);
}

TEST(PatchLibraryPath, BareNamesComeFromTheProductLibraryDirectory) {
  EXPECT_EQ(PatchLibraryPath("libmendkit.so"), std::string(KOR_PRODUCT_LIB_DIR_FOR_TESTS) + "/libmendkit.so");
  EXPECT_EQ(PatchLibraryPath("/abs/lib.so"), "/abs/lib.so");
  // A relative path with a slash gives an empty string, unlike a bare name.
  EXPECT_EQ(PatchLibraryPath("rel/lib.so"), "");
  EXPECT_EQ(PatchLibraryPath(".."), "");
  EXPECT_EQ(PatchLibraryPath(""), "");
}

}  // namespace
