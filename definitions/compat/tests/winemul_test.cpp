// The Windows-style file, search, time and character emulation.
#include "definitions/compat/winemul.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "definitions/tests/storefixture.h"

namespace {

using namespace defcompat;
using deftest::Read;
using deftest::Write;

// Runs the emulated calls on real files in scratch directories and checks both what they return
// and what they leave on disk. Most tests build a few files, call the emulation with its own
// numeric codes, then read content or mode back. The search tests go through Search, which walks
// one pattern from first match to close and returns the names in the order delivered, so their
// expected lists fix the order too. Locale and PATH belong to the whole process, so the tests that
// change them put them back.
std::vector<std::string> Search(const std::string& pattern) {
  std::vector<std::string> names;
  WIN32_FIND_DATA data;
  HANDLE h = FindFirstFile(pattern.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    // This compares addresses, not text: pName must point into the caller's own structure, even
    // though the data was copied there.
    EXPECT_EQ(data.pName, data.cFileName);
    names.emplace_back(data.cFileName);
  } while (FindNextFile(h, &data));
  EXPECT_EQ(FindNextFile(h, &data), 0);  // stays at the end
  EXPECT_EQ(FindClose(h), 1);
  return names;
}

TEST(FindFile, PatternsMatchWholeNames) {
  deftest::ScratchDir dir;
  for (const char* name : {"abc", "ac", "abbc", "abcd", "x.dat", "y"}) Write(dir / name, "");
  // A directory is listed like a file, so "sub" appears in the full listings below.
  mkdir((dir / "sub").c_str(), 0755);
  using V = std::vector<std::string>;
  // "abc" matches with '?' as 'b' and "ac" with '?' as nothing. "abbc" has one character too many,
  // and "abcd" fails because the pattern must cover the whole name.
  EXPECT_EQ(Search(dir / "a?c"), (V{"abc", "ac"}));  // '?' is one character or none
  // "*.*" also takes names without a dot, such as "y", as well as the entries "." and "..".
  EXPECT_EQ(Search(dir / "*.*"), (V{".", "..", "abbc", "abc", "abcd", "ac", "sub", "x.dat", "y"}));
  EXPECT_EQ(Search(dir / "*.dat"), (V{"x.dat"}));
  EXPECT_EQ(Search(dir / "*"), Search(dir / "*.*"));
  // An empty list means FindFirstFile gave INVALID_HANDLE_VALUE, since Search stores a name before
  // it asks for the next.
  EXPECT_TRUE(Search(dir / "").empty());  // a path ending in '/'
  EXPECT_TRUE(Search(dir / "nomatch*").empty());
}

TEST(FindFile, MultibyteCharacterIsOneCharacter) {
  const char* old = setlocale(LC_CTYPE, nullptr);
  // Copied, because the string setlocale returns may be overwritten by the next setlocale call.
  std::string saved = old != nullptr ? old : "C";
  if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  deftest::ScratchDir dir;
  // The two bytes c3 a9 are one UTF-8 character. The name has four bytes, so a byte-wise '?' could
  // not match it with "a?z".
  Write(dir / "a\xc3\xa9z", "");
  EXPECT_EQ(Search(dir / "a?z"), (std::vector<std::string>{"a\xc3\xa9z"}));
  setlocale(LC_CTYPE, saved.c_str());
}

TEST(FindFile, LinksAreNotListed) {
  deftest::ScratchDir dir;
  Write(dir / "file", "");
  // The link leads to an existing directory, so a lookup that followed it would succeed and the
  // link would show up.
  ASSERT_EQ(symlink("/etc", (dir / "link").c_str()), 0);
  EXPECT_EQ(Search(dir / "*"), (std::vector<std::string>{".", "..", "file"}));
  EXPECT_EQ(GetFileAttributes((dir / "link").c_str()), kInvalidDword);
}

TEST(FileHandles, DispositionsAndIo) {
  deftest::ScratchDir dir;
  std::string path = dir / "f.bin";
  // Access 3 is GENERIC_READ with GENERIC_WRITE, and 0x10 is FILE_SHARE_REQUIRED.
  HANDLE h = CreateFile(path.c_str(), 3, 0x10, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_EQ(WriteFile(h, "hello", 5, &n, nullptr), 1);
  EXPECT_EQ(n, 5u);
  // From offset 1 of "hello" the next three bytes are "ell"; the zeroed buffer supplies the
  // terminator.
  EXPECT_EQ(SetFilePointer(h, 1, nullptr, FILE_BEGIN), 1u);
  char buf[8] = {};
  EXPECT_EQ(ReadFile(h, buf, 3, &n, nullptr), 1);
  EXPECT_STREQ(buf, "ell");
  // One before the end of 5 bytes is offset 4, and SetEndOfFile cuts the file there.
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_END), 4u);
  EXPECT_EQ(SetEndOfFile(h), 1);
  EXPECT_EQ(GetFileSize(h, nullptr), 4u);
  // From offset 4 this would land at -6, which is refused.
  EXPECT_EQ(SetFilePointer(h, -10, nullptr, FILE_CURRENT), kInvalidDword);
  EXPECT_EQ(CloseHandle(h), 1);
  EXPECT_EQ(CloseHandle(INVALID_HANDLE_VALUE), 0);

  EXPECT_EQ(CreateFile(path.c_str(), 1, 0x10, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  // The file exists, so the refusal comes from the share mode, which lacks 0x10.
  EXPECT_EQ(CreateFile(path.c_str(), 1, 0x20, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateFile(dir.path().c_str(), 1, 0x10, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  // CREATE_ALWAYS empties the existing 4-byte file. Access 2 is write alone, so the read below
  // fails.
  h = CreateFile(path.c_str(), 2, 0x10, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileSize(h, nullptr), 0u);
  EXPECT_EQ(ReadFile(h, buf, 1, &n, nullptr), 0);  // no read access
  CloseHandle(h);
}

TEST(FileHandles, ZeroLengthWriteTouchesTheFile) {
  deftest::ScratchDir dir;
  std::string path = dir / "t";
  Write(path, "data");
  deftest::Age(path, 1000);
  HANDLE h = _lopen(path.c_str(), 2);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 7;
  // A plain POSIX write of no bytes leaves the modification time of a file alone, so the emulation
  // has to update it itself, without changing the content.
  EXPECT_EQ(WriteFile(h, "", 0, &n, nullptr), 1);
  CloseHandle(h);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, time(nullptr) - 100);
  EXPECT_EQ(Read(path), "data");
}

TEST(FileHandles, OpenFileSearchesPathAndFillsRecord) {
  deftest::ScratchDir dir;
  Write(dir / "tool.txt", "x");
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  // The two leading colons make empty PATH entries, which the search has to get past to reach the
  // scratch directory.
  setenv("PATH", ("::" + dir.path()).c_str(), 1);
  OFSTRUCT record{};
  HANDLE h = OpenFile("tool.txt", &record, OF_READ);
  // Restored before the first assertion, so a failure cannot leave the changed PATH to later
  // tests.
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The record holds the full path that was found, not the bare name asked for; OF_REOPEN depends
  // on this.
  EXPECT_EQ(std::string(record.szPathName), dir / "tool.txt");
  EXPECT_EQ(record.cBytes, kOfStructSize);
  CloseHandle(h);
  h = OpenFile(nullptr, &record, OF_READ | OF_REOPEN);  // the record's path again
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // With OF_REOPEN the path comes from the record, so passing a name as well is refused.
  EXPECT_EQ(OpenFile("tool.txt", &record, OF_READ | OF_REOPEN), INVALID_HANDLE_VALUE);
  // Null means success here: the request opens nothing, so there is no handle to close.
  EXPECT_EQ(OpenFile((dir / "tool.txt").c_str(), &record, OF_EXIST), nullptr);
  EXPECT_EQ(OpenFile((dir / "none").c_str(), &record, OF_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(record.nErrCode, static_cast<DWORD>(ENOENT));
  EXPECT_EQ(OpenFile((dir / "tool.txt").c_str(), &record, OF_DELETE), nullptr);
  EXPECT_FALSE(deftest::Exists(dir / "tool.txt"));
}

TEST(FileOps, AttributesCopyMove) {
  deftest::ScratchDir dir;
  std::string f = dir / "f";
  Write(f, "content");
  // Sets a known mode, whatever the umask gave the new file.
  chmod(f.c_str(), 0644);
  EXPECT_EQ(GetFileAttributes(f.c_str()), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(SetFileAttributes(f.c_str(), FILE_ATTRIBUTE_READONLY), 1);
  EXPECT_EQ(deftest::ModeOf(f), 0444u);
  EXPECT_EQ(GetFileAttributes(f.c_str()), FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_READONLY);
  // Going back to normal restores the owner's write bit alone: 0444 becomes 0644.
  EXPECT_EQ(SetFileAttributes(f.c_str(), FILE_ATTRIBUTE_NORMAL), 1);
  EXPECT_EQ(deftest::ModeOf(f), 0644u);
  // 0x200 is FILE_ATTRIBUTE_DIRECTORY, which cannot be set on a file.
  EXPECT_EQ(SetFileAttributes(f.c_str(), 0x200), 0);

  std::string copy = dir / "copy";
  EXPECT_EQ(CopyFile(f.c_str(), copy.c_str(), 1), 1);
  EXPECT_EQ(Read(copy), "content");
  // The same call now fails because the last argument forbids replacing the copy just made.
  EXPECT_EQ(CopyFile(f.c_str(), copy.c_str(), 1), 0);
  mkdir((dir / "d").c_str(), 0755);
  // Even with the replace flag a file does not take the place of a directory. The source survives,
  // as the next moves need it.
  EXPECT_EQ(MoveFileEx(f.c_str(), (dir / "d").c_str(), MOVEFILE_REPLACE_EXISTING), 0);
  EXPECT_EQ(MoveFileEx(f.c_str(), copy.c_str(), 0), 0);
  EXPECT_EQ(MoveFileEx(f.c_str(), copy.c_str(), MOVEFILE_REPLACE_EXISTING), 1);
  EXPECT_EQ(DeleteFile((dir / "d").c_str()), 0);
  EXPECT_EQ(DeleteFile(copy.c_str()), 1);
}

TEST(FileOps, LinksAreNeverWrittenThrough) {
  deftest::ScratchDir dir;
  std::string target = dir / "target", link = dir / "link";
  Write(target, "keep");
  chmod(target.c_str(), 0644);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  Write(dir / "src", "new");
  EXPECT_EQ(CopyFile((dir / "src").c_str(), link.c_str(), 0), 0);
  EXPECT_EQ(SetFileAttributes(link.c_str(), FILE_ATTRIBUTE_READONLY), 0);
  // Opening through the link would empty the target at once, before any write.
  EXPECT_EQ(CreateFile(link.c_str(), 2, 0x10, nullptr, TRUNCATE_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(_lcreat(link.c_str(), 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(DeleteFile(link.c_str()), 0);
  // The failure results alone prove little; the unchanged content and mode show that nothing
  // reached the target.
  EXPECT_EQ(Read(target), "keep");
  EXPECT_EQ(deftest::ModeOf(target), 0644u);
}

// A hard link planted in a directory others may write is a second name of
// any file: neither a copy nor a mode change goes through it.
TEST(FileOps, SecondNamesAreNeverWrittenThrough) {
  deftest::ScratchDir dir;
  std::string target = dir / "target", second = dir / "second";
  Write(target, "keep");
  chmod(target.c_str(), 0644);
  // Unlike a symbolic link, a hard link looks like any regular file; its link count of 2 gives it
  // away.
  ASSERT_EQ(link(target.c_str(), second.c_str()), 0);
  Write(dir / "src", "new");
  EXPECT_EQ(CopyFile((dir / "src").c_str(), second.c_str(), 0), 0);
  EXPECT_EQ(SetFileAttributes(second.c_str(), FILE_ATTRIBUTE_READONLY), 0);
  EXPECT_EQ(Read(target), "keep");
  EXPECT_EQ(deftest::ModeOf(target), 0644u);
  // With its one name again it is an ordinary target.
  ASSERT_EQ(unlink(target.c_str()), 0);
  EXPECT_EQ(CopyFile((dir / "src").c_str(), second.c_str(), 0), 1);
  EXPECT_EQ(Read(second), "new");
}

TEST(TempNames, FixedAndCreated) {
  deftest::ScratchDir dir;
  // Room for kMaxPath characters and the terminator.
  char name[4097];
  std::string plain = dir.path();
  // A given number is returned as it is and written in hexadecimal after the prefix, so 0x1a gives
  // "ab1a.tmp". No file is created.
  EXPECT_EQ(GetTempFileName(plain.c_str(), "ab", 0x1a, name), 0x1au);
  EXPECT_EQ(std::string(name), plain + "/ab1a.tmp");
  EXPECT_FALSE(deftest::Exists(name));
  EXPECT_EQ(GetTempFileName(plain.c_str(), "ab", 0x100000, name), 0u);
  // Created names only in a private directory.
  chmod(plain.c_str(), 0700);
  unsigned first = GetTempFileName(plain.c_str(), "pre", 0, name);
  ASSERT_NE(first, 0u);
  EXPECT_TRUE(deftest::Exists(name));
  // The first file still exists, so its number cannot be handed out again.
  unsigned second = GetTempFileName(plain.c_str(), "pre", 0, name);
  EXPECT_NE(second, first);
  // Now others may write the directory, so the same request fails.
  chmod(plain.c_str(), 0777);
  EXPECT_EQ(GetTempFileName(plain.c_str(), "pre", 0, name), 0u);
}

TEST(Times, Conversions) {
  FILETIME ft;
  UnixTimeToFileTime(0, &ft);
  // 1601 to 1970 is 11644473600 seconds, times 10000000 units of 100 nanoseconds.
  EXPECT_EQ((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, 116444736000000000ull);
  EXPECT_EQ(FileTimeToUnixTime(&ft), 0);
  WORD date = 0, time = 0;
  // The date packs years since 1980, month and day, here 31 January 2024. The time packs hours,
  // minutes and two-second steps, here 13:05:20.
  ASSERT_EQ(DosDateTimeToFileTime(static_cast<WORD>((44 << 9) | (1 << 5) | 31), static_cast<WORD>((13 << 11) | (5 << 5) | 10), &ft), 1);
  ASSERT_EQ(FileTimeToDosDateTime(&ft, &date, &time), 1);
  EXPECT_EQ(date, (44 << 9) | (1 << 5) | 31);
  EXPECT_EQ(time, (13 << 11) | (5 << 5) | 10);
  // Month and day are both 0 in this date.
  EXPECT_EQ(DosDateTimeToFileTime(0x7200, 0, &ft), 0);
  // 31 two-second steps would be 62 seconds.
  EXPECT_EQ(DosDateTimeToFileTime((1 << 5) | 1, 31, &ft), 0);
  EXPECT_EQ(DosDateTimeToFileTime((13 << 5) | 1, 0, &ft), 0);
  UnixTimeToFileTime(0, &ft);
  EXPECT_EQ(FileTimeToDosDateTime(&ft, &date, &time), 0);  // before 1980
}

TEST(Characters, CaseAndCompare) {
  // The value 97 is the character 'a' itself, not an address, and 65 is 'A'.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(CharUpper(reinterpret_cast<char*>(97))), 65u);
  char text[] = "MiXed";
  EXPECT_EQ(CharLower(text), text);
  EXPECT_STREQ(text, "mixed");
  EXPECT_EQ(CharUpperBuff(text, 2), 2u);
  EXPECT_STREQ(text, "MIxed");
  // Flag 1 ignores case, and length -1 means up to the terminator.
  EXPECT_EQ(CompareString(1, 1, "ABC", -1, "abc", 3), CSTR_EQUAL);
  EXPECT_EQ(CompareString(1, 0, "abc", 2, "abd", 2), CSTR_EQUAL);
  EXPECT_EQ(CompareString(1, 0, "a", -1, "b", -1), CSTR_LESS_THAN);
  // Locale 3 is not accepted; 0 is the error result, distinct from the three orderings.
  EXPECT_EQ(CompareString(3, 0, "a", -1, "b", -1), 0);
  const char* s = "ab";
  EXPECT_EQ(CharPrev(s, s + 2), s + 1);
  EXPECT_EQ(CharNext(s + 2), s + 2);
  char number[32];
  EXPECT_STREQ(_ultoa(255, number, 16), "ff");
  EXPECT_STREQ(_ultoa(8, number, 8), "10");
  char out[8];
  BOOL used = 1;
  // Size 0 asks for the room needed: three characters and the terminator. It also has to clear the
  // flag, which starts at 1.
  EXPECT_EQ(WideCharToMultiByte(1, 0, L"abc", -1, nullptr, 0, nullptr, &used), 4);
  EXPECT_EQ(WideCharToMultiByte(1, 0, L"abc", -1, out, sizeof out, nullptr, &used), 4);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(used, 0);
}

}  // namespace
