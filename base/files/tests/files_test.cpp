/*
 * Exercises the file helpers against real files in scratch directories: status records,
 * end-of-file tests, named streams, time and owner changes, copying between descriptors, removal
 * and the keyboard poll. Most checks compare a helper's result with what the system calls report
 * for the same file. Descriptors are held in Fd, so they are closed even when an assertion leaves
 * a test early. Tests that need root or a file system with sparse files skip themselves where
 * these are lacking.
 */
#include "base/files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "testkit/scratchdir.h"
#include "testkit/process.h"

namespace {

using testkit::ScratchDir;

using testkit::ReadFile;
using testkit::WriteFile;

// Owns a descriptor and closes it at the end of the scope. A negative value, as from a failed
// open, is left alone, and copying is disabled because two owners would close the same number
// twice.
struct Fd {
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

TEST(StatFile, AttributesByType) {
  ScratchDir dir;
  WriteFile(dir / "f", "12345");
  symlink("f", (dir / "link").c_str());
  struct Case {
    std::string path;
    DWORD attributes;
  } cases[] = {
      {dir.path(), FILE_ATTRIBUTE_DIRECTORY},
      {dir / "f", FILE_ATTRIBUTE_NORMAL},
      {dir / "link", FILE_ATTRIBUTE_NORMAL},  // links are followed
      {"/dev/null", FILE_ATTRIBUTE_UNIX_DEVICE},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps the attributes of the previous one from passing for a
    // result.
    FileStat fs{};
    ASSERT_EQ(StatFile(c.path.c_str(), &fs), 0) << c.path;
    EXPECT_EQ(fs.attributes, c.attributes) << c.path;
  }
  FileStat fs{};
  EXPECT_NE(StatFile((dir / "missing").c_str(), &fs), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST(StatFile, RecordMatchesPlatformAndHandle) {
  ScratchDir dir;
  WriteFile(dir / "f", "12345", 0640);
  // Access time comes first, modification time second; the two differ so that swapped fields would
  // show.
  struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
  struct stat st;
  ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);

  FileStat byPath{};
  ASSERT_EQ(StatFile((dir / "f").c_str(), &byPath), 0);
  EXPECT_EQ(byPath.device, st.st_dev);
  EXPECT_EQ(byPath.inode, static_cast<uint64_t>(st.st_ino));
  // The 16-bit mode holds the file type as well as the permissions: 0100000 for a regular file
  // plus 0640 gives 0100640.
  EXPECT_EQ(byPath.mode, static_cast<uint16_t>(S_IFREG | 0640));
  EXPECT_EQ(byPath.links, 1u);
  EXPECT_EQ(byPath.owner, st.st_uid);
  EXPECT_EQ(byPath.size, 5u);
  EXPECT_EQ(byPath.accessTime, 1000000000u);
  EXPECT_EQ(byPath.accessTimeAgain, 1000000000u);
  EXPECT_EQ(byPath.modificationTime, 1200000000u);
  EXPECT_EQ(byPath.changeTime, static_cast<uint32_t>(st.st_ctime));

  Fd fd(open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  FileStat byHandle{};
  ASSERT_EQ(StatFileHandle(fd.fd, &byHandle), 0);
  // The comparison is bytewise, so any padding in the record counts too. The file has been opened
  // but not read, which leaves its access time as it was for the first record.
  EXPECT_EQ(memcmp(&byPath, &byHandle, sizeof byPath), 0);
  EXPECT_EQ(_filelength(fd.fd), 5);
  EXPECT_NE(StatFileHandle(-1, &byHandle), 0);
  EXPECT_EQ(_filelength(-1), -1);
}

TEST(Eof, EmptyFileDataAndBadDescriptor) {
  ScratchDir dir;
  WriteFile(dir / "empty", "");
  WriteFile(dir / "data", "ab");
  Fd empty(open((dir / "empty").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(_eof(empty.fd), 1);

  Fd data(open((dir / "data").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(_eof(data.fd), 0);
  // The test for the end must not move the position, or the two-byte read below would come up
  // short.
  EXPECT_EQ(lseek(data.fd, 0, SEEK_CUR), 0);  // position put back
  char buf[2];
  ASSERT_EQ(read(data.fd, buf, 2), 2);
  // Position 2 now equals the size, so the same descriptor that gave 0 before gives 1.
  EXPECT_EQ(_eof(data.fd), 1);
  EXPECT_EQ(_eof(-1), -1);
}

TEST(NamedStream, WriteReplacesWholeStreamAndReadsBack) {
  ScratchDir dir;
  const std::string file = dir / "doc";
  WriteFile(file, "main data");
  ASSERT_EQ(WriteNamedStream(file.c_str(), "info", "0123456789", 10), 0u);
  // A stream is an ordinary file beside the main one, named with ":" and the stream's name, so it
  // can be read back directly.
  EXPECT_EQ(ReadFile(file + ":info"), "0123456789");
  EXPECT_EQ(ReadFile(file), "main data");

  // A shorter write leaves no stale tail behind.
  ASSERT_EQ(WriteNamedStream(file.c_str(), "info", "abc", 3), 0u);
  EXPECT_EQ(ReadFile(file + ":info"), "abc");

  char buf[8] = {};
  EXPECT_EQ(ReadNamedStream(file.c_str(), "info", buf, 3), 0u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // Asking for more than the stream holds fails.
  EXPECT_EQ(ReadNamedStream(file.c_str(), "info", buf, 4), FILE_RESULT_STREAM_FAILED);
}

TEST(NamedStream, ReadingMissingStreamCreatesNothing) {
  ScratchDir dir;
  const std::string file = dir / "doc";
  WriteFile(file, "x");
  char buf[4];
  EXPECT_EQ(ReadNamedStream(file.c_str(), "none", buf, sizeof buf), FILE_RESULT_STREAM_FAILED);
  // Opening for reading must not use creation, or a failed lookup would leave an empty "doc:none"
  // behind.
  EXPECT_FALSE(testkit::FileExists(file + ":none"));
}

TEST(NamedStream, WriteDoesNotFollowPlantedLink) {
  ScratchDir dir;
  const std::string file = dir / "doc";
  WriteFile(dir / "victim", "keep me");
  // The link sits exactly where the stream file would be created; following it would overwrite the
  // victim.
  ASSERT_EQ(symlink((dir / "victim").c_str(), (file + ":info").c_str()), 0);
  EXPECT_EQ(WriteNamedStream(file.c_str(), "info", "x", 1), FILE_RESULT_STREAM_FAILED);
  EXPECT_EQ(ReadFile(dir / "victim"), "keep me");
}

TEST(NamedStream, OverlongNameFails) {
  // 5000 characters exceed the 4096-byte path limit of Linux, so both calls have to fail rather
  // than work on a shortened name.
  std::string path(5000, 'a');
  EXPECT_EQ(WriteNamedStream(path.c_str(), "s", "x", 1), FILE_RESULT_STREAM_FAILED);
  char c;
  EXPECT_EQ(ReadNamedStream(path.c_str(), "s", &c, 1), FILE_RESULT_STREAM_FAILED);
}

TEST(SetFileTimesAndOwner, SetsTimesAndOwnerOfFile) {
  if (geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  ScratchDir dir;
  WriteFile(dir / "f", "x");
  FileStat record{};
  record.accessTime = 1000000000;
  record.modificationTime = 1100000000;
  // Any owner other than 0 will do, since the file is created by root and the change must be
  // visible.
  record.owner = 65534;
  ASSERT_EQ(SetFileTimesAndOwner((dir / "f").c_str(), record), 0);
  struct stat st;
  ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_atime, 1000000000);
  EXPECT_EQ(st.st_mtime, 1100000000);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 0u);  // group unchanged
  EXPECT_EQ(SetFileTimesAndOwner((dir / "missing").c_str(), record), 1);
}

TEST(SetFileTimesAndOwner, LinkAtPathIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  ScratchDir dir;
  WriteFile(dir / "target", "x");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  struct stat before;
  ASSERT_EQ(stat((dir / "target").c_str(), &before), 0);
  FileStat record{};
  record.accessTime = 1000000000;
  record.modificationTime = 1000000000;
  record.owner = 65534;
  // The result is left unchecked on purpose: what matters is that the target keeps its owner and
  // time. Its modification time is that of its creation just now, so the old time in the record
  // would stand out.
  SetFileTimesAndOwner((dir / "link").c_str(), record);
  struct stat after;
  ASSERT_EQ(stat((dir / "target").c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
}

TEST(CopyFdData, CopiesFromPositionAndChecksSize) {
  ScratchDir dir;
  std::string content(1536 * 1024 + 7, '\0');  // more than one chunk
  // Neighbouring bytes differ by 31 modulo 256 and the pattern repeats every 256 bytes, so data
  // shifted by less than that does not compare equal.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
  WriteFile(dir / "src", content);
  struct Case {
    uint64_t size;
    DWORD result;
  } cases[] = {
      {content.size(), 0},
      {content.size() - 1, EIO},  // the source is longer than expected
      {content.size() + 1, EIO},  // the source ended early
  };
  for (const auto& c : cases) {
    // Copying starts at the current positions, so each case opens both files anew; O_TRUNC also
    // drops what the previous case wrote.
    Fd src(open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC));
    Fd dst(open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_EQ(CopyFdData(src.fd, dst.fd, 0, 0, c.size), c.result) << c.size;
    if (c.result == 0) {
      EXPECT_EQ(ReadFile(dir / "dst"), content);
    }
  }

  // From the current position: the rest of the file.
  Fd src(open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC));
  Fd dst(open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_EQ(lseek(src.fd, 100, SEEK_SET), 100);
  // 1572871 bytes less the 100 skipped leaves 1572771, and the expected size has to be that
  // remainder, not the file's size.
  EXPECT_EQ(CopyFdData(src.fd, dst.fd, 0, 0, content.size() - 100), 0u);
  EXPECT_EQ(ReadFile(dir / "dst"), content.substr(100));

  WriteFile(dir / "empty", "");
  Fd empty(open((dir / "empty").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(CopyFdData(empty.fd, dst.fd, 0, 0, 0), 0u);
}

TEST(CopyFdData, ReportsReadAndWriteErrors) {
  ScratchDir dir;
  WriteFile(dir / "src", "data");
  Fd src(open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC));
  Fd readOnly(open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC));
  // The source holds exactly the 4 bytes announced, so the size check cannot be the cause; the
  // error comes from writing to a read-only descriptor.
  EXPECT_EQ(CopyFdData(src.fd, readOnly.fd, 0, 0, 4), static_cast<DWORD>(EBADF));
  Fd dst(open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_EQ(CopyFdData(-1, dst.fd, 0, 0, 4), static_cast<DWORD>(EBADF));
}

// Where a sparse file is cheap to read: tmpfs hands out holes without
// allocating pages, other file systems fill the page cache.
std::string SparseFileDirectory(const ScratchDir& fallback) {
  struct statfs fs;
  // All three conditions matter: the directory may be missing, may be on another file system or
  // may not be writable.
  if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  return fallback.path();
}

// A sparse source larger than 4 GiB is copied whole: the copy reads to the
// end and checks the count against the 64-bit size.
TEST(CopyFdData, CopiesSparseFileLargerThanFourGiB) {
  ScratchDir dir;
  std::string path = SparseFileDirectory(dir) + "/kor-sparse-XXXXXX";
  // This is 4294975488 bytes, whose low 32 bits are 8192. A size cut to 32 bits is thus plainly
  // wrong without being zero.
  const uint64_t size = (uint64_t{1} << 32) + 8192;
  {
    // mkostemp writes the chosen name over the X's in path, which the later open and unlink rely
    // on.
    Fd fd(mkostemp(path.data(), O_CLOEXEC));
    ASSERT_GE(fd.fd, 0) << path;
    if (ftruncate(fd.fd, static_cast<off_t>(size)) != 0 || pwrite(fd.fd, "tail", 4, size - 4) != 4) {
      int err = errno;
      unlink(path.c_str());
      GTEST_SKIP() << "the file system cannot hold a " << size << "-byte file: " << strerror(err);
    }
    struct stat st;
    ASSERT_EQ(fstat(fd.fd, &st), 0);
    // st_blocks counts units of 512 bytes, so the limit is 64 MiB really allocated for a file of
    // over 4 GiB; beyond that the holes were filled in.
    if (st.st_blocks * 512 > (64 << 20)) {
      unlink(path.c_str());
      GTEST_SKIP() << "the file system does not keep files sparse";
    }
  }
  Fd src(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The open descriptor keeps the data alive, and with the name gone no later failure can leave
  // the huge file behind.
  unlink(path.c_str());
  Fd sink(open("/dev/null", O_WRONLY | O_CLOEXEC));

  ASSERT_EQ(_filelength(src.fd), static_cast<int64_t>(size));
  EXPECT_EQ(CopyFdData(src.fd, sink.fd, 0, 0, static_cast<uint64_t>(_filelength(src.fd))), 0u);
  // /dev/null keeps nothing to compare, so the source position is the evidence that everything was
  // read.
  EXPECT_EQ(static_cast<uint64_t>(lseek(src.fd, 0, SEEK_CUR)), size);

  // A size cut to 32 bits no longer passes for a whole copy.
  ASSERT_EQ(lseek(src.fd, 0, SEEK_SET), 0);
  EXPECT_EQ(CopyFdData(src.fd, sink.fd, 0, 0, static_cast<uint32_t>(size)), static_cast<DWORD>(EIO));
}

TEST(RemoveFile, RemovesFilesAndEmptyDirectories) {
  ScratchDir dir;
  WriteFile(dir / "f", "x");
  testkit::MakeDirs(dir / "d");
  EXPECT_EQ(RemoveFile((dir / "f").c_str()), 0);
  EXPECT_EQ(RemoveFile((dir / "d").c_str()), 0);
  // Removing the same name again shows the failure form: -1 with the reason in errno.
  EXPECT_EQ(RemoveFile((dir / "f").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(Kbhit, SeesWaitingByteAndLeavesItForNextRead) {
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  // Standard input is swapped for a pipe, with a duplicate kept to put it back at the end.
  int savedStdin = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(pipeFds[0], STDIN_FILENO), STDIN_FILENO);
  // An end-of-file or error mark left on stdin by its former source would otherwise affect the
  // reads below.
  clearerr(stdin);

  EXPECT_EQ(_kbhit(), FALSE);  // nothing waiting, and no blocking
  // A leftover O_NONBLOCK would make later reads fail when no data is waiting instead of blocking.
  EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFL) & O_NONBLOCK, 0);  // mode restored
  ASSERT_EQ(write(pipeFds[1], "xy", 2), 2);
  EXPECT_EQ(_kbhit(), TRUE);
  // Both bytes must arrive in order: the poll may neither swallow the "x" nor put it back behind
  // the "y".
  EXPECT_EQ(getchar(), 'x');
  EXPECT_EQ(getchar(), 'y');

  dup2(savedStdin, STDIN_FILENO);
  close(savedStdin);
  close(pipeFds[0]);
  close(pipeFds[1]);
  clearerr(stdin);
}

}  // namespace
