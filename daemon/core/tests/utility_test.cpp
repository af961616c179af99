/*
 * Checks the daemon's general helpers for text, scan status, directories, file attributes and
 * account names. The text cases work on local buffers, while the file cases build what they need
 * in a scratch directory. Return conventions differ between helpers and are part of what is
 * checked, such as 0 for success beside 1 for a path without a separator.
 */
#include "daemon/core/utility.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/platform/sysinfo.h"
#include "testkit/scratchdir.h"

namespace {

using testkit::ScratchDir;

// The '#' fill keeps a missing or misplaced terminator from being hidden by zero bytes. `size`
// counts the terminator and must not exceed the 128 bytes of `out`.
std::string Shorten(const std::string& path, size_t size) {
  char out[128];
  memset(out, '#', sizeof(out));
  ShortenPathForDisplay(path.c_str(), out, size);
  return out;
}

TEST(ShortenPathForDisplay, Cases) {
  // The last component is kept whole and the front is cut: 3 characters, 3 dots, 9 of "/name.txt"
  // and the terminator make 16.
  EXPECT_EQ(Shorten("/very/long/dir/name.txt", 16), "/ve.../name.txt");
  EXPECT_EQ(Shorten("/very/long/dir/name.txt", 24), "/very/long/dir/name.txt");
  const std::string flat = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";  // 40, no "/"
  EXPECT_EQ(Shorten(flat, 10), "...89ABCD");  // "..." and the last six
  // The last component does not fit: the tail with "/..." in front.
  EXPECT_EQ(Shorten("/dir/averyveryverylongfilename", 12), "/...ilename");
  EXPECT_EQ(Shorten("abcdef", 4), "...");
  // Below four bytes there is no room for the dots and a terminator, so just the tail is kept.
  EXPECT_EQ(Shorten("abcdef", 3), "ef");
  EXPECT_EQ(Shorten("/abcdef", 4), "...");
}

TEST(TextHelpers, ReplaceAllAndMultiString) {
  char text[64] = "a~b~~c";
  // Inserted text is not searched again, or a replacement containing the pattern would never end.
  // The text grows in place, so the buffer needs spare room.
  EXPECT_STREQ(ReplaceAll(text, "~", "~~"), "a~~b~~~~c");
  strcpy(text, "one two one");
  EXPECT_STREQ(ReplaceAll(text, "one", "1"), "1 two 1");
  strcpy(text, "aaa");
  EXPECT_STREQ(ReplaceAll(text, "a", ""), "");

  char list[64] = {};
  // The result is the list's size with both closing zeros: 3 + 1 + 1 = 5. A duplicate differing
  // only in case adds nothing, and "de" brings it to 4 + 3 + 1 = 8.
  EXPECT_EQ(AddToMultiString(list, "abc"), 5u);
  EXPECT_EQ(AddToMultiString(list, "ABC"), 5u);
  EXPECT_EQ(AddToMultiString(list, "de"), 8u);
  EXPECT_EQ(memcmp(list, "abc\0de\0\0", 8), 0);

  EXPECT_EQ(HasPrefix("DEBUG=SCAN", "DEBUG=", 6), 1);
  EXPECT_EQ(HasPrefix("DEBUG", "DEBUG=", 6), 0);
  EXPECT_EQ(HasPrefix("debug=", "DEBUG=", 6), 0);
}

TEST(ScanStatus, RunningOrNot) {
  for (DWORD status : {4u, 9u, 10u, 12u, 16u}) EXPECT_FALSE(IsScanRunning(status)) << status;
  for (DWORD status : {1u, 2u, 3u, 5u, 7u, 8u}) EXPECT_TRUE(IsScanRunning(status)) << status;
}

TEST(Directories, CreateWithParents) {
  ScratchDir dir;
  std::string a = dir / "a";
  ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
  // Both missing levels are made with mode 0700, and a repeat on an existing path also returns 0.
  EXPECT_EQ(CreateDirectoryPath((a + "/b/c").c_str()), 0);
  struct stat st;
  for (const std::string& made : {a + "/b", a + "/b/c"}) {
    ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "an existing directory is left alone";
  EXPECT_EQ(CreateDirectoryPath((a + "/b/c").c_str()), 0);
  EXPECT_EQ(CreateDirectoryPath("noseparator"), 1);

  // The last component is taken as a file name and is not created.
  EXPECT_EQ(CreateParentDirs((dir / "x/y/file.txt").c_str()), 0);
  EXPECT_EQ(stat((dir / "x/y").c_str(), &st), 0);
  EXPECT_NE(stat((dir / "x/y/file.txt").c_str(), &st), 0);
  EXPECT_EQ(CreateParentDirs("file.txt"), 1);

  // A file in the way.
  FILE* f = fopen((dir / "plain").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(CreateDirectoryPath((dir / "plain/sub").c_str()), -1);
}

TEST(FileInformation, AttributesAndMask) {
  ScratchDir dir;
  std::string path = dir / "f";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(GetFileAttributes(path.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributes(dir.path().c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  // A missing file yields 0, which neither existing kind returns.
  EXPECT_EQ(GetFileAttributes((dir / "missing").c_str()), 0u);

  FileStat record;
  ASSERT_EQ(GetFileInfo(path.c_str(), &record), 0);
  // A fixed time in the past would expose a mask call that touched the file and moved its
  // modification time to now.
  record.modificationTime = 1000000000;
  record.accessTime = 1000000000;
  ASSERT_EQ(SetFileInfo(path.c_str(), record), 0);
  MaskFileAttributes(path.c_str(), static_cast<DWORD>(-4));
  FileStat after;
  ASSERT_EQ(GetFileInfo(path.c_str(), &after), 0);
  EXPECT_EQ(after.modificationTime, 1000000000u);
  MaskFileAttributes((dir / "missing").c_str(), 0);  // nothing happens
}

TEST(Accounts, LookupAccountSid) {
  Sid identity{};
  // A nonzero start value shows that the lookup itself resets the marker to 0.
  identity.marker = 77;
  char name[48];
  char domain[48];
  DWORD nameLength = sizeof(name);
  DWORD domainLength = sizeof(domain);
  ASSERT_EQ(LookupAccountSid(nullptr, &identity, name, &nameLength, domain, &domainLength), 0);
  const char* expected = geteuid() == 0 ? "root" : "nobody";
  EXPECT_STREQ(name, expected);
  EXPECT_EQ(nameLength, strlen(expected) + 1);
  EXPECT_STREQ(identity.text, expected);
  EXPECT_EQ(identity.marker, 0);

  char host[256];
  DWORD size = sizeof(host);
  std::string computer = GetComputerName(host, &size) ? host : "localhost.localdomain";
  size_t dot = computer.find('.');
  // The expected domain starts at the first dot and includes it: "localhost.localdomain" gives
  // ".localdomain". Without a dot it is the whole name.
  std::string expectedDomain = dot == std::string::npos ? computer : computer.substr(dot);
  EXPECT_EQ(domain, expectedDomain.substr(0, sizeof(domain) - 1));
  // The length reported is that of the uncut domain plus its terminator, even where the text was
  // cut to the buffer.
  EXPECT_EQ(domainLength, expectedDomain.size() + 1);
}

}  // namespace
