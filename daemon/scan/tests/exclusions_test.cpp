/*
 * Pins how folder exclusions, extension lists and the administrator's set are matched, using
 * settings filled in by hand instead of a registry. The folder cases each build a fresh
 * ExclusionList, add one entry and check that the list lookup and the one-off comparison agree.
 * The administrator cases go through InstallAdminExclusions, which replaces a set shared by the
 * whole process, so they end with ClearAdminExclusions to leave nothing to later tests. The last
 * case reloads a caller's own list under a lock that records the order of its calls.
 */
#include "daemon/scan/exclusions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "daemon/scan/tests/scanlist_debugtext.h"

namespace {

// `excluded` says only whether the path matches. Which non-zero result is expected follows from
// `subfolders`.
struct FolderCase {
  const char* exclusion;
  DWORD subfolders;
  const char* path;
  bool excluded;
};

const FolderCase kFolderCases[] = {
    // Literal folders.
    {"/tmp", 0, "/tmp", true},
    {"/tmp", 0, "/tmp/a", false},
    {"/tmp", 1, "/tmp/a/b", true},
    {"/tmp", 1, "/tmpx", false},
    {"/var/log/", 0, "/var/log", true},
    {"/", 1, "/anything/at/all", true},
    {"/", 0, "/x", false},
    {"/Tmp", 1, "/tmp", false},  // case-sensitive
    {"//opt//app", 1, "/opt/app", false},  // no collapsing without wildcards
    {"/srv/[old]", 0, "/srv/[old]", true},
    // Wildcards.
    {"/home/*/cache", 0, "/home/alice/cache", true},
    {"/home/*/cache", 0, "/home/alice/x/cache", false},
    {"/home/*/cache", 0, "/home/alice/cache/y", false},
    {"/home/*/cache", 1, "/home/alice/cache/y", true},
    {"/data/file?.d", 0, "/data/file1.d", true},
    {"/data/file?.d", 0, "/data/file12.d", false},
    {"/data/file?.d", 0, "/data/file1xd", false},  // the dot is literal
    {"//opt//ap?", 0, "/opt/app", true},
    {"/*", 0, "/", true},
    {"/*", 0, "/usr", false},
    {"/*", 1, "/usr/lib", true},
    {"/home/*/cache", 0, "/home/alice", false},  // exclusion has more names
    // Folder names holding characters a regular expression gives a meaning.
    {"/srv/[old]*", 0, "/srv/[old]1", true},
    {"/srv/[old]*", 0, "/srv/o1", false},
    {"/srv/[old]/*", 0, "/srv/[old]/x", true},
    {"/srv/a[b?", 0, "/srv/a[bc", true},
    {"/srv/^a$?", 0, "/srv/^a$b", true},
    {"/srv/a\\b?", 0, "/srv/a\\bc", true},
    {"/srv/a\\b?", 0, "/srv/abc", false},
    {"/srv/a+b*", 0, "/srv/a+bc", true},
    {"/srv/a+b*", 0, "/srv/aabc", false},
};

TEST(ExclusionsTest, FolderMatching) {
  for (const FolderCase& c : kFolderCases) {
    SCOPED_TRACE(std::string(c.exclusion) + " / " + c.path + (c.subfolders ? " (subfolders)" : ""));
    ExclusionList list;
    ASSERT_EQ(0u, AddExclusion(&list, "FileSystem", 0, c.exclusion, c.subfolders));
    // The result tells which kind of entry matched, not where the path lies. "/tmp" with flag 1
    // gives kExcludedWithSubfolders for "/tmp/a/b", and with flag 0 it gives kExcludedNoSubfolders
    // for "/tmp" itself.
    DWORD expected = !c.excluded ? 0 : c.subfolders ? kExcludedWithSubfolders : kExcludedNoSubfolders;
    EXPECT_EQ(expected, IsPathExcluded(&list, "FileSystem", 0, c.path));
    // The one-off comparison compiles on the spot and agrees with the list.
    bool wildcard = std::string(c.exclusion).find_first_of("*?") != std::string::npos;
    // Only "*" and "?" make an exclusion a wildcard one. "/srv/[old]" has brackets but neither of
    // these, so it takes the literal comparison.
    if (wildcard) {
      EXPECT_EQ(c.excluded, isSubPathRegEx(c.path, c.exclusion, c.subfolders));
    } else {
      EXPECT_EQ(c.excluded, PathMatchesExclusion(c.path, c.exclusion, c.subfolders));
    }
  }
}

TEST(ExclusionsTest, WildcardNamesAreCompiledWhenAdded) {
  ExclusionList list;
  ASSERT_EQ(0u, AddExclusion(&list, "FileSystem", 0, "/srv/[old]/ca?he/x", 0));
  const ExclusionNode* node = list.head;
  ASSERT_TRUE(node->wildcard);
  // The path splits into "srv", "[old]", "ca?he" and "x", so index 1 is the bracketed name and
  // index 2 the one with a wildcard.
  ASSERT_EQ(4u, node->tokens.size());
  EXPECT_TRUE(node->tokens[1].expression.empty());  // "[old]" has no wildcard: plain compare
  ASSERT_TRUE(node->tokens[2].regex);
  EXPECT_FALSE(node->tokens[2].badExpression);
  EXPECT_EQ("^ca.he$", node->tokens[2].expression);
  // "*" becomes ".*", while "[", ".", "\", "^" and "$" are escaped to stand for themselves. The
  // anchors make the expression cover a whole name, not a part of it.
  EXPECT_EQ("^a\\[b\\.c.*\\\\\\^\\$$", WildcardToRegex("a[b.c*\\^$"));
}

TEST(ExclusionsTest, DebugLinesOfAWildcardComparison) {
  // The capture must exist before the comparison runs, since it collects the debug lines written
  // from then on.
  DebugText capture;
  ExclusionList list;
  AddExclusion(&list, "FileSystem", 0, "/home/*", 1);
  // "home" is compared as plain text and "bob" through the expression made from "*". The
  // exclusion's names are then used up while "x" is left over, which makes the path a subfolder.
  EXPECT_EQ(kExcludedWithSubfolders, IsPathExcluded(&list, "FileSystem", 0, "/home/bob/x"));
  std::string text = capture.Text();
  EXPECT_NE(std::string::npos, text.find("folder names to be compared : Exclusion = 'home', Path = 'home' \n"));
  EXPECT_NE(std::string::npos, text.find("The regular expression '^.*$' matched 'bob' \n"));
  EXPECT_NE(std::string::npos, text.find("so the given path is a subfolder.\n"));
  EXPECT_NE(std::string::npos, text.find("Exclusion matched the filepath or its a sub folder.\n"));
}

TEST(ExclusionsTest, OnlyEntriesOfTheSameStorageAndVolumeCount) {
  ExclusionList list;
  AddExclusion(&list, "FileSystem", 3, "/srv", 0);
  AddExclusion(&list, "FileSystem", 0, "/srv", 1);  // newest first: decides
  EXPECT_EQ(kExcludedWithSubfolders, IsPathExcluded(&list, "FileSystem", 0, "/srv"));
  // The newer entry, for volume 0, is passed over because its volume differs. Volume 0 is no
  // catch-all either: the query for volume 4 finds nothing.
  EXPECT_EQ(kExcludedNoSubfolders, IsPathExcluded(&list, "FileSystem", 3, "/srv"));
  EXPECT_EQ(0u, IsPathExcluded(&list, "FileSystem", 4, "/srv"));
  EXPECT_EQ(0u, IsPathExcluded(&list, "Other", 0, "/srv"));
  EXPECT_EQ(0u, IsPathExcluded(nullptr, "FileSystem", 0, "/srv"));
}

// Each case gives a comma-separated list, an extension without its dot, and the expected 1 or 0.
// In "a*b?" against "aXbbY" the star has to take "Xb": stopping at "X" would leave "Y" over after
// the "?". "aXb" fails because nothing remains for the "?".
TEST(ExclusionsTest, ExtensionLists) {
  struct Case {
    const char* list;
    const char* extension;
    int matches;
  } cases[] = {
      {"doc,,TXT", "txt", 1}, {"doc,,TXT", "", 1},     {"doc,TXT", "", 0},   {",", "", 1},
      {"EX?", "exe", 1},      {"EX?", "ex", 0},        {"EX?", "exes", 0},
      {"exe", "EXE", 1},      {"com,exe", "bat", 0},   {"", "", 1},          {"", "a", 0},
      // A star stands for any run of characters, an empty one included.
      {"*", "exe", 1},        {"*", "", 1},            {"c*", "com", 1},     {"c*", "C", 1},
      {"c*", "exe", 0},       {"*z", "gz", 1},         {"*z", "zip", 0},     {"t*r", "tar", 1},
      {"t*r", "tr", 1},       {"t*r", "tarx", 0},      {"*a*a*", "banana", 1}, {"**", "x", 1},
      {"?*", "", 0},          {"doc,c*", "cab", 1},    {"a*b?", "aXbbY", 1}, {"a*b?", "aXb", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.extension);
    EXPECT_EQ(c.matches, MatchExtensionList(c.list, c.extension));
  }
  // This function takes a path and finds the extension itself, after the last dot of the file
  // name: "x.tar.gz" gives "gz". A lone "*" also accepts a name that has no dot.
  EXPECT_EQ(1, IsExtensionInList("*", "/bin/ls"));
  EXPECT_EQ(1, IsExtensionInList("gz", "/a/x.tar.gz"));
  EXPECT_EQ(0, IsExtensionInList("d", "/a/release.d/report"));  // dot only in a folder name
  EXPECT_EQ(0, IsExtensionInList("exe", "/a/noext"));
}

TEST(ExclusionsTest, AdministratorSetHonoursCategories) {
  // Each folder holds its path, whether "ExcludeSubDirs" was present, that value, and the category
  // mask. An entry without the value is dropped, as "/nosub" shows.
  AdminExclusionSettings settings;
  settings.folders.push_back({"/rt", true, 1, 1});
  settings.folders.push_back({"/od", true, 0, 2});
  settings.folders.push_back({"/nosub", false, 0, 0xFFFFFFFFu});  // "ExcludeSubDirs" missing
  // The bracketed prefix names a storage and a volume, the storage without regard to case. This
  // entry therefore applies to volume 2 of "FileSystem" and not to volume 0, where paths without a
  // prefix go.
  settings.folders.push_back({"[filesystem,2]/srv", true, 0, 0xFFFFFFFFu});
  settings.folders.push_back({"[Elsewhere,0]/x", true, 0, 0xFFFFFFFFu});  // unknown storage
  settings.extensionsKeyOpened = true;
  settings.exts = "*";
  settings.extsCategories = 1;
  InstallAdminExclusions(settings);

  EXPECT_EQ(kExcludedWithSubfolders, IsAdminExcludedPath("FileSystem", 0, "/rt/a", kCategoryRealTime));
  EXPECT_EQ(0u, IsAdminExcludedPath("FileSystem", 0, "/rt/a", kCategoryOnDemand));
  EXPECT_EQ(0u, IsAdminExcludedPath("FileSystem", 0, "/od", kCategoryRealTime));
  EXPECT_EQ(kExcludedNoSubfolders, IsAdminExcludedPath("FileSystem", 0, "/od", kCategoryOnDemand));
  // One shared category bit is enough: the entry's mask 2 and the query's 3 have the on-demand bit
  // in common.
  EXPECT_EQ(kExcludedNoSubfolders, IsAdminExcludedPath("FileSystem", 0, "/od", 3));
  EXPECT_EQ(0u, IsAdminExcludedPath("FileSystem", 0, "/nosub", 3));
  EXPECT_EQ(kExcludedNoSubfolders, IsAdminExcludedPath("FileSystem", 2, "/srv", 3));
  EXPECT_EQ(0u, IsAdminExcludedPath("FileSystem", 0, "/srv", 3));
  EXPECT_EQ(0u, IsAdminExcludedPath("FileSystem", 0, "/x", 3));

  EXPECT_EQ(1, IsAdminExcludedFileName("/any/file.bin", kCategoryRealTime));
  EXPECT_EQ(0, IsAdminExcludedFileName("/any/file.bin", kCategoryOnDemand));
  EXPECT_EQ(1, IsAdminExcludedExtension("bin", kCategoryRealTime));  // "*" stands for any extension
  EXPECT_EQ(0, IsAdminExcludedExtension("bin", kCategoryOnDemand));

  // A second install replaces the whole set, so "/rt" no longer matches although nothing cleared
  // it.
  settings = {};
  settings.extensionsKeyOpened = true;
  settings.exts = "tmp,log";
  InstallAdminExclusions(settings);
  EXPECT_EQ(0u, IsAdminExcludedPath("FileSystem", 0, "/rt/a", 3));
  EXPECT_EQ(1, IsAdminExcludedExtension("LOG", kCategoryOnDemand));

  ClearAdminExclusions();
  EXPECT_EQ(0, IsAdminExcludedExtension("log", 3));
  EXPECT_EQ(0u, IsAdminExcludedPath("FileSystem", 0, "/rt", 3));
}

TEST(ExclusionsTest, ReloadWhileOtherThreadsTest) {
  AdminExclusionSettings a, b;
  a.folders.push_back({"/home/*/cache", true, 1, 0xFFFFFFFFu});
  b.folders.push_back({"/home/*/cache", true, 1, 0xFFFFFFFFu});
  b.folders.push_back({"/other", true, 0, 0xFFFFFFFFu});
  // A set must be in place before the readers start, or their first lookups would count as misses.
  InstallAdminExclusions(a);
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (IsAdminExcludedPath("FileSystem", 0, "/home/u/cache/x", kCategoryRealTime) != kExcludedWithSubfolders)
          ++misses;
      }
    });
  }
  // Even rounds install b and odd ones a, so each round, the first included, changes the set.
  for (int i = 0; i < 200; ++i) InstallAdminExclusions(i % 2 ? a : b);
  stop = true;
  // The readers must have ended before the count is read and the set cleared, since a lookup after
  // the clear would be a miss.
  for (auto& t : readers) t.join();
  EXPECT_EQ(0, misses.load());
  ClearAdminExclusions();
}

// Adds one letter for each call, so a test can compare the whole locking sequence as a string.
class CountingLock : public ExclusionListLock {
 public:
  void PassGate() override { steps += "g"; }
  void ReopenGate() override { steps += "o"; }
  void WriteLock() override { steps += "w"; }
  void WriteUnlock() override { steps += "u"; }
  std::string steps;
};

TEST(ExclusionsTest, NoScanDirsReplaceTheList) {
  ExclusionList list;
  AddExclusion(&list, "FileSystem", 0, "/stale", 1);
  NoScanDirSettings settings;
  settings.moveDir = "/opt/move";
  // The second entry names an unknown storage and is dropped, which the entry count below
  // confirms.
  settings.noScanDirs = {{"/srv/data", 0}, {"[Nowhere,0]/x", 1}};
  CountingLock lock;
  LoadNoScanDirsFrom(settings, &list, &lock);
  // The gate is passed first and opened again while the write lock is still held. The lock is
  // released last, after the list has been replaced.
  EXPECT_EQ("gwou", lock.steps);
  EXPECT_EQ(0u, IsPathExcluded(&list, "FileSystem", 0, "/stale"));
  EXPECT_EQ(kExcludedWithSubfolders, IsPathExcluded(&list, "FileSystem", 0, "/opt/move/q"));
  EXPECT_EQ(kExcludedNoSubfolders, IsPathExcluded(&list, "FileSystem", 0, "/srv/data"));
  EXPECT_EQ(0u, IsPathExcluded(&list, "FileSystem", 0, "/tmp"));  // empty TmpDir adds nothing
  int entries = 0;
  for (ExclusionNode* n = list.head; n; n = n->next) ++entries;
  // The two are the MoveDir folder and "/srv/data". The stale entry is gone.
  EXPECT_EQ(2, entries);
}

}  // namespace
