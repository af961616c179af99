/*
 * Checks the wildcard matcher by itself and then directory searches built on it. A search runs
 * from FindOpen through repeated FindReadNext calls, until null, to FindCloseSearch; the List
 * helper does this and collects names with their attributes. The fixture supplies a fixed set of
 * names, and tests add links, sockets or odd names as needed. Times, sizes and failure codes are
 * checked on the entries and on errno directly.
 */
#include "base/files/findfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "base/files/files.h"
#include "testkit/scratchdir.h"
#include "testkit/process.h"

namespace {

using testkit::ScratchDir;

using testkit::MakeDirs;
using testkit::WriteFile;

// Matching differs from the shell's. A trailing star wants at least one more character, so "abc*"
// takes "abcd" but not "abc". Before an ordinary character the star stops at its first appearance:
// in "abcbc", "a*c" stops at index 2 and fails on the remaining "bc".
TEST(MatchWildcard, Rules) {
  struct Case {
    const char* pattern;
    const char* name;
    int match;
  } cases[] = {
      {"a*", "a", 0},  // the name ends before the pattern
      {"abc*", "abc", 0},
      {"abc*", "abcd", 1},
      {"*", "anything.at.all", 1},
      {"*.*", "README", 0},
      {"*.*", "read.me", 1},
      {"*.log", "x.log", 1},
      {"*.log", "a.b.log", 1},     // jumps to the last dot
      {"*.log", "x.log.bak", 0},
      {"*.log", "x.LOG", 0},       // case matters
      {"?.txt", "a.txt", 1},
      {"?.txt", "ab.txt", 0},
      {"a?c", "abc", 1},
      {"a?c", "ac", 0},
      {"*c", "abc", 1},
      {"a*c", "abxc", 1},
      {"a*c", "abcbc", 0},  // no backtracking: "*c" stops at the first c
      {"abc", "abc", 1},
      {"abc", "abcd", 0},
      {nullptr, "whatever", 1},
  };
  for (const auto& c : cases) {
    // Streaming a null character pointer is not allowed, so the null pattern is replaced by text
    // in the message.
    EXPECT_EQ(MatchWildcard(c.pattern, c.name), c.match)
        << (c.pattern ? c.pattern : "(null)") << " vs " << c.name;
  }
}

// Lists a search: name -> attributes.
std::map<std::string, DWORD> List(const std::string& searchPath) {
  std::map<std::string, DWORD> found;
  FindData* search = FindOpen(searchPath.c_str());
  // The ASSERT macros need a function returning void, so a failed open is recorded here and the
  // helper returns an empty map by hand.
  EXPECT_NE(search, nullptr) << searchPath;
  if (!search) return found;
  while (FindData* entry = FindReadNext(search)) found[entry->name] = entry->attributes;
  EXPECT_EQ(errno, ENOENT);  // the entries ran out
  EXPECT_EQ(FindCloseSearch(search), 0);
  return found;
}

class FindFileTest : public ::testing::Test {
 protected:
  // The names cover the pattern tests: two that end in ".log", one with ".log" in the middle, and
  // two without any dot.
  void SetUp() override {
    WriteFile(dir_ / "a.log", "1");
    WriteFile(dir_ / "b.log", "22");
    WriteFile(dir_ / "c.txt", "333");
    WriteFile(dir_ / "x.log.bak", "");
    WriteFile(dir_ / "README", "");
    MakeDirs(dir_ / "sub");
  }
  ScratchDir dir_;
};

TEST_F(FindFileTest, DirectoryListsEveryEntryWithOrWithoutSlash) {
  // The sets must be equal, so this also shows that "." and ".." are not reported.
  std::set<std::string> expected = {"a.log", "b.log", "c.txt", "x.log.bak", "README", "sub"};
  for (const std::string& path : {dir_.path(), dir_.path() + "/"}) {
    auto found = List(path);
    std::set<std::string> names;
    for (const auto& [name, attributes] : found) names.insert(name);
    EXPECT_EQ(names, expected) << path;
    EXPECT_EQ(found["sub"], FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(found["a.log"], FILE_ATTRIBUTE_NORMAL);
  }
}

TEST_F(FindFileTest, PatternSelectsNames) {
  auto found = List(dir_ / "*.log");
  EXPECT_EQ(found.size(), 2u);
  EXPECT_TRUE(found.count("a.log"));
  EXPECT_TRUE(found.count("b.log"));

  // "x.log.bak" belongs here too: "?" takes the x, the dot matches, and the final star takes
  // "log.bak".
  found = List(dir_ / "?.*");
  EXPECT_EQ(found.size(), 4u);  // a.log b.log c.txt x.log.bak

  found = List(dir_ / "*.*");
  EXPECT_FALSE(found.count("README"));
  EXPECT_FALSE(found.count("sub"));
}

TEST_F(FindFileTest, WildcardsBeforeLastSlashAreLiteral) {
  // Read as a wildcard, "s*b" would also fit the fixture's "sub", which has no in.log; the file is
  // found only when the name is taken literally.
  MakeDirs(dir_ / "s*b");
  WriteFile(dir_ / "s*b/in.log", "");
  auto found = List(dir_ / "s*b/*.log");
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(found.count("in.log"));
}

TEST_F(FindFileTest, SkipsFifosAndSocketsButKeepsEveryLink) {
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = dir_ / "sock";
  // sun_path is a small fixed array, so the length, which must leave room for the terminator, is
  // checked before strcpy.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  strcpy(addr.sun_path, sockPath.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(symlink("sub", (dir_ / "to-dir").c_str()), 0);
  ASSERT_EQ(symlink("a.log", (dir_ / "to-file").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir_ / "dangling").c_str()), 0);
  ASSERT_EQ(symlink("fifo", (dir_ / "to-fifo").c_str()), 0);

  auto found = List(dir_.path());
  close(sock);
  EXPECT_FALSE(found.count("fifo"));
  EXPECT_FALSE(found.count("sock"));
  // A link carries the link bit together with its target's type; a dangling one has the link bit
  // alone. The link to the FIFO is listed even though the FIFO itself is skipped.
  EXPECT_EQ(found["to-dir"], FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_UNIX_LINK);
  EXPECT_EQ(found["to-file"], FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_UNIX_LINK);
  EXPECT_EQ(found["dangling"], FILE_ATTRIBUTE_UNIX_LINK);
  EXPECT_EQ(found["to-fifo"], FILE_ATTRIBUTE_UNIX_FIFO | FILE_ATTRIBUTE_UNIX_LINK);
}

TEST_F(FindFileTest, EntryFieldsInDosForm) {
  // 2001-09-09 01:46:40 UTC and 2004-01-10 13:37:04 UTC.
  struct timespec times[2] = {{1000000000, 0}, {1073741824, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "b.log").c_str(), times, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / "sub").c_str(), times, 0), 0);
  // DOS dates pack years since 1980, month and day: 2001 gives 21, so 21, 9, 9 becomes 11049.
  // Times pack hour, minute and seconds halved, so 01:46:40 ends in 20 and gives 3540.
  const DWORD date2001 = (21u << 9) | (9u << 5) | 9u;
  const DWORD time0146 = (1u << 11) | (46u << 5) | 20u;
  const WORD date2004 = (24u << 9) | (1u << 5) | 10u;
  const WORD time1337 = (13u << 11) | (37u << 5) | 2u;

  FindData* search = FindOpen((dir_ / "*").c_str());
  ASSERT_NE(search, nullptr);
  int seen = 0;
  while (FindData* e = FindReadNext(search)) {
    if (strcmp(e->name, "b.log") == 0) {
      ++seen;
      EXPECT_EQ(e->size, 2u);
      // Date and time share one 32-bit value here, date in the upper half, while the write time
      // has a separate field for each.
      EXPECT_EQ(e->accessTime, (date2001 << 16) | time0146);
      EXPECT_EQ(e->writeDate, date2004);
      EXPECT_EQ(e->writeTime, time1337);
      // utimensat cannot set this time, so there is no fixed value to compare with.
      EXPECT_NE(e->createTime, 0u);
    } else if (strcmp(e->name, "sub") == 0) {
      ++seen;
      EXPECT_EQ(e->size, 0u);        // not a regular file
      EXPECT_EQ(e->accessTime, 0u);
      EXPECT_EQ(e->writeDate, date2004);
    }
  }
  // Without the count, a search that missed either name would pass with nothing checked.
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(FindCloseSearch(search), 0);
}

TEST_F(FindFileTest, LongNameFitsAndDirectoryIsCloseOnExec) {
  // 255 bytes is the usual Linux limit for one name, so the entry needs room for that and a
  // terminator.
  std::string longName(255, 'n');
  WriteFile(dir_ / longName, "");
  FindData* search = FindOpen(dir_.path().c_str());
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->directoryPath, dir_.path() + "/");
  EXPECT_FALSE(search->pattern.has_value());
  EXPECT_TRUE(fcntl(dirfd(search->directory), F_GETFD) & FD_CLOEXEC);
  bool found = false;
  while (FindData* e = FindReadNext(search)) found |= longName == e->name;
  EXPECT_TRUE(found);
  FindCloseSearch(search);
}

TEST(FindOpen, MissingDirectoryFailsWithErrno) {
  ScratchDir dir;
  // Clearing errno first keeps an older ENOENT from satisfying the check.
  errno = 0;
  EXPECT_EQ(FindOpen((dir / "missing").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(FindOpen((dir / "missing/*.log").c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  WriteFile(dir / "file", "");
  EXPECT_EQ(FindOpen((dir / "file").c_str()), nullptr);
  EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace
