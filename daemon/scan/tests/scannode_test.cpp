#include "daemon/scan/scannode.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "base/platform/uniquefd.h"
#include "base/text/strings.h"
#include "daemon/scan/tests/scanlist_debugtext.h"

namespace {

class ScanNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/scannode.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
    node_ = std::make_unique<ScanNode>();
    memset(node_.get(), 0, sizeof(ScanNode));
  }
  void TearDown() override {
    ReleaseNode(node_.get());
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(command.c_str()));
  }
  std::string Path(const std::string& name) { return dir_ + "/" + name; }
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  // Builds the node of a scanned file, then puts a link to a victim in its
  // place, as a user racing the daemon would.
  void ScanThenPlantLink(const std::string& name, const std::string& victim) {
    Write(Path(name), "infected");
    Write(victim, "precious");
    ASSERT_EQ(0u, OpenNode(0, Path(name).c_str(), node_.get()));
    ASSERT_EQ(1u, node_->identityValid);
    // Moved aside, not removed, so that the link cannot reuse its inode number.
    ASSERT_EQ(0, rename(Path(name).c_str(), Path(name + ".aside").c_str()));
    ASSERT_EQ(0, symlink(victim.c_str(), Path(name).c_str()));
  }

  std::string dir_;
  std::unique_ptr<ScanNode> node_;
};

TEST_F(ScanNodeTest, NamesOfTheNode) {
  struct Case {
    const char* relative;
    const char* extension;
    const char* base;
  } cases[] = {
      {"release.d/report", "", "report"},
      {"x.tar.gz", "gz", "x.tar.gz"},
      {"long.abcdefghijklmnopqrst", "abcdefghijklmno", "long.abcdefghijklmnopqrst"},
      {"back\\slash.txt", "txt", "slash.txt"},
  };
  ASSERT_EQ(0, mkdir(Path("release.d").c_str(), 0700));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    Write(Path(c.relative), "x");
    ScanNode node = {};
    ASSERT_EQ(0u, OpenNode(5, Path(c.relative).c_str(), &node));
    EXPECT_STREQ(c.extension, node.extension);
    EXPECT_STREQ(c.base, node.baseName);
    EXPECT_STREQ(Path(c.relative).c_str(), node.displayName);
    EXPECT_EQ(5u, node.volume);
    EXPECT_EQ(kNodeFile, node.flags);
    EXPECT_EQ(1u, node.identityValid);
    ReleaseNode(&node);
    EXPECT_EQ(nullptr, node.record);
    EXPECT_EQ(kNodeNoPath, GetNodePath(&node, nullptr, 0));
  }
}

TEST_F(ScanNodeTest, SpecialVolumesAndMissingFiles) {
  struct Case {
    DWORD volume;
    const char* display;
    const char* path;
    uint32_t flags;
  } cases[] = {
      {0x800, "Scanning Memory", "Scanning Memory", kNodeMemory},
      {0x401, "Boot Sector for drive B:", "B:", kNodeBootRecord},
      {0x41B, "Master Boot Record for Physical drive number 1", "D:", kNodeBootRecord},
  };
  for (const Case& c : cases) {
    ScanNode node = {};
    ASSERT_EQ(0u, OpenNode(c.volume, nullptr, &node));
    EXPECT_STREQ(c.display, node.displayName);
    EXPECT_STREQ(c.path, node.path);
    EXPECT_EQ(c.flags, node.flags);
    EXPECT_EQ(c.volume, node.volume);
    ReleaseNode(&node);
  }
  ScanNode node = {};
  EXPECT_EQ(kNodeFileMissing, OpenNode(0, Path("absent").c_str(), &node));
  EXPECT_EQ(nullptr, node.record);
}

TEST_F(ScanNodeTest, OperationTables) {
  Write(Path("f.exe"), "abc");
  ASSERT_EQ(0u, OpenNode(0, Path("f.exe").c_str(), node_.get()));
  ScanNode* node = node_.get();
  EXPECT_EQ(kNodeNotSupported, node->io->unsupported8(node));
  EXPECT_EQ(kNodeNotSupported, node->io->unsupported9(node));
  EXPECT_EQ(0, node->io->access(node, F_OK));
  FileStat st;
  EXPECT_EQ(0, node->io->stat(node, &st));
  EXPECT_EQ(3u, st.size);
  char path[4096];
  EXPECT_EQ(0u, node->io->getPath(node, path, sizeof path));
  EXPECT_EQ(Path("f.exe"), path);
  EXPECT_EQ(0u, node->ops->markReported(node));
  EXPECT_TRUE(node->flags & kNodeReported);

  int fd = node->io->open(node, kNodeOpenRead);
  ASSERT_GE(fd, 0);
  char buffer[8] = {};
  EXPECT_EQ(3, node->io->read(fd, buffer, sizeof buffer));
  EXPECT_STREQ("abc", buffer);
  EXPECT_EQ(0, node->io->close(fd));

  fd = node->io->open(node, kNodeOpenWrite | kNodeOpenTruncate);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(2, node->io->write(fd, "zz", 2));
  close(fd);
  EXPECT_EQ("zz", Read(Path("f.exe")));
  EXPECT_EQ(1u, node->identityValid);
}

// One open during the scan that meets another file marks the node for
// good: no action touches the path afterwards, whatever it holds then.
TEST_F(ScanNodeTest, AScanOpenMeetingAnotherFileStopsEveryAction) {
  Write(Path("r"), "first");
  ASSERT_EQ(0u, OpenNode(0, Path("r").c_str(), node_.get()));
  ASSERT_EQ(0, rename(Path("r").c_str(), Path("r.aside").c_str()));
  Write(Path("r"), "second");
  // The other file is not read either.
  EXPECT_EQ(-1, OpenNodeFile(node_.get(), kNodeOpenRead));
  EXPECT_EQ(ESTALE, errno);
  EXPECT_EQ(kNodeReachOther, node_->reachFault);
  EXPECT_EQ(1u, node_->identityChanged);
  // Even with the scanned file back in its place.
  ASSERT_EQ(0, rename(Path("r.aside").c_str(), Path("r").c_str()));
  EXPECT_EQ(kNodeFileChanged, TruncateNodeFile(node_.get()));
  char extension[kNodeExtensionSize] = "VIR";
  EXPECT_EQ(kNodeFileChanged, RenameNodeExtension(node_.get(), extension));
  EXPECT_EQ(-1, OpenNodeFile(node_.get(), kNodeOpenWrite));
  EXPECT_EQ("first", Read(Path("r")));
  EXPECT_EQ(0u, NodeFileIdentity(*node_).valid);
}

// A node that recorded no file (it was not there when the node was built)
// acts on nothing.
TEST_F(ScanNodeTest, WithoutARecordedIdentityNothingIsDeleted) {
  Write(Path("n"), "infected");
  ASSERT_EQ(0u, OpenNode(0, Path("n").c_str(), node_.get()));
  node_->identityValid = 0;
  EXPECT_EQ(kNodeFileChanged, TruncateNodeFile(node_.get()));
  EXPECT_EQ(-1, TruncateAndDeleteFile(node_->path, 0, 0, 0, 0));
  EXPECT_EQ("infected", Read(Path("n")));
}

// An action that replaces content also needs the size and times the scan
// saw; a delete or a rename needs the file only.
TEST_F(ScanNodeTest, ContentActionsNeedTheFileUnchanged) {
  Write(Path("c.zip"), "container");
  ASSERT_EQ(0u, OpenNode(0, Path("c.zip").c_str(), node_.get()));
  {
    NodeEntry entry;
    EXPECT_EQ(0u, ReachNodeFile(node_.get(), O_RDWR, true, &entry));
  }
  std::ofstream(Path("c.zip"), std::ios::app) << " and more";
  NodeEntry content, file;
  EXPECT_EQ(kNodeFileChanged, ReachNodeFile(node_.get(), O_RDWR, true, &content));
  EXPECT_EQ(0u, ReachNodeFile(node_.get(), O_RDONLY, false, &file));
  EXPECT_EQ(-1, OpenNodeFile(node_.get(), kNodeOpenWrite | kNodeOpenTruncate));
  EXPECT_EQ("container and more", Read(Path("c.zip")));
}

// Both ways of walking to a directory refuse every link on the way; a root
// resolved beforehand stands for the named directory, link and all.
TEST_F(ScanNodeTest, TheDirectoryWalkFollowsNoLink) {
  ASSERT_EQ(0, mkdir(Path("real").c_str(), 0700));
  ASSERT_EQ(0, mkdir(Path("real/sub").c_str(), 0700));
  ASSERT_EQ(0, symlink(Path("real").c_str(), Path("alias").c_str()));
  ASSERT_EQ(0, symlink(Path("real/sub").c_str(), Path("real/hop").c_str()));
  char resolved[PATH_MAX];
  ASSERT_NE(nullptr, realpath(Path("alias").c_str(), resolved));
  const std::string alias = Path("alias");
  struct Case {
    std::string path;
    std::string root;
    size_t prefix;
    bool reached;
  } cases[] = {
      {Path("real/sub/f"), "", 0, true},
      {Path("alias/sub/f"), "", 0, false},
      {Path("real/hop/f"), "", 0, false},
      {Path("alias/sub/f"), resolved, alias.size(), true},
      {Path("alias/hop/f"), resolved, alias.size(), false},
      {Path("real/../real/sub/f"), "", 0, false},
      {Path("real/sub/.."), "", 0, false},
  };
  for (bool stepwise : {false, true}) {
    SetStepwiseDirectoryWalkForTests(stepwise);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (stepwise ? " (stepwise)" : ""));
      std::string leaf;
      kor::UniqueFd fd(OpenDirectoryNoFollow(c.path.c_str(), c.root.empty() ? nullptr : c.root.c_str(), c.prefix, &leaf));
      EXPECT_EQ(c.reached, fd.valid());
      if (!fd.valid()) continue;
      struct stat there {}, expected {};
      ASSERT_EQ(0, fstat(fd.get(), &there));
      ASSERT_EQ(0, stat(Path("real/sub").c_str(), &expected));
      EXPECT_EQ(expected.st_ino, there.st_ino);
      EXPECT_EQ("f", leaf);
    }
  }
  SetStepwiseDirectoryWalkForTests(false);

  // A node below a named root that is a link is acted on from its resolved
  // form; without it, not at all.
  Write(Path("real/sub/g.exe"), "infected");
  ASSERT_EQ(0u, OpenNode(0, Path("alias/sub/g.exe").c_str(), node_.get()));
  EXPECT_EQ(kNodeFileChanged, TruncateNodeFile(node_.get()));
  SetNodeActionRoot(node_.get(), resolved, alias.size());
  EXPECT_EQ(0u, TruncateNodeFile(node_.get()));
  EXPECT_FALSE(Exists(Path("real/sub/g.exe")));
}

TEST_F(ScanNodeTest, WriteOpenDoesNotFollowAPlantedLink) {
  ScanThenPlantLink("w.exe", Path("victim"));
  EXPECT_EQ(-1, OpenNodeFile(node_.get(), kNodeOpenWrite | kNodeOpenTruncate));
  EXPECT_EQ("precious", Read(Path("victim")));
}

TEST_F(ScanNodeTest, RenameExtension) {
  Write(Path("a.exe"), "1");
  ASSERT_EQ(0u, OpenNode(0, Path("a.exe").c_str(), node_.get()));
  char extension[kNodeExtensionSize] = "VIR";
  EXPECT_EQ(0u, node_->ops->renameExtension(node_.get(), extension));
  EXPECT_STREQ("VIR", extension);
  EXPECT_TRUE(Exists(Path("a.VIR")));
  EXPECT_FALSE(Exists(Path("a.exe")));
  ReleaseNode(node_.get());

  Write(Path("a.exe"), "2");
  ScanNode second = {};
  ASSERT_EQ(0u, OpenNode(0, Path("a.exe").c_str(), &second));
  strcpy(extension, "VIR");
  EXPECT_EQ(0u, RenameNodeExtension(&second, extension));
  EXPECT_STREQ("V01", extension);
  EXPECT_EQ("2", Read(Path("a.V01")));
  EXPECT_EQ("1", Read(Path("a.VIR")));
  ReleaseNode(&second);

  Write(Path("plain"), "3");
  ScanNode third = {};
  ASSERT_EQ(0u, OpenNode(0, Path("plain").c_str(), &third));
  strcpy(extension, "VIR");
  EXPECT_EQ(0u, RenameNodeExtension(&third, extension));
  EXPECT_EQ("3", Read(Path("plain.VIR")));
  ReleaseNode(&third);
}

TEST_F(ScanNodeTest, RenameGivesUpAfterNinetyNineNames) {
  Write(Path("b.exe"), "x");
  Write(Path("b.Q"), "taken");
  for (int i = 1; i <= 99; ++i) {
    char name[16];
    snprintf(name, sizeof name, "b.Q%02d", i);
    Write(Path(name), "taken");
  }
  ASSERT_EQ(0u, OpenNode(0, Path("b.exe").c_str(), node_.get()));
  char extension[kNodeExtensionSize] = "Q";
  EXPECT_EQ(kNodeRenameFailed, RenameNodeExtension(node_.get(), extension));
  EXPECT_TRUE(Exists(Path("b.exe")));
}

TEST_F(ScanNodeTest, RenameLeavesAPlantedLinkAlone) {
  ScanThenPlantLink("c.exe", Path("victim"));
  char extension[kNodeExtensionSize] = "VIR";
  EXPECT_EQ(kNodeFileChanged, RenameNodeExtension(node_.get(), extension));
  EXPECT_TRUE(Exists(Path("c.exe")));
  EXPECT_FALSE(Exists(Path("c.VIR")));
  EXPECT_EQ("precious", Read(Path("victim")));
}

TEST_F(ScanNodeTest, TruncateOverwritesAndRemoves) {
  DebugText capture;
  Write(Path("t.exe"), "infected content");
  int keep = open(Path("t.exe").c_str(), O_RDONLY | O_CLOEXEC);  // sees the overwrite after the unlink
  ASSERT_GE(keep, 0);
  ASSERT_EQ(0u, OpenNode(0, Path("t.exe").c_str(), node_.get()));
  EXPECT_EQ(0u, node_->ops->truncate(node_.get()));
  EXPECT_FALSE(Exists(Path("t.exe")));
  char buffer[64] = {};
  EXPECT_EQ(22, read(keep, buffer, sizeof buffer));
  EXPECT_STREQ("WAS VIRUS!!! DESTROYED", buffer);
  close(keep);
  EXPECT_NE(std::string::npos, capture.Text().find("TruncateAndDeleteFile: " + Path("t.exe") + "\n"));
}

TEST_F(ScanNodeTest, TruncateNeverFollowsAPlantedLink) {
  DebugText capture;
  ScanThenPlantLink("d.exe", Path("victim"));
  EXPECT_EQ(kNodeFileChanged, TruncateNodeFile(node_.get()));
  EXPECT_EQ("precious", Read(Path("victim")));
  EXPECT_TRUE(Exists(Path("d.exe")));  // the link itself stays too
  EXPECT_NE(std::string::npos, capture.Text().find("Failed to TruncateAndDeleteFile: " + Path("d.exe") + "\n"));
}

TEST_F(ScanNodeTest, TruncateNeverFollowsAPlantedDirectoryLink) {
  ASSERT_EQ(0, mkdir(Path("sub").c_str(), 0700));
  ASSERT_EQ(0, mkdir(Path("other").c_str(), 0700));
  Write(Path("sub/e.exe"), "infected");
  Write(Path("other/e.exe"), "precious");
  ASSERT_EQ(0u, OpenNode(0, Path("sub/e.exe").c_str(), node_.get()));
  ASSERT_EQ(0, system(("rm -rf '" + Path("sub") + "'").c_str()));
  ASSERT_EQ(0, symlink(Path("other").c_str(), Path("sub").c_str()));
  EXPECT_EQ(-1, TruncateAndDeleteFile(node_->path, 1, node_->device, node_->inode, 0));
  EXPECT_EQ("precious", Read(Path("other/e.exe")));
}

// Sets or clears the immutable flag; false when the file system has none.
bool SetImmutable(const std::string& path, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

bool IsImmutable(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  unsigned flags = 0;
  bool on = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL);
  if (fd >= 0) close(fd);
  return on;
}

TEST_F(ScanNodeTest, ImmutableFileIsClearedBeforeTheDelete) {
  Write(Path("i.exe"), "infected");
  ASSERT_EQ(0u, OpenNode(0, Path("i.exe").c_str(), node_.get()));
  // Another immutable file put in its place keeps its flag: the identity
  // is checked before any flag is touched.
  ASSERT_EQ(0, rename(Path("i.exe").c_str(), Path("i.aside").c_str()));
  Write(Path("i.exe"), "someone else's");
  if (!SetImmutable(Path("i.exe"), true)) GTEST_SKIP() << "the file system of /tmp has no immutable flag";
  EXPECT_EQ(kNodeFileChanged, TruncateNodeFile(node_.get()));
  EXPECT_TRUE(IsImmutable(Path("i.exe")));
  ASSERT_TRUE(SetImmutable(Path("i.exe"), false));
  ASSERT_EQ(0, unlink(Path("i.exe").c_str()));

  ASSERT_EQ(0, rename(Path("i.aside").c_str(), Path("i.exe").c_str()));
  ASSERT_TRUE(SetImmutable(Path("i.exe"), true));
  // Setting the flag changed the file's change time: the node is built anew.
  ReleaseNode(node_.get());
  *node_ = ScanNode{};
  ASSERT_EQ(0u, OpenNode(0, Path("i.exe").c_str(), node_.get()));
  EXPECT_EQ(0u, TruncateNodeFile(node_.get()));
  EXPECT_FALSE(Exists(Path("i.exe")));
}

}  // namespace

namespace {

// A link made right after the removal may get the freed inode number; it is
// still never followed, nor renamed in place of the file.
TEST_F(ScanNodeTest, LinkWithAReusedInodeNumberIsNotFollowed) {
  DebugText capture;
  Write(Path("g.exe"), "infected");
  Write(Path("victim"), "precious");
  ASSERT_EQ(0u, OpenNode(0, Path("g.exe").c_str(), node_.get()));
  ASSERT_EQ(0, unlink(Path("g.exe").c_str()));
  ASSERT_EQ(0, symlink(Path("victim").c_str(), Path("g.exe").c_str()));
  char extension[kNodeExtensionSize] = "VIR";
  EXPECT_EQ(kNodeFileChanged, RenameNodeExtension(node_.get(), extension));
  EXPECT_EQ(-1, OpenNodeFile(node_.get(), kNodeOpenReadWrite));
  EXPECT_EQ(kNodeFileChanged, TruncateNodeFile(node_.get()));
  EXPECT_EQ("precious", Read(Path("victim")));
  EXPECT_TRUE(Exists(Path("g.exe")));
}

// A scan's read open takes the path's entry as it stands and reads only the
// regular file the node stands for: a FIFO (which would hold a blocking
// open), a link (here to a device that never ends) or another file are
// refused at once, each with what it was.
TEST_F(ScanNodeTest, AScanReadsOnlyTheRegularFileOfTheNode) {
  Write(Path("f"), "data");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    uint32_t reach;
    int error;
  } cases[] = {
      {"unchanged", [](const std::string&) {}, kNodeReachOk, 0},
      {"fifo", [](const std::string& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); }, kNodeReachOther, ESTALE},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(0, symlink("/dev/zero", p.c_str())); },
       kNodeReachOther, ESTALE},
      {"another file", [](const std::string& p) { Write(p, "other"); }, kNodeReachOther, ESTALE},
      {"gone", [](const std::string&) {}, kNodeReachOther, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanNode node = {};
    ASSERT_EQ(0u, OpenNode(0, Path("f").c_str(), &node));
    if (c.reach != kNodeReachOk) {
      ASSERT_EQ(0, rename(Path("f").c_str(), Path("f.aside").c_str()));
      c.plant(Path("f"));
    }
    errno = 0;
    const int fd = OpenNodeFile(&node, kNodeOpenRead);
    EXPECT_EQ(c.reach, node.reachFault);
    if (c.reach == kNodeReachOk) {
      ASSERT_GE(fd, 0);
      EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);  // reads wait as a plain open's
      close(fd);
    } else {
      EXPECT_EQ(-1, fd);
      EXPECT_EQ(c.error, errno);
      unlink(Path("f").c_str());
      ASSERT_EQ(0, rename(Path("f.aside").c_str(), Path("f").c_str()));
    }
    ReleaseNode(&node);
  }
  // A node built on a FIFO says so, and its open neither blocks nor reads.
  ASSERT_EQ(0, mkfifo(Path("p").c_str(), 0600));
  ScanNode fifo = {};
  ASSERT_EQ(0u, OpenNode(0, Path("p").c_str(), &fifo));
  EXPECT_EQ(kNodeReachNotRegular, fifo.reachFault);
  EXPECT_EQ(-1, OpenNodeFile(&fifo, kNodeOpenRead));
  EXPECT_EQ(ENXIO, errno);
  ReleaseNode(&fifo);
}

// A walk lists "sub/f"; the user swaps "sub" for a link to a directory
// holding another "f" before the node is built: the node's path leads out
// of the walked tree, which its action root tells.
TEST_F(ScanNodeTest, ANodeBuiltThroughASwappedDirectoryIsNotInItsTree) {
  ASSERT_EQ(0, mkdir(Path("sub").c_str(), 0755));
  ASSERT_EQ(0, mkdir(Path("elsewhere").c_str(), 0755));
  Write(Path("sub/f"), "mine");
  Write(Path("elsewhere/f"), "root's");
  ScanNode node = {};
  ASSERT_EQ(0u, OpenNode(0, Path("sub/f").c_str(), &node));
  SetNodeActionRoot(&node, dir_.c_str(), dir_.size());
  EXPECT_TRUE(NodeInActionTree(&node));
  ReleaseNode(&node);
  ASSERT_EQ(0, rename(Path("sub").c_str(), Path("sub.aside").c_str()));
  ASSERT_EQ(0, symlink(Path("elsewhere").c_str(), Path("sub").c_str()));
  node = ScanNode{};
  ASSERT_EQ(0u, OpenNode(0, Path("sub/f").c_str(), &node));
  SetNodeActionRoot(&node, dir_.c_str(), dir_.size());
  EXPECT_FALSE(NodeInActionTree(&node));
  ReleaseNode(&node);
}

// The opens the watches of `inotify` saw since it was last read.
int OpensSeen(int inotify) {
  char buffer[4096];
  int opens = 0;
  for (ssize_t n; (n = read(inotify, buffer, sizeof buffer)) > 0;)
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      if (event->mask & IN_OPEN) ++opens;
      at += static_cast<ssize_t>(sizeof *event + event->len);
    }
  return opens;
}

// A scan's open never reaches the driver of a device or a FIFO a user put
// on its way: not the FIFO at the name, not a terminal behind a directory
// the user swapped for a link to /dev/pts after the walk listed a regular
// file of the terminal's name there. Such an open can arm a watchdog or
// give the daemon a controlling terminal, whatever the check after it.
TEST_F(ScanNodeTest, AScanOpenNeverOpensADeviceOrFifoPutOnItsWay) {
  ASSERT_EQ(0, mkfifo(Path("p").c_str(), 0600));
  kor::UniqueFd inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(inotify.valid());
  ASSERT_GE(inotify_add_watch(inotify.get(), Path("p").c_str(), IN_OPEN), 0);
  uint32_t reach = kNodeReachOk;
  EXPECT_EQ(-1, OpenScanFile(Path("p").c_str(), false, 0, 0, &reach));
  EXPECT_EQ(kNodeReachNotRegular, reach);
  ScanNode fifo = {};
  ASSERT_EQ(0u, OpenNode(0, Path("p").c_str(), &fifo));
  EXPECT_EQ(-1, OpenNodeFile(&fifo, kNodeOpenRead));
  ReleaseNode(&fifo);
  EXPECT_EQ(0, OpensSeen(inotify.get()));

  kor::UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid() || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0)
    GTEST_SKIP() << "no terminal to put on the scan's way";
  const std::string terminal = ptsname(master.get());
  const std::string number = terminal.substr(terminal.rfind('/') + 1);
  ASSERT_EQ(0, mkdir(Path("d").c_str(), 0755));
  Write(Path("d/" + number), "a file of the terminal's name");
  ScanNode node = {};
  ASSERT_EQ(0u, OpenNode(0, Path("d/" + number).c_str(), &node));
  ASSERT_EQ(0, rename(Path("d").c_str(), Path("d.aside").c_str()));
  ASSERT_EQ(0, symlink(terminal.substr(0, terminal.rfind('/')).c_str(), Path("d").c_str()));
  ASSERT_GE(inotify_add_watch(inotify.get(), terminal.c_str(), IN_OPEN), 0);
  EXPECT_EQ(-1, OpenNodeFile(&node, kNodeOpenRead));
  EXPECT_EQ(kNodeReachOther, node.reachFault);
  ReleaseNode(&node);
  reach = kNodeReachOk;
  EXPECT_EQ(-1, OpenScanFile(Path("d/" + number).c_str(), false, 0, 0, &reach));
  EXPECT_EQ(kNodeReachNotRegular, reach);
  EXPECT_EQ(0, OpensSeen(inotify.get()));
}

// A walk's node reaches its entry once, through the directory the walk
// holds: a FIFO there is never opened, a link is no file of the listing, a
// name gone is missing. The file read and the file acted on are the
// directory's own, also once the directory was moved and a link to
// another one (root's, with a file of the same name) put in its place.
TEST_F(ScanNodeTest, AWalkNodeReadsAndActsThroughTheDirectoryItWasListedIn) {
  ASSERT_EQ(0, mkdir(Path("d").c_str(), 0755));
  ASSERT_EQ(0, mkdir(Path("roots").c_str(), 0700));
  // A '\\' is a character of a name, not a separator.
  Write(Path("d/a\\f.exe"), "listed");
  Write(Path("roots/a\\f.exe"), "root's own");
  ASSERT_EQ(0, mkfifo(Path("d/p").c_str(), 0600));
  ASSERT_EQ(0, symlink(Path("roots/f.exe").c_str(), Path("d/l").c_str()));
  kor::UniqueFd directory(open(Path("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory.valid());
  kor::UniqueFd inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_GE(inotify_add_watch(inotify.get(), Path("d/p").c_str(), IN_OPEN), 0);
  struct Case {
    const char* name;
    DWORD opened;
    uint32_t reach;
  } cases[] = {{"p", 0, kNodeReachNotRegular}, {"l", 0, kNodeReachOther}, {"gone", kNodeFileMissing, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanNode node = {};
    ASSERT_EQ(c.opened, OpenNodeBelow(0, Path(std::string("d/") + c.name).c_str(), directory.get(), c.name, &node));
    if (c.opened != 0) continue;
    EXPECT_EQ(c.reach, node.reachFault);
    EXPECT_EQ(-1, OpenNodeFile(&node, kNodeOpenRead));
    ReleaseNode(&node);
  }
  EXPECT_EQ(0, OpensSeen(inotify.get()));

  ASSERT_EQ(0u, OpenNodeBelow(0, Path("d/a\\f.exe").c_str(), directory.get(), "a\\f.exe", node_.get()));
  EXPECT_EQ(kNodeReachOk, node_->reachFault);
  ASSERT_EQ(0, rename(Path("d").c_str(), Path("d.aside").c_str()));
  ASSERT_EQ(0, symlink(Path("roots").c_str(), Path("d").c_str()));
  auto readAll = [](int fd) {
    char buffer[64];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  };
  // The engine's open, one of its own beside it, and the first again
  // after its close: each from the start of the listed file.
  const int first = OpenNodeFile(node_.get(), kNodeOpenRead);
  ASSERT_GE(first, 0);
  EXPECT_EQ("listed", readAll(first));
  const int second = OpenNodeFile(node_.get(), kNodeOpenRead);
  ASSERT_GE(second, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ("listed", readAll(second));
  EXPECT_EQ(0, node_->io->close(second));
  EXPECT_EQ(0, node_->io->close(first));
  const int again = OpenNodeFile(node_.get(), kNodeOpenRead);
  EXPECT_EQ(first, again);
  EXPECT_EQ("listed", readAll(again));
  EXPECT_EQ(0, node_->io->close(again));
  char extension[kNodeExtensionSize] = "VIR";
  ASSERT_EQ(0u, RenameNodeExtension(node_.get(), extension));
  EXPECT_TRUE(Exists(Path("d.aside/a\\f.VIR")));
  EXPECT_EQ("root's own", Read(Path("roots/a\\f.exe")));
  EXPECT_FALSE(Exists(Path("roots/a\\f.VIR")));
}

// With the device's identity of the opened file, the event's node stands for
// that file whatever the path shows: another file or a FIFO there, or
// nothing, is a reach fault before any open; the opened file being a FIFO
// itself is told apart.
TEST_F(ScanNodeTest, AnEventNodeStandsForTheFileTheDeviceOpened) {
  Write(Path("f"), "data");
  ASSERT_EQ(0, mkfifo(Path("p").c_str(), 0600));
  struct stat file {}, fifo {};
  ASSERT_EQ(0, stat(Path("f").c_str(), &file));
  ASSERT_EQ(0, stat(Path("p").c_str(), &fifo));
  struct Case {
    const char* path;
    const struct stat* opened;  // null: no identity from the device
    uint32_t reach;
  } cases[] = {
      {"f", &file, kNodeReachOk},          {"p", &file, kNodeReachOther},
      {"absent", &file, kNodeReachOther},  {"p", &fifo, kNodeReachNotRegular},
      {"f", nullptr, kNodeReachOk},        {"p", nullptr, kNodeReachOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.opened ? " with identity" : " without identity"));
    FILE_ACTION action;
    SafeStrCopy(action.path, Path(c.path).c_str(), sizeof action.path);
    if (c.opened) {
      action.hasIdentity = true;
      action.fileDev = c.opened->st_dev;
      action.fileIno = c.opened->st_ino;
    }
    ScanNode node = {};
    ASSERT_EQ(0u, InitScanNode(&action, &node));
    EXPECT_EQ(c.reach, node.reachFault);
    if (c.opened) {
      EXPECT_EQ(1u, node.identityValid);
      EXPECT_EQ(static_cast<uint64_t>(c.opened->st_ino), node.inode);
    }
  }
}

}  // namespace
