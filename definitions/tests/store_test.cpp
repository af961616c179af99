// The definitions store: finding the newest set, registering applications,
// removing unused sets, and staying inside the store whatever its
// group-writable state files and directories say.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "definitions/defutils.h"
#include "definitions/compat/profile.h"
#include "definitions/storefs.h"
#include "definitions/tests/storefixture.h"

namespace {

using deftest::Exists;
using deftest::Installation;
using deftest::Read;
using deftest::Write;

// Names have the form date, dot, revision. The parts come back as numbers in the checks, such as
// day 31 and revision 3 for the newer set.
constexpr char kOld[] = "20240130.001";
constexpr char kNew[] = "20240131.003";

// A store with an older and a newer set, the newer one named newest.
struct TwoSets : Installation {
  std::string oldDir, newDir;
  // No usage.dat is written and no LastDefs is set, so at the start nothing protects the older
  // set. Tests that need registrations write them themselves.
  TwoSets() {
    oldDir = AddSet(kOld);
    newDir = AddSet(kNew);
    SetNewest(kNew);
  }
};

// The section arrives as strings laid end to end, each with its own terminator: "scanner=1", NUL,
// "other=1", NUL gives two entries. The walk ends at the returned length or at an empty string.
// The buffer of 1 MiB leaves ample room for the 400 registrations of the concurrency test.
std::vector<std::string> SectionEntries(const std::string& usage, const char* section) {
  std::vector<char> buffer(1 << 20);
  defcompat::DWORD n =
      defcompat::GetPrivateProfileSection(section, buffer.data(), static_cast<defcompat::DWORD>(buffer.size()),
                                          usage.c_str());
  std::vector<std::string> entries;
  for (const char* p = buffer.data(); p < buffer.data() + n && *p != '\0'; p += strlen(p) + 1) entries.emplace_back(p);
  return entries;
}

TEST(Store, NewestSetIsFound) {
  TwoSets store;
  CDefUtils du(store.config.c_str());
  char dir[kDuPathSize];
  EXPECT_EQ(du.GetNewestDefs(dir, sizeof dir, true), DU_S_OK);
  EXPECT_EQ(std::string(dir), store.newDir);
  uint16_t y, m, d;
  uint32_t r;
  ASSERT_TRUE(du.GetNewestDefsDate(&y, &m, &d, &r));
  EXPECT_EQ(y, 2024);
  EXPECT_EQ(m, 1);
  EXPECT_EQ(d, 31);
  EXPECT_EQ(r, 3u);

  // A value that is no set name and a missing file are told apart by their result codes.
  Write(store.defs + "/definfo.dat", "[DefDates]\nCurDefs=KeyMissing\n");
  EXPECT_EQ(du.GetNewestDefs(dir, sizeof dir, true), DU_E_GENERAL);
  unlink((store.defs + "/definfo.dat").c_str());
  EXPECT_EQ(du.GetNewestDefs(dir, sizeof dir, true), DU_E_MISSING_DEFINFO);
}

TEST(Store, MissingNewestSet) {
  Installation store;
  store.SetNewest("20240201.001");
  CDefUtils du(store.config.c_str());
  char dir[kDuPathSize];
  // No directory of that name exists yet. Without the authenticity check the call still succeeds
  // and returns the path built from the name, so a caller cannot take success as proof that the
  // set is there.
  EXPECT_EQ(du.GetNewestDefs(dir, sizeof dir, false), DU_S_OK);
  EXPECT_EQ(std::string(dir), store.defs + "/20240201.001");
  // Asked for authentic sets, no unchecked set is handed out.
  du.SetDoAuthenticationCheck(true);
  EXPECT_EQ(du.GetNewestDefs(dir, sizeof dir, false), DU_E_MISSING_DEFS_NO_RECOVERY);
  // The fixture writes unsigned sets. Now that the directory exists, the failure changes from a
  // missing set to a failed check.
  store.AddSet("20240201.001");
  EXPECT_EQ(du.GetNewestDefs(dir, sizeof dir, false), DU_E_AUTH_FAILED_NO_RECOVERY);
}

TEST(Store, RegisteringOnNewestRemovesUnusedOlderSet) {
  TwoSets store;
  std::string usage = store.defs + "/usage.dat";
  // In usage.dat a section names a set and its entries name the applications using it.
  Write(usage, std::string("[") + kOld + "]\nscanner=1\n");
  CDefUtils du(store.config.c_str());
  ASSERT_TRUE(du.InitWindowsApp("scanner"));
  char dir[kDuPathSize];
  ASSERT_TRUE(du.GetCurrentDefs(dir, sizeof dir));
  EXPECT_EQ(std::string(dir), store.oldDir);
  // Starting from the opposite value proves that the call wrote its answer.
  bool newest = true;
  ASSERT_TRUE(du.DefsAreNewest(&newest));
  EXPECT_FALSE(newest);

  bool changed = false;
  ASSERT_TRUE(du.UseNewestDefs(dir, sizeof dir, &changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(std::string(dir), store.newDir);
  // Comparing the whole text shows that the old section is gone and not merely empty.
  EXPECT_EQ(Read(usage), std::string("[") + kNew + "]\nscanner=1\n");
  EXPECT_FALSE(Exists(store.oldDir));
  EXPECT_TRUE(Exists(store.newDir + "/virscan1.dat"));
  ASSERT_TRUE(du.DefsAreNewest(&newest));
  EXPECT_TRUE(newest);
  // The application is already registered on the newest set, so a second call succeeds and reports
  // no change.
  ASSERT_TRUE(du.UseNewestDefs(&changed));
  EXPECT_FALSE(changed);
}

TEST(Store, OlderSetStaysWhileUsedOrProtected) {
  TwoSets store;
  std::string usage = store.defs + "/usage.dat";
  Write(usage, std::string("[") + kOld + "]\nscanner=1\nother=1\n");
  CDefUtils du(store.config.c_str());
  ASSERT_TRUE(du.InitWindowsApp("scanner"));
  ASSERT_TRUE(du.UseNewestDefs(nullptr));
  EXPECT_TRUE(Exists(store.oldDir));
  // Moving one application takes out its own entry and leaves the other's, which keeps the older
  // set in place.
  EXPECT_EQ(SectionEntries(usage, kOld), std::vector<std::string>{"other=1"});

  // LastDefs protects a set that nobody uses.
  Write(store.defs + "/definfo.dat", std::string("[DefDates]\nCurDefs=") + kNew + "\nLastDefs=" + kOld + "\n");
  // This moves the last user off the older set, so from here on LastDefs alone keeps it.
  CDefUtils other(store.config.c_str());
  ASSERT_TRUE(other.InitWindowsApp("other"));
  ASSERT_TRUE(other.UseNewestDefs(nullptr));
  EXPECT_TRUE(Exists(store.oldDir));
  EXPECT_TRUE(SectionEntries(usage, kOld).empty());
}

TEST(Store, FirstRegistrationCreatesUsageFileWithStoreRules) {
  TwoSets store;
  // Unlike the mode given when a directory is made, chmod is not reduced by the umask, so the
  // store has exactly 0770.
  chmod(store.defs.c_str(), 0770);
  CDefUtils du(store.config.c_str());
  ASSERT_TRUE(du.InitWindowsApp("scanner"));
  bool changed = false;
  ASSERT_TRUE(du.UseNewestDefs(&changed));
  EXPECT_TRUE(changed);
  std::string usage = store.defs + "/usage.dat";
  EXPECT_EQ(Read(usage), std::string("[") + kNew + "]\nscanner=1\n");
  struct stat st;
  ASSERT_EQ(stat(usage.c_str(), &st), 0);
  // Owner and group may read and write, others nothing. The group check below needs a group
  // "avdefs" on the system.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  gid_t group = 0;
  ASSERT_TRUE(defstore::LookupGroup("avdefs", &group));
  EXPECT_EQ(st.st_gid, group);
  EXPECT_FALSE(Exists(store.oldDir));  // nobody used it
}

TEST(Store, ApplicationUnderTwoSetsReadsTheFirst) {
  TwoSets store;
  std::string usage = store.defs + "/usage.dat";
  // Order in the file decides, not the date: the older set comes first and is the one reported.
  // Registering on the newest set then clears both entries and leaves a single one.
  Write(usage, std::string("[") + kOld + "]\nscanner=1\n[" + kNew + "]\nscanner=1\n");
  CDefUtils du(store.config.c_str());
  ASSERT_TRUE(du.InitWindowsApp("scanner"));
  char dir[kDuPathSize];
  ASSERT_TRUE(du.GetCurrentDefs(dir, sizeof dir));
  EXPECT_EQ(std::string(dir), store.oldDir);
  ASSERT_TRUE(du.UseNewestDefs(dir, sizeof dir, nullptr));
  EXPECT_EQ(Read(usage), std::string("[") + kNew + "]\nscanner=1\n");
  // A set that no application uses cannot be chosen directly.
  store.AddSet("20240125.002");
  // The set exists on disk, yet without a section in usage.dat it is refused and the file stays as
  // it was.
  EXPECT_FALSE(du.SetCurrentDefs((store.defs + "/20240125.002/").c_str()));
  EXPECT_EQ(Read(usage), std::string("[") + kNew + "]\nscanner=1\n");
}

// Registrations past the first 10000 bytes of section names are still found.
TEST(Store, LongUsageFileLosesNoApplication) {
  TwoSets store;
  std::string usage = store.defs + "/usage.dat";
  std::string text;
  // Each name has 13 characters up to the underscore and 40 hex digits after it, so with
  // terminators the list takes 200 * 54 = 10800 bytes. The section that matters comes last and so
  // lies beyond the first 10000.
  for (int i = 1; i <= 200; ++i) {  // 200 names of 53 characters
    char name[64];
    snprintf(name, sizeof name, "20200101.%03d_%040x", i, i);
    text += std::string("[") + name + "]\nother=1\n";
  }
  text += std::string("[") + kOld + "]\nscanner=1\n";
  Write(usage, text);
  CDefUtils du(store.config.c_str());
  ASSERT_TRUE(du.InitWindowsApp("scanner"));
  char dir[kDuPathSize];
  ASSERT_TRUE(du.GetCurrentDefs(dir, sizeof dir));
  EXPECT_EQ(std::string(dir), store.oldDir);
  ASSERT_TRUE(du.UseNewestDefs(dir, sizeof dir, nullptr));
  EXPECT_TRUE(SectionEntries(usage, kOld).empty());
  EXPECT_EQ(SectionEntries(usage, kNew), std::vector<std::string>{"scanner=1"});
  EXPECT_FALSE(Exists(store.oldDir));
}

TEST(Store, StopUsingDefs) {
  TwoSets store;
  // One set is left with two applications on it, so the second departure empties the store.
  std::filesystem::remove_all(store.oldDir);
  std::string usage = store.defs + "/usage.dat";
  Write(usage, std::string("[") + kNew + "]\nscanner=1\ntool=1\n");
  CDefUtils scanner(store.config.c_str()), tool(store.config.c_str());
  ASSERT_TRUE(scanner.InitWindowsApp("scanner"));
  ASSERT_TRUE(tool.InitWindowsApp("tool"));
  ASSERT_TRUE(scanner.StopUsingDefs());
  // The entry is already gone, so leaving twice fails, and m_LastResult holds the reason.
  EXPECT_FALSE(scanner.StopUsingDefs());
  EXPECT_EQ(scanner.m_LastResult, DU_E_APPID_NOT_REGISTERED);
  EXPECT_TRUE(Exists(store.newDir));
  ASSERT_TRUE(tool.StopUsingDefs());
  EXPECT_FALSE(Exists(store.defs));
  // Once the store is removed the object has no definitions directory any more; the base directory
  // above it remains.
  EXPECT_EQ(tool.DefsDir(), nullptr);
  EXPECT_TRUE(Exists(store.base));
}

// Two processes register 200 applications each at the same time.
TEST(Store, ConcurrentRegistrationsKeepEveryEntry) {
  TwoSets store;
  constexpr int kApps = 200;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Built after the fork, so each process has its own object and they meet only in the files
      // of the store.
      CDefUtils du(store.config.c_str());
      // A failed expectation in a child would not reach the parent's test result, so failures are
      // counted and passed on in the exit status.
      int failures = 0;
      for (int i = 0; i < kApps; ++i) {
        // The names run from p0-app0 to p1-app199 without a repeat, so an update overwritten by
        // the other process shows up as fewer than 400 entries.
        std::string app = "p" + std::to_string(p) + "-app" + std::to_string(i);
        if (!du.InitWindowsApp(app.c_str()) || !du.UseNewestDefs(nullptr)) ++failures;
      }
      // _exit ends the child without running the destructors of the objects copied from the
      // parent, among them the store the other processes still use.
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string usage = store.defs + "/usage.dat";
  EXPECT_EQ(SectionEntries(usage, kNew).size(), 2u * kApps);
  char names[256];
  defcompat::DWORD n = defcompat::GetPrivateProfileSectionNames(names, sizeof names, usage.c_str());
  // The length counts the name's own terminator, here 12 + 1 = 13. A second section written by the
  // other process would add another name.
  EXPECT_EQ(std::string(names, n), std::string(kNew) + '\0');
  EXPECT_FALSE(Exists(store.oldDir));
}

// Set names in the group-writable state files never lead outside the store.
TEST(StoreSafety, NamesFromStateFilesStayInsideTheStore) {
  TwoSets store;
  std::string outside = store.scratch / "outside";
  std::filesystem::create_directories(outside + "/deep");
  Write(outside + "/precious", "keep");
  Write(outside + "/deep/precious", "keep");
  std::string usage = store.defs + "/usage.dat";
  // Seen from the store, ".." is the base directory and "../../outside" the directory made above.
  // Both list scanner ahead of the real set, so they must be passed over when looking for its
  // current set. The sections without entries look like sets that nobody uses, which registering
  // would otherwise remove.
  Write(usage, "[..]\nscanner=1\n[../../outside]\nscanner=1\n[../outside/deep]\n[/]\n[" + std::string(kOld) +
                   "]\nscanner=1\n");
  CDefUtils du(store.config.c_str());
  ASSERT_TRUE(du.InitWindowsApp("scanner"));
  char dir[kDuPathSize];
  ASSERT_TRUE(du.GetCurrentDefs(dir, sizeof dir));
  EXPECT_EQ(std::string(dir), store.oldDir);
  ASSERT_TRUE(du.UseNewestDefs(dir, sizeof dir, nullptr));
  EXPECT_EQ(std::string(dir), store.newDir);
  EXPECT_TRUE(Exists(store.defs + "/definfo.dat"));
  EXPECT_EQ(Read(outside + "/precious"), "keep");
  EXPECT_EQ(Read(outside + "/deep/precious"), "keep");
  EXPECT_TRUE(Exists(store.base));
  EXPECT_TRUE(Exists(store.newDir));

  // A newest set named outside the store is refused; clean-up leaves it be.
  store.SetNewest("../../outside");
  EXPECT_EQ(du.GetNewestDefs(dir, sizeof dir, false), DU_E_GENERAL);
  // The buffer held the newest set's path from the call before; a refusal empties it, so no stale
  // path is left to be used.
  EXPECT_STREQ(dir, "");
  du.DeleteNewestDefs();
  EXPECT_EQ(Read(outside + "/precious"), "keep");
}

// A hard link planted in a set is a second name of any file of the system:
// neither the set's permissions put right nor a single change give it to
// the store's group.
TEST(StoreSafety, SecondNamesAreNeverGivenToTheGroup) {
  TwoSets store;
  const std::string precious = store.scratch / "precious";
  Write(precious, "keep");
  ASSERT_EQ(chmod(precious.c_str(), 0600), 0);
  // Both names lead to the same inode, so a change of owner or mode through the set would change
  // the outside file too. Unlike a symbolic link, it looks like a regular file.
  ASSERT_EQ(link(precious.c_str(), (store.newDir + "/hard.dat").c_str()), 0);
  CDefUtils du(store.config.c_str());
  du.RestoreDirPermissions(store.newDir.c_str());
  EXPECT_FALSE(du.ChangeUnixOwner((store.newDir + "/hard.dat").c_str(), 0777, false));
  struct stat st;
  ASSERT_EQ(stat(precious.c_str(), &st), 0);
  // The file was made by this process, so group 0 is what it has when the tests run as root.
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The set's own files are still put right.
  gid_t group = 0;
  ASSERT_TRUE(defstore::LookupGroup("avdefs", &group));
  // One refused entry must not stop the rest of the set from being put right.
  ASSERT_EQ(stat((store.newDir + "/virscan1.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, group);
}

TEST(StoreSafety, PlantedLinksAreNeverFollowed) {
  TwoSets store;
  std::string outside = store.scratch / "outside";
  std::filesystem::create_directories(outside);
  Write(outside + "/precious", "keep");
  // Tight modes on the file and its directory make a change through a link visible in the checks
  // below.
  chmod((outside + "/precious").c_str(), 0600);
  chmod(outside.c_str(), 0700);
  // The older set is replaced by a link to a directory outside, and the
  // newer set holds a link to a file outside.
  std::filesystem::remove_all(store.oldDir);
  // The link bears a valid set name, so a check of names alone would let it through.
  ASSERT_EQ(symlink(outside.c_str(), store.oldDir.c_str()), 0);
  ASSERT_EQ(symlink((outside + "/precious").c_str(), (store.newDir + "/link.dat").c_str()), 0);
  std::string usage = store.defs + "/usage.dat";
  // Registering scanner on the linked set makes it a candidate for removal as soon as scanner
  // moves to the newest one.
  Write(usage, std::string("[") + kOld + "]\nscanner=1\n");

  CDefUtils du(store.config.c_str());
  ASSERT_TRUE(du.InitWindowsApp("scanner"));
  ASSERT_TRUE(du.UseNewestDefs(nullptr));
  du.RestoreDirPermissions(store.newDir.c_str());
  // Here the link is a directory on the way to the file; in the next call it is the last part of
  // the path. Both have to be refused.
  EXPECT_FALSE(du.ChangeUnixOwner((store.oldDir + "/precious").c_str(), 0777, false));
  EXPECT_FALSE(du.ChangeUnixOwner((store.newDir + "/link.dat").c_str(), 0777, false));
  // A set that is itself a link is not removed, whereas a link inside a real set goes with that
  // set further down.
  EXPECT_FALSE(du.DeleteDefsAndDirectory(store.oldDir.c_str(), false));
  EXPECT_EQ(Read(outside + "/precious"), "keep");
  EXPECT_EQ(deftest::ModeOf(outside + "/precious"), 0600u);
  EXPECT_EQ(deftest::ModeOf(outside), 0700u);
  struct stat st;
  ASSERT_EQ(stat((outside + "/precious").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 0u);

  // Removing a set removes a link inside it, not what it points to.
  EXPECT_TRUE(du.DeleteDefsAndDirectory(store.newDir.c_str(), false));
  EXPECT_EQ(Read(outside + "/precious"), "keep");

  // A link in place of "usage.dat" is neither read nor written through.
  unlink(usage.c_str());
  ASSERT_EQ(symlink((outside + "/precious").c_str(), usage.c_str()), 0);
  // The newest set was deleted just above. Putting it back makes sure that the refusal comes from
  // the link and not from a missing set.
  store.AddSet(kNew);
  EXPECT_FALSE(du.UseNewestDefs(nullptr));
  EXPECT_EQ(Read(outside + "/precious"), "keep");
}

TEST(StoreSafety, SetNames) {
  // The revision may be left out or have four digits, and the part after the underscore is
  // hexadecimal in either case.
  for (const char* good : {"20240131.003", "20240131", "20240131.0031", "20240131.003_1f", "20240131.003_ABC"})
    EXPECT_TRUE(defstore::IsSetDirName(good)) << good;
  // The whole name has to fit: a leading blank, an empty part after the dot or underscore, or
  // letters that are not hex digits are enough to refuse it.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "2024.01.31", ".003", "20240131.", "2024_", "_1f",
                          "20240131.003_xyz", " 20240131.003", "incoming", "tmp1a"})
    EXPECT_FALSE(defstore::IsSetDirName(bad)) << bad;
}

TEST(StoreCleanup, UnusedSetsAndTemporaryDirectories) {
  TwoSets store;
  std::string unique = store.AddSet("20240129.001");
  // AddSet also writes its argument as the catalog's date, so the set is made under its plain name
  // and renamed afterwards.
  std::filesystem::rename(unique, unique + "_1f");
  std::filesystem::create_directories(store.defs + "/tmp1a2b/sub");
  Write(store.defs + "/tmp1a2b/sub/file", "");
  Write(store.defs + "/tmp1a2b/virscan1.dat", "");
  Write(store.defs + "/tmpfile", "");
  CDefUtils du(store.config.c_str());
  // There is no usage.dat here, so no set has a user and CurDefs alone protects the newer one.
  EXPECT_TRUE(du.CleanupUnusedDefSets());
  EXPECT_FALSE(Exists(store.oldDir));
  EXPECT_TRUE(Exists(store.newDir));         // newest
  EXPECT_TRUE(Exists(unique + "_1f"));       // unique names are never candidates
  // The result is 0 although a directory was removed, so it is no count of removals. Unlike
  // dutool's clean-up, this call also takes a directory that was just made, with everything below
  // it.
  EXPECT_EQ(du.DeleteTmpDirs(store.defs.c_str()), 0u);
  EXPECT_FALSE(Exists(store.defs + "/tmp1a2b"));
  // The name starts like a temporary directory's, but a regular file is left alone.
  EXPECT_TRUE(Exists(store.defs + "/tmpfile"));
  // Deleting a directory that does not exist counts as success, and the call does not create it on
  // the way.
  EXPECT_TRUE(du.DeleteDefsAndDirectory((store.defs + "/nothing").c_str(), false));
  EXPECT_FALSE(Exists(store.defs + "/nothing"));
}

}  // namespace
