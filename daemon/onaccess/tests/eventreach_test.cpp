// The on-access answer to an event whose path does not show the regular
// file the device opened: looked at again a few times, then denied; the
// opened file being no regular file itself is answered unscanned.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "base/files/files.h"
#include "base/platform/uniquefd.h"
#include "base/text/strings.h"
#include "daemon/onaccess/onaccess.h"
#include "daemon/scan/scannode.h"
#include "daemon/threats/threatevent.h"

namespace {

constexpr uint32_t kScanned = 0x1234;

class EventReach : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/eventreach.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    std::ofstream(Path("f")) << "clean";
    std::ofstream(Path("g")) << "other";
    ASSERT_EQ(0, mkfifo(Path("p").c_str(), 0600));
    node_ = std::make_unique<ScanNode>();
  }
  void TearDown() override { ASSERT_EQ(0, system(("rm -rf '" + dir_ + "'").c_str())); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The event of an open of `opened`, as the device reports it, named `path`.
  FILE_ACTION Event(const std::string& path, const std::string& opened) const {
    FILE_ACTION action;
    SafeStrCopy(action.path, Path(path).c_str(), sizeof action.path);
    struct stat st {};
    EXPECT_EQ(0, stat(Path(opened).c_str(), &st));
    action.hasIdentity = true;
    action.fileDev = st.st_dev;
    action.fileIno = st.st_ino;
    return action;
  }
  // A scan as the engine's: it opens the node's file and reads it.
  static uint32_t ReadingScan(ScanNode* node) {
    const int fd = OpenNodeFile(node, kNodeOpenRead);
    if (fd < 0) return kVerdictUnhandled;
    char byte;
    const ssize_t n = read(fd, &byte, 1);
    close(fd);
    return n == 1 ? kScanned : kVerdictUnhandled;
  }

  std::string dir_;
  std::unique_ptr<ScanNode> node_;
};

TEST_F(EventReach, OnlyTheOpenedRegularFileIsScanned) {
  struct Case {
    const char* name;
    const char* path;
    const char* opened;
    uint32_t verdict;
    int scans;
  } cases[] = {
      {"the opened file", "f", "f", kScanned, 1},
      {"a FIFO swapped in", "p", "f", kVerdictDeny, 0},
      {"another file swapped in", "g", "f", kVerdictDeny, 0},
      {"the opened file is a FIFO", "p", "p", kVerdictUnhandled, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FILE_ACTION action = Event(c.path, c.opened);
    int scans = 0;
    const uint32_t verdict = RtsHandleEvent(action, node_.get(), [&](ScanNode* node) {
      ++scans;
      return ReadingScan(node);
    });
    EXPECT_EQ(c.verdict, verdict);
    EXPECT_EQ(c.scans, scans);
  }
  // Without the device's identity a FIFO at the path cannot be told from
  // one swapped in: it is not read, and the access is denied.
  FILE_ACTION plain;
  SafeStrCopy(plain.path, Path("p").c_str(), sizeof plain.path);
  EXPECT_EQ(kVerdictDeny, RtsHandleEvent(plain, node_.get(), ReadingScan));
}

// A swap during the scan (between the node and the engine's open, or below
// it in the container walk) is seen after the scan: the event is looked at
// again, and the first look that finds the file answers.
TEST_F(EventReach, ASwapDuringTheScanIsLookedAtAgain) {
  const std::string f = Path("f"), aside = Path("f.aside"), p = Path("p");
  auto swap = [&] {
    ASSERT_EQ(0, rename(f.c_str(), aside.c_str()));
    ASSERT_EQ(0, rename(p.c_str(), f.c_str()));
  };
  auto back = [&] {
    ASSERT_EQ(0, rename(f.c_str(), p.c_str()));
    ASSERT_EQ(0, rename(aside.c_str(), f.c_str()));
  };
  {
    FILE_ACTION action = Event("f", "f");
    int scans = 0;
    // Swapped for the first look only.
    const uint32_t verdict = RtsHandleEvent(action, node_.get(), [&](ScanNode* node) {
      if (++scans == 1) swap();
      const uint32_t result = ReadingScan(node);
      if (scans == 1) back();
      return result;
    });
    EXPECT_EQ(2, scans);
    EXPECT_EQ(kScanned, verdict);
  }
  {
    FILE_ACTION action = Event("f", "f");
    int scans = 0;
    // The walk below the scan meets another file every time.
    const uint32_t verdict = RtsHandleEvent(action, node_.get(), [&](ScanNode*) {
      ++scans;
      NoteScanReachFault(kNodeReachOther);
      return kScanned;
    });
    EXPECT_EQ(3, scans);
    EXPECT_EQ(kVerdictDeny, verdict);
  }
  {
    FILE_ACTION action = Event("f", "f");
    int scans = 0;
    // A detection stands, whatever the walk met afterwards.
    const uint32_t verdict = RtsHandleEvent(action, node_.get(), [&](ScanNode*) {
      ++scans;
      NoteScanReachFault(kNodeReachOther);
      return kVerdictDeny;
    });
    EXPECT_EQ(1, scans);
    EXPECT_EQ(kVerdictDeny, verdict);
    EXPECT_EQ(kNodeReachOk, TakeScanReachFault());
  }
}

// With the opened file's descriptor the scan reads that file: whatever the
// name shows by the time the node is built or the engine opens it (gone,
// renamed, a FIFO or another file put there), the verdict is the opened
// file's, in one look, and the node's existence check and status come from
// the descriptor. The descriptor stays the checker's to close.
TEST_F(EventReach, WithTheOpenedFilesDescriptorTheNameMakesNoDifference) {
  const std::string f = Path("f"), aside = Path("f.aside");
  struct Case {
    const char* name;
    std::function<void()> before;  // between the open and the node
    std::function<void()> during;  // between the node and the engine's open
  } cases[] = {
      {"the name as it was", [] {}, [] {}},
      {"unlinked", [&] { unlink(f.c_str()); }, [] {}},
      {"renamed", [&] { rename(f.c_str(), aside.c_str()); }, [] {}},
      {"a FIFO put in its place", [&] { rename(f.c_str(), aside.c_str()); rename(Path("p").c_str(), f.c_str()); },
       [] {}},
      {"another file put in its place during the scan", [] {},
       [&] { rename(f.c_str(), aside.c_str()); rename(Path("g").c_str(), f.c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(f, std::ios::trunc) << "clean";
    kor::UniqueFd opened(open(f.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(opened.valid());
    // The device's offset is not the scan's to move.
    ASSERT_EQ(lseek(opened.get(), 3, SEEK_SET), 3);
    FILE_ACTION action = Event("f", "f");
    action.descriptor = opened.get();
    c.before();
    int scans = 0;
    char first = 0;
    const uint32_t verdict = RtsHandleEvent(action, node_.get(), [&](ScanNode* node) {
      ++scans;
      EXPECT_EQ(0, node->io->access(node, F_OK));
      FileStat status{};
      EXPECT_EQ(0, node->io->stat(node, &status));
      c.during();
      const int fd = OpenNodeFile(node, kNodeOpenRead);
      if (fd < 0) return kVerdictUnhandled;
      const ssize_t n = read(fd, &first, 1);
      close(fd);
      return n == 1 ? kScanned : kVerdictUnhandled;
    });
    EXPECT_EQ(kScanned, verdict);
    EXPECT_EQ(1, scans);
    EXPECT_EQ('c', first);
    EXPECT_EQ(3, lseek(opened.get(), 0, SEEK_CUR));
    EXPECT_EQ(opened.get(), action.descriptor);
    // Put the directory back as SetUp left it.
    unlink(f.c_str());
    if (access(aside.c_str(), F_OK) == 0) rename(aside.c_str(), f.c_str());
    if (access(Path("p").c_str(), F_OK) != 0) {
      ASSERT_EQ(0, mkfifo(Path("p").c_str(), 0600));
    }
    if (access(Path("g").c_str(), F_OK) != 0) std::ofstream(Path("g")) << "other";
  }
  // The opened file is no regular file: answered unscanned, as by name.
  kor::UniqueFd fifo(open(Path("p").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(fifo.valid());
  FILE_ACTION action = Event("p", "p");
  action.descriptor = fifo.get();
  int scans = 0;
  EXPECT_EQ(kVerdictUnhandled, RtsHandleEvent(action, node_.get(), [&](ScanNode*) { return ++scans, kScanned; }));
  EXPECT_EQ(0, scans);
}

}  // namespace
