// Profile files: lookups, listings, edits in place, locking and link safety.
#include "definitions/compat/profile.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "definitions/tests/storefixture.h"

namespace {

using namespace defcompat;
using deftest::Read;
using deftest::Write;

// Checks the profile calls against real files in a scratch directory made for each test. The read
// tests write a file and compare what the calls return, with Get and List turning the raw buffers
// into strings. The write tests compare the whole file afterwards, so a change to lines that
// should stay untouched fails as well. The last groups cover file modes, links and several
// processes writing at once.
std::string Get(const char* section, const char* key, const std::string& path, const char* def = "DEF") {
  char buffer[512];
  GetPrivateProfileString(section, key, def, buffer, sizeof buffer, path.c_str());
  return buffer;
}

// Stops at n or at an empty text, whichever comes first. A return value of 0 therefore gives an
// empty list.
std::vector<std::string> List(const char* buffer, DWORD n) {
  std::vector<std::string> items;
  for (const char* p = buffer; p < buffer + n && *p != '\0'; p += strlen(p) + 1) items.emplace_back(p);
  return items;
}

TEST(ProfileRead, NamesAndValuesAsWritten) {
  deftest::ScratchDir dir;
  std::string file = dir / "a.ini";
  Write(file,
        "orphan=before any header\n"
        "[ Blank Inside ]\n  Key One  =  value one  \n"
        "[[Doubled]]\nk=\"quoted\"\ns='single'\nq=\"\nhalf=\"open\nk=second\n"
        "[lower]\n;comment=is an entry\nx=1\n");
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      {"BLANK INSIDE", "key one", "value one"},
      {"DOUBLED", "K", "quoted"},  // first of two entries, quotes removed
      {"doubled", "s", "single"},
      {"doubled", "q", "\""},          // a lone quote stays
      {"doubled", "half", "\"open"},   // a quote at one end only stays
      {"LOWER", ";comment", "is an entry"},
      {"lower", "missing", "DEF"},
      {"nosuch", "x", "DEF"},
      {"", "orphan", "DEF"},  // lines before the first header belong to no section
  };
  for (const Case& c : cases) EXPECT_EQ(Get(c.section, c.key, file), c.expected) << c.section << "/" << c.key;
  // A missing file behaves like a missing key and gives the default.
  EXPECT_EQ(Get("lower", "x", dir / "missing.ini"), "DEF");
}

TEST(ProfileRead, LongLinesAreReadInPiecesOf254) {
  deftest::ScratchDir dir;
  std::string file = dir / "long.ini";
  std::string value(296, 'v');
  Write(file, "[S]\nkey=" + value + "\n");
  // "key=" takes 4 of the 254 bytes in the first piece, so 250 of the 296 characters are found.
  EXPECT_EQ(Get("S", "key", file), value.substr(0, 254 - 4));
  // The remaining 46 characters are a line of their own.
  char list[1024];
  DWORD n = GetPrivateProfileSection("S", list, sizeof list, file.c_str());
  // The rest holds no '=', so the listing shows it as a plain line.
  EXPECT_EQ(List(list, n), (std::vector<std::string>{"key=" + value.substr(0, 250), value.substr(250)}));
}

TEST(ProfileRead, Numbers) {
  deftest::ScratchDir dir;
  std::string file = dir / "n.ini";
  Write(file, "[N]\nplain=12\ntrail=12abc\nneg=-5\nword=abc\nmarker=~~~Value#Not$Found~~~\nspace=  7\n");
  EXPECT_EQ(GetPrivateProfileInt("N", "plain", 99, file.c_str()), 12u);
  EXPECT_EQ(GetPrivateProfileInt("N", "trail", 99, file.c_str()), 12u);
  // A negative number is a valid number and becomes 0, not the default 99.
  EXPECT_EQ(GetPrivateProfileInt("N", "neg", 99, file.c_str()), 0u);
  EXPECT_EQ(GetPrivateProfileInt("N", "word", 99, file.c_str()), 99u);
  // The stored text equals the internal marker for a missing key, so the default comes back.
  EXPECT_EQ(GetPrivateProfileInt("N", "marker", 99, file.c_str()), 99u);
  EXPECT_EQ(GetPrivateProfileInt("N", "space", 99, file.c_str()), 7u);
  EXPECT_EQ(GetPrivateProfileInt("N", "none", 99, file.c_str()), 99u);
}

TEST(ProfileList, SectionAndNames) {
  deftest::ScratchDir dir;
  std::string file = dir / "l.ini";
  // The empty line is left out of the listing. The unnamed header ends section A but adds no name
  // to the list.
  Write(file, "[A]\n k = v \n\n; no equals\n  indented text\n[]\n[B]\nb=1\n");
  char buffer[256];
  DWORD n = GetPrivateProfileSection("a", buffer, sizeof buffer, file.c_str());
  EXPECT_EQ(List(buffer, n), (std::vector<std::string>{"k=v", "; no equals", "  indented text"}));
  n = GetPrivateProfileSectionNames(buffer, sizeof buffer, file.c_str());
  EXPECT_EQ(List(buffer, n), (std::vector<std::string>{"A", "B"}));
  // "A" and "B" with a NUL each make 4 bytes; the final NUL is not counted.
  EXPECT_EQ(n, 4u);
  // A null key lists the section, a null section the names.
  EXPECT_EQ(GetPrivateProfileString("B", nullptr, "", buffer, sizeof buffer, file.c_str()), 4u);
  // The comparison stops at the first NUL, so it sees only the first entry. The returned 4 counts
  // its three characters and their NUL.
  EXPECT_STREQ(buffer, "b=1");

  EXPECT_EQ(GetPrivateProfileSection("missing", buffer, sizeof buffer, file.c_str()), 0u);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], '\0');
  // A size of 1 cannot hold the two closing NULs, so the call has to leave the buffer alone; the
  // 'x' would show a write.
  buffer[0] = 'x';
  EXPECT_EQ(GetPrivateProfileSectionNames(buffer, 1, file.c_str()), 0u);
  EXPECT_EQ(buffer[0], 'x');
  // A list that does not fit returns size - 2 and ends with two NULs.
  char small[6];
  // "k=v" and its NUL fill 4 of the 6 bytes. The next line needs 11 more characters, so nothing of
  // it is stored and 6 - 2 = 4 is returned.
  EXPECT_EQ(GetPrivateProfileSection("A", small, sizeof small, file.c_str()), 4u);
  EXPECT_EQ(small[4], '\0');
  EXPECT_EQ(small[5], '\0');
}

TEST(ProfileWrite, SetReplacesEveryEntryAndGoesFirst) {
  deftest::ScratchDir dir;
  std::string file = dir / "w.ini";
  Write(file, "[S]\na=1\nk=old1\nb=2\nK = old2\n[T]\nk=other\n");
  ASSERT_EQ(WritePrivateProfileString("s", "k", "new", file.c_str()), 1);
  // Both spellings of the key are gone from [S], while the k of [T] stays because the next header
  // bounds the search.
  EXPECT_EQ(Read(file), "[S]\nk=new\na=1\nb=2\n[T]\nk=other\n");
  ASSERT_EQ(WritePrivateProfileString("T", "k", nullptr, file.c_str()), 1);
  EXPECT_EQ(Read(file), "[S]\nk=new\na=1\nb=2\n[T]\n");
  // [T] is now the last line of the file, so this entry is appended rather than inserted.
  ASSERT_EQ(WritePrivateProfileString("T", "x", "1", file.c_str()), 1);
  EXPECT_EQ(Read(file), "[S]\nk=new\na=1\nb=2\n[T]\nx=1\n");
  ASSERT_EQ(WritePrivateProfileString("New", "y", "2", file.c_str()), 1);
  // An unknown section is added at the end of the file.
  EXPECT_EQ(Read(file), "[S]\nk=new\na=1\nb=2\n[T]\nx=1\n[New]\ny=2\n");
}

TEST(ProfileWrite, DeleteSections) {
  deftest::ScratchDir dir;
  std::string file = dir / "d.ini";
  Write(file, "top=1\n[A]\na=1\n[B]\nb=1\n[C]\nc=1\n");
  ASSERT_EQ(WritePrivateProfileString("B", nullptr, nullptr, file.c_str()), 1);
  // The line before the first header belongs to no section and survives, and [C] moves up behind
  // [A].
  EXPECT_EQ(Read(file), "top=1\n[A]\na=1\n[C]\nc=1\n");
  ASSERT_EQ(WritePrivateProfileString("C", nullptr, nullptr, file.c_str()), 1);
  EXPECT_EQ(Read(file), "top=1\n[A]\na=1\n");
  // Deleting a section that does not exist succeeds, whereas a null section fails with or without
  // a key.
  EXPECT_EQ(WritePrivateProfileString("nosuch", nullptr, nullptr, file.c_str()), 1);
  EXPECT_EQ(WritePrivateProfileString(nullptr, nullptr, nullptr, file.c_str()), 0);
  EXPECT_EQ(WritePrivateProfileString(nullptr, "k", "v", file.c_str()), 0);
}

TEST(ProfileWrite, MissingFileIsCreatedWithMode0664) {
  deftest::ScratchDir dir;
  std::string a = dir / "a.ini", b = dir / "b.ini";
  // Under this umask a plain creation with 0664 would give 0644, so the mode checks below depend
  // on the explicit fchmod. The umask belongs to the whole process and is restored after the
  // calls.
  mode_t old = umask(022);
  EXPECT_EQ(WritePrivateProfileString("S", "k", "v", a.c_str()), 1);
  EXPECT_EQ(WritePrivateProfileString("S", "k", nullptr, b.c_str()), 1);
  umask(old);
  EXPECT_EQ(Read(a), "[S]\nk=v\n");
  EXPECT_EQ(deftest::ModeOf(a), 0664u);
  // Deleting a key from a missing file still creates the file, with nothing in it.
  EXPECT_EQ(Read(b), "");
  EXPECT_EQ(deftest::ModeOf(b), 0664u);
  // A last line without line end is ended before a section is appended.
  Write(a, "[S]\nk=v");
  EXPECT_EQ(WritePrivateProfileString("T", "x", "1", a.c_str()), 1);
  EXPECT_EQ(Read(a), "[S]\nk=v\n[T]\nx=1\n");
}

TEST(ProfileWrite, LinksAreNeverFollowed) {
  deftest::ScratchDir dir;
  std::string target = dir / "target", link = dir / "usage.dat";
  Write(target, "[S]\nk=secret\n");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(WritePrivateProfileString("S", "k", "overwritten", link.c_str()), 0);
  // Reading refuses the link too, so the default comes back instead of the target's value.
  EXPECT_EQ(Get("S", "k", link), "DEF");
  EXPECT_EQ(Read(target), "[S]\nk=secret\n");
}

TEST(ProfileWrite, SecondNamesAreNeverWritten) {
  deftest::ScratchDir dir;
  std::string target = dir / "target", second = dir / "usage.dat";
  Write(target, "[S]\nk=secret\n");
  // The file now has two names and a link count of 2, which refuses every open for writing but not
  // for reading.
  ASSERT_EQ(link(target.c_str(), second.c_str()), 0);
  EXPECT_EQ(WritePrivateProfileString("S", "k", "overwritten", second.c_str()), 0);
  EXPECT_EQ(WritePrivateProfileString("S", nullptr, nullptr, second.c_str()), 0);
  EXPECT_EQ(Read(target), "[S]\nk=secret\n");
  EXPECT_EQ(Get("S", "k", second), "secret");
}

// Writers in several processes each add their own keys; none is lost.
TEST(ProfileWrite, ConcurrentProcessesKeepEveryEntry) {
  deftest::ScratchDir dir;
  std::string file = dir / "shared.ini";
  constexpr int kWriters = 3, kKeys = 60;
  // Each write reads the whole file and puts back a changed version. If two processes overlapped
  // there, the later one would write over the other's entry. The first writes also compete to
  // create the file.
  EXPECT_TRUE(deftest::RunInChildren(kWriters, [&](int w) {
    bool ok = true;
    for (int k = 0; k < kKeys; ++k) {
      std::string key = "w" + std::to_string(w) + "k" + std::to_string(k);
      // The result is accumulated, so a failed write does not stop the remaining keys but still
      // makes the child report failure.
      ok &= WritePrivateProfileString("S", key.c_str(), "1", file.c_str()) == 1;
    }
    return ok;
  }));
  // The 180 entries take at most 8 bytes each, such as "w2k59=1" and its NUL, so the list is not
  // cut and the count is exact.
  std::vector<char> buffer(65536);
  DWORD n = GetPrivateProfileSection("S", buffer.data(), static_cast<DWORD>(buffer.size()), file.c_str());
  EXPECT_EQ(List(buffer.data(), n).size(), static_cast<size_t>(kWriters * kKeys));
}

TEST(ProfileNames, CompareNoCase) {
  EXPECT_EQ(CompareNoCase("DefDates", "DEFDATES"), 0);
  // The shorter name is tried on either side, since a comparison that stopped at the end of one
  // name would call them equal.
  EXPECT_NE(CompareNoCase("abc", "ab"), 0);
  EXPECT_NE(CompareNoCase("ab", "abc"), 0);
}

}  // namespace
