// The rebuilt container replaces only the file that was scanned: whole, with
// its owner and mode, when it has one name; in place when it has more, so
// that every name sees the new content; never a file put in its place, a
// link or a non-file; and a failing copy leaves the file as it was.
#include "daemon/decomp/copyback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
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

// A reader that gives some bytes, then fails.
ContentReader Broken() {
  auto calls = std::make_shared<int>(0);
  return [calls](void* buffer, size_t size) -> ssize_t {
    if ((*calls)++) return -1;
    memset(buffer, 'x', std::min<size_t>(size, 3));
    return 3;
  };
}

TEST(CopyBack, ReplacesTheRecordedFileOnly) {
  testkit::ScratchDir dir;
  const std::string file = dir / "a.zip";
  testkit::WriteFile(file, "infected archive");
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  ScannedFileIdentity identity = RecordScannedFile(file.c_str());
  ASSERT_TRUE(identity.valid);

  ASSERT_TRUE(ReplaceScannedFile(file.c_str(), identity, Text("rebuilt")));
  EXPECT_EQ(testkit::ReadFile(file), "rebuilt");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // Nothing is left beside it.
  EXPECT_EQ(testkit::Run({"sh", "-c", "ls -A " + dir.path() + " | wc -l"}).out, "1\n");

  // The name now holds another file (the one just written): refused.
  EXPECT_FALSE(ReplaceScannedFile(file.c_str(), identity, Text("again")));
  EXPECT_EQ(testkit::ReadFile(file), "rebuilt");

  // A link put where the file was is never followed or replaced.
  const std::string target = dir / "target";
  testkit::WriteFile(target, "elsewhere");
  ScannedFileIdentity targetIdentity = RecordScannedFile(target.c_str());
  const std::string link = dir / "link.zip";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(ReplaceScannedFile(link.c_str(), targetIdentity, Text("through the link")));
  EXPECT_EQ(testkit::ReadFile(target), "elsewhere");
}

TEST(CopyBack, AFileWithMoreNamesIsRewrittenInPlace) {
  testkit::ScratchDir dir;
  const std::string file = dir / "a.zip", second = dir / "b.zip";
  testkit::WriteFile(file, "infected archive, the long original");
  ASSERT_EQ(link(file.c_str(), second.c_str()), 0);
  ScannedFileIdentity identity = RecordScannedFile(file.c_str());
  ASSERT_TRUE(ReplaceScannedFile(file.c_str(), identity, Text("rebuilt")));
  EXPECT_EQ(testkit::ReadFile(file), "rebuilt");
  EXPECT_EQ(testkit::ReadFile(second), "rebuilt");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, identity.inode);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(testkit::Run({"sh", "-c", "ls -A " + dir.path() + " | wc -l"}).out, "2\n");
}

TEST(CopyBack, AFailedCopyLeavesTheFileAsItWas) {
  testkit::ScratchDir dir;
  const std::string file = dir / "a.zip";
  testkit::WriteFile(file, "original");
  EXPECT_FALSE(ReplaceScannedFile(file.c_str(), RecordScannedFile(file.c_str()), Broken()));
  EXPECT_EQ(testkit::ReadFile(file), "original");
  EXPECT_EQ(testkit::Run({"sh", "-c", "ls -A " + dir.path() + " | wc -l"}).out, "1\n");

  // In place too: the original content is put back.
  const std::string second = dir / "b.zip";
  ASSERT_EQ(link(file.c_str(), second.c_str()), 0);
  EXPECT_FALSE(ReplaceScannedFile(file.c_str(), RecordScannedFile(file.c_str()), Broken()));
  EXPECT_EQ(testkit::ReadFile(second), "original");
  EXPECT_EQ(testkit::Run({"sh", "-c", "ls -A " + dir.path() + " | wc -l"}).out, "2\n");

  // Not a file: nothing is done.
  EXPECT_FALSE(ReplaceScannedFile(dir.path().c_str(), RecordScannedFile(dir.path().c_str()), Text("x")));
  EXPECT_FALSE(ReplaceScannedFile((dir / "missing").c_str(), ScannedFileIdentity{}, Text("x")));
}

}  // namespace
