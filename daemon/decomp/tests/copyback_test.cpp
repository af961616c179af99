// The rebuilt container replaces only the file that was scanned, unchanged
// since: whole, with its owner, mode, ACL, extended attributes and flags,
// when it has one name; in place when it has more, so that every name sees
// the new content; never a file put in its place, a file changed since, a
// link or a non-file; a failing copy leaves the file as it was, and a kept
// copy that cannot be written back stays and is named.
#include "daemon/decomp/copyback.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace {

ContentReader Text(const std::string& text) {
  auto done = std::make_shared<size_t>(0);
  return [text, done](void* buffer, size_t size) -> ssize_t {
    size_t n = std::min(size, text.size() - *done);
    memcpy(buffer, text.data() + *done, n);
    *done += n;
    return static_cast<ssize_t>(n);
  };
}

// A reader that gives some bytes, runs `then`, and fails.
ContentReader Broken(std::function<void()> then = [] {}) {
  auto calls = std::make_shared<int>(0);
  return [calls, then](void* buffer, size_t size) -> ssize_t {
    if ((*calls)++) {
      then();
      errno = EIO;
      return -1;
    }
    memset(buffer, 'x', std::min<size_t>(size, 3));
    return 3;
  };
}

size_t Entries(const std::string& dir) {
  return std::stoul(testkit::Run({"sh", "-c", "ls -A '" + dir + "' | wc -l"}).out);
}

bool SetFlag(const std::string& path, unsigned flag, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  unsigned flags = 0;
  bool ok = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | flag : flags & ~flag;
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

unsigned Flags(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  unsigned flags = 0;
  if (fd >= 0) ioctl(fd, FS_IOC_GETFLAGS, &flags);
  if (fd >= 0) close(fd);
  return flags;
}

// A POSIX access ACL in its extended-attribute form (version 2): owner rw,
// the user 65534 r, group r, mask r, others nothing.
std::string AccessAcl() {
  std::string acl;
  auto u16 = [&](uint16_t v) { acl.append(reinterpret_cast<const char*>(&v), 2); };
  auto u32 = [&](uint32_t v) { acl.append(reinterpret_cast<const char*>(&v), 4); };
  auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) { u16(tag), u16(perm), u32(id); };
  u32(2);
  entry(0x01, 6, 0xFFFFFFFF);  // owner
  entry(0x02, 4, 65534);       // named user
  entry(0x04, 4, 0xFFFFFFFF);  // group
  entry(0x10, 4, 0xFFFFFFFF);  // mask
  entry(0x20, 0, 0xFFFFFFFF);  // other
  return acl;
}

std::string Attribute(const std::string& path, const char* name) {
  char value[256];
  ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? std::string("<none: ") + strerror(errno) + ">" : std::string(value, static_cast<size_t>(n));
}

TEST(CopyBack, ReplacesTheRecordedFileOnly) {
  testkit::ScratchDir dir;
  const std::string file = dir / "a.zip";
  testkit::WriteFile(file, "infected archive");
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  ScannedFileIdentity identity = RecordScannedFile(file.c_str());
  ASSERT_TRUE(identity.valid);

  CopyBackResult done = ReplaceScannedFile(file.c_str(), identity, Text("rebuilt"));
  ASSERT_EQ(done.outcome, CopyBackOutcome::kReplaced) << done.why;
  EXPECT_EQ(testkit::ReadFile(file), "rebuilt");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // What the result records is the file now there.
  EXPECT_EQ(done.now.inode, st.st_ino);
  EXPECT_EQ(done.now.size, 7u);
  EXPECT_EQ(Entries(dir.path()), 1u);

  // The name now holds another file (the one just written): refused.
  EXPECT_EQ(ReplaceScannedFile(file.c_str(), identity, Text("again")).outcome, CopyBackOutcome::kChanged);
  EXPECT_EQ(testkit::ReadFile(file), "rebuilt");

  // A link put where the file was is never followed or replaced, nor is a
  // link in the directory part.
  const std::string target = dir / "target";
  testkit::WriteFile(target, "elsewhere");
  ScannedFileIdentity targetIdentity = RecordScannedFile(target.c_str());
  const std::string link = dir / "link.zip";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(ReplaceScannedFile(link.c_str(), targetIdentity, Text("through the link")).outcome,
            CopyBackOutcome::kChanged);
  ASSERT_EQ(symlink(dir.path().c_str(), (dir / "up").c_str()), 0);
  targetIdentity.root.clear();
  EXPECT_EQ(ReplaceScannedFile((dir / "up/target").c_str(), targetIdentity, Text("through the link")).outcome,
            CopyBackOutcome::kChanged);
  EXPECT_EQ(testkit::ReadFile(target), "elsewhere");
}

// A container appended to between the walk and the copy-back is not
// replaced: its rebuild stands for the old content.
TEST(CopyBack, AFileChangedSinceItsScanIsNotReplaced) {
  testkit::ScratchDir dir;
  const std::string file = dir / "a.zip";
  testkit::WriteFile(file, "infected archive");
  ScannedFileIdentity identity = RecordScannedFile(file.c_str());
  std::ofstream(file, std::ios::app) << " and a new member";
  CopyBackResult refused = ReplaceScannedFile(file.c_str(), identity, Text("rebuilt"));
  EXPECT_EQ(refused.outcome, CopyBackOutcome::kChanged);
  EXPECT_EQ(testkit::ReadFile(file), "infected archive and a new member");
  EXPECT_EQ(Entries(dir.path()), 1u);
}

TEST(CopyBack, AFileWithMoreNamesIsRewrittenInPlace) {
  testkit::ScratchDir dir;
  const std::string file = dir / "a.zip", second = dir / "b.zip";
  testkit::WriteFile(file, "infected archive, the long original");
  ASSERT_EQ(link(file.c_str(), second.c_str()), 0);
  ScannedFileIdentity identity = RecordScannedFile(file.c_str());
  ASSERT_EQ(ReplaceScannedFile(file.c_str(), identity, Text("rebuilt")).outcome, CopyBackOutcome::kReplaced);
  EXPECT_EQ(testkit::ReadFile(file), "rebuilt");
  EXPECT_EQ(testkit::ReadFile(second), "rebuilt");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, identity.inode);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(Entries(dir.path()), 2u);
}

TEST(CopyBack, AFailedCopyLeavesTheFileAsItWas) {
  testkit::ScratchDir dir;
  const std::string file = dir / "a.zip";
  testkit::WriteFile(file, "original");
  CopyBackResult failed = ReplaceScannedFile(file.c_str(), RecordScannedFile(file.c_str()), Broken());
  EXPECT_EQ(failed.outcome, CopyBackOutcome::kFailed);
  EXPECT_NE(failed.why.find("Input/output error"), std::string::npos) << failed.why;
  EXPECT_EQ(testkit::ReadFile(file), "original");
  EXPECT_EQ(Entries(dir.path()), 1u);

  // In place too: the original content is put back, its copy goes.
  const std::string second = dir / "b.zip";
  ASSERT_EQ(link(file.c_str(), second.c_str()), 0);
  EXPECT_EQ(ReplaceScannedFile(file.c_str(), RecordScannedFile(file.c_str()), Broken()).outcome,
            CopyBackOutcome::kFailed);
  EXPECT_EQ(testkit::ReadFile(second), "original");
  EXPECT_EQ(Entries(dir.path()), 2u);

  // Not a file: nothing is done.
  EXPECT_NE(ReplaceScannedFile(dir.path().c_str(), RecordScannedFile(dir.path().c_str()), Text("x")).outcome,
            CopyBackOutcome::kReplaced);
  EXPECT_NE(ReplaceScannedFile((dir / "missing").c_str(), ScannedFileIdentity{}, Text("x")).outcome,
            CopyBackOutcome::kReplaced);
}

// When the original cannot even be written back (the file became immutable
// meanwhile), its copy beside the file stays, and the result names it.
TEST(CopyBack, AWriteBackThatFailsKeepsTheKeptCopyAndNamesIt) {
  testkit::ScratchDir dir;
  const std::string file = dir / "a.zip", second = dir / "b.zip";
  testkit::WriteFile(file, "the original archive");
  ASSERT_EQ(link(file.c_str(), second.c_str()), 0);
  if (!SetFlag(file, FS_NOATIME_FL, true)) GTEST_SKIP() << "no inode flags on this file system";
  SetFlag(file, FS_NOATIME_FL, false);
  ScannedFileIdentity identity = RecordScannedFile(file.c_str());
  CopyBackResult failed =
      ReplaceScannedFile(file.c_str(), identity, Broken([&] { ASSERT_TRUE(SetFlag(file, FS_IMMUTABLE_FL, true)); }));
  SetFlag(file, FS_IMMUTABLE_FL, false);
  EXPECT_EQ(failed.outcome, CopyBackOutcome::kFailed);
  ASSERT_FALSE(failed.keptCopy.empty());
  EXPECT_EQ(failed.keptCopy.rfind(dir.path() + "/.kor", 0), 0u) << failed.keptCopy;
  EXPECT_NE(failed.why.find(failed.keptCopy), std::string::npos) << failed.why;
  EXPECT_EQ(testkit::ReadFile(failed.keptCopy), "the original archive");
}

// What the file carried besides its content goes with it: its ACL, its
// extended attributes, its immutable and append-only flags.
TEST(CopyBack, AclsAttributesAndFlagsAreCarriedOver) {
  testkit::ScratchDir dir;
  const std::string file = dir / "a.zip";
  testkit::WriteFile(file, "infected archive");
  const std::string acl = AccessAcl();
  if (setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 ||
      setxattr(file.c_str(), "user.origin", "mail", 4, 0) != 0)
    GTEST_SKIP() << "no ACLs or user attributes here: " << strerror(errno);
  const std::string aclBefore = Attribute(file, "system.posix_acl_access");
  const bool flags = SetFlag(file, FS_APPEND_FL, true);
  ScannedFileIdentity identity = RecordScannedFile(file.c_str());
  CopyBackResult done = ReplaceScannedFile(file.c_str(), identity, Text("rebuilt"));
  ASSERT_EQ(done.outcome, CopyBackOutcome::kReplaced) << done.why;
  EXPECT_EQ(testkit::ReadFile(file), "rebuilt");
  EXPECT_EQ(Attribute(file, "system.posix_acl_access"), aclBefore);
  EXPECT_EQ(Attribute(file, "user.origin"), "mail");
  // The result records the file as it is, flags put back.
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(done.now.changedNs, int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec);
  if (flags) {
    EXPECT_TRUE(Flags(file) & FS_APPEND_FL);
    SetFlag(file, FS_APPEND_FL, false);
  }
}

}  // namespace
