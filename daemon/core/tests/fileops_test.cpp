/*
 * Checks account records, file copying and moving, the restoring of file times and directory
 * searches against the real system. Each file test builds its inputs in its own ScratchDir and
 * reads the outcome back from disk. Steps within a test depend on their order: the copy test needs
 * its source until the move takes it away, and the times test fills one record twice.
 */
#include "daemon/core/fileops.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "base/platform/sysinfo.h"
#include "testkit/scratchdir.h"
#include "daemon/runtime/findcalls.h"
#include "testkit/process.h"

namespace {

using testkit::ScratchDir;

using testkit::FileExists;
using testkit::ReadFile;
using testkit::WriteFile;

TEST(Accounts, ServiceAndUserRecords) {
  Sid record;
  EXPECT_EQ(InitServiceSid(&record), 1);
  EXPECT_EQ(record.marker, 0);
  EXPECT_STREQ(record.text, "NetWare Server");

  Sid user{};
  ASSERT_EQ(SetSidFromUid(&user, 0), 1);
  EXPECT_EQ(user.marker, kSidTextForm);
  std::string text = user.text;
  // The text of a user record is the account name, the byte 1, then the host name.
  ASSERT_NE(text.find('\x01'), std::string::npos);
  EXPECT_EQ(text.substr(0, text.find('\x01')), "root");
  char host[65];
  DWORD size = sizeof(host);
  if (GetComputerName(host, &size)) {
    // Only the first 47 characters of the host name are expected, so a longer computer name passes
    // too.
    EXPECT_EQ(text.substr(text.find('\x01') + 1), std::string(host).substr(0, 47));
  }

  // The marker is preset to 5 so that a failed lookup which still wrote to the record would show.
  // The test relies on uid 3999999 having no account.
  Sid untouched{};
  untouched.marker = 5;
  EXPECT_EQ(SetSidFromUid(&untouched, 3999999), 0);
  EXPECT_EQ(untouched.marker, 5);

  EXPECT_EQ(SendUserMessage(&user, "hello"), 0x20000007u) << "no sessions on this platform";
}

TEST(FileCopy, CopyAndMove) {
  ScratchDir dir;
  std::string source = dir / "source";
  WriteFile(source, "contents\n");
  EXPECT_EQ(CopyFile(source.c_str(), (dir / "copy").c_str(), 1), 1);
  EXPECT_EQ(ReadFile(dir / "copy"), "contents\n");
  struct stat st;
  ASSERT_EQ(stat((dir / "copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With 1 as the last argument an existing target makes the copy fail and keeps its contents;
  // with 0 it is overwritten.
  WriteFile(dir / "existing", "mine\n");
  EXPECT_EQ(CopyFile(source.c_str(), (dir / "existing").c_str(), 1), 0);
  EXPECT_EQ(ReadFile(dir / "existing"), "mine\n");
  EXPECT_EQ(CopyFile(source.c_str(), (dir / "existing").c_str(), 0), 1);
  EXPECT_EQ(ReadFile(dir / "existing"), "contents\n");
  // A missing source must not leave an empty target behind.
  EXPECT_EQ(CopyFile((dir / "missing").c_str(), (dir / "other").c_str(), 0), 0);
  EXPECT_FALSE(FileExists(dir / "other"));

  // A link at the target is not followed, not even without failIfExists.
  WriteFile(dir / "victim", "victim\n");
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(CopyFile(source.c_str(), (dir / "link").c_str(), 0), 0);
  EXPECT_EQ(ReadFile(dir / "victim"), "victim\n");

  EXPECT_EQ(MoveFileByCopy(source.c_str(), (dir / "moved").c_str()), 1);
  EXPECT_FALSE(FileExists(source));
  EXPECT_EQ(ReadFile(dir / "moved"), "contents\n");
  // The target exists: nothing moves and the target is kept.
  EXPECT_EQ(MoveFileByCopy((dir / "moved").c_str(), (dir / "victim").c_str()), 0);
  EXPECT_EQ(ReadFile(dir / "moved"), "contents\n");
  EXPECT_EQ(ReadFile(dir / "victim"), "victim\n");
}

TEST(FileTimes, SavedAndRestored) {
  ScratchDir dir;
  std::string path = dir / "f";
  WriteFile(path, "x");
  // Access time first, then modification time. The two differ in seconds and nanoseconds, so
  // swapped or truncated values would be noticed.
  struct timespec old[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  FileTimes record;
  SaveFileTimes(path.c_str(), &record);
  ASSERT_EQ(record.valid, 1);
  // Writing moves the modification time, which gives the restore something to undo.
  WriteFile(path, "changed");
  RestoreFileTimes(&record);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  // Unchanged times are left alone: the change time does not move.
  struct stat before;
  // Setting a file's times also moves its change time, so an equal change time shows that the
  // second restore did not set them.
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  SaveFileTimes(path.c_str(), &record);
  RestoreFileTimes(&record);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(st.st_ctim.tv_nsec, before.st_ctim.tv_nsec);

  FileTimes missing;
  SaveFileTimes((dir / "missing").c_str(), &missing);
  EXPECT_EQ(missing.valid, 0);
  RestoreFileTimes(&missing);

  // 0x1800 is 0x1000 | 0x800, and only the 0x800 bit comes back: this call returns the masked bit,
  // while HasAttributeFlag1000 returns 1 or 0.
  EXPECT_EQ(IsOfflineAttribute(0x1800), 0x800u);
  EXPECT_EQ(HasAttributeFlag1000(0x1000), 1);
  EXPECT_EQ(HasAttributeFlag1000(0x800), 0);
}

TEST(FindCalls, WalkADirectory) {
  ScratchDir dir;
  WriteFile(dir / "a.txt", "12345");
  WriteFile(dir / "averyverylongname.txt", "");
  WriteFile(dir / "b.dat", "");
  FindFileData data;
  EXPECT_EQ(FindFirstFile((dir / "*.none").c_str(), &data), kInvalidFindHandle);
  EXPECT_EQ(FindFirstFile((dir / "missing/*").c_str(), &data), kInvalidFindHandle);

  FindHandle handle = FindFirstFile((dir / "*.txt").c_str(), &data);
  ASSERT_NE(handle, kInvalidFindHandle);
  // A set, because the order in which a directory lists its entries is not fixed.
  std::set<std::string> names;
  do {
    names.insert(data.name);
    EXPECT_EQ(data.sizeHigh, 0u);
    EXPECT_EQ(data.current, handle);
    if (std::string(data.name) == "a.txt") {
      EXPECT_EQ(data.sizeLow, 5u);
      EXPECT_EQ(data.attributes, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
      EXPECT_NE(data.lastWriteTime, 0u);
    } else {
      // The short name expected here is the first 13 characters of the name.
      EXPECT_STREQ(data.shortName, "averyverylong");
    }
  } while (FindNextFile(handle, &data));
  EXPECT_EQ(FindClose(handle), 1);
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "averyverylongname.txt"}));
}

}  // namespace
