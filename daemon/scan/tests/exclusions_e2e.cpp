// End-to-end tests of the exclusion loaders against a real korcfgd, each case
// in its own sandbox.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/registry/reglocale.h"
#include "base/registry/regutil.h"
#include "daemon/scan/exclusions.h"
#include "daemon/runtime/rwlock.h"
#include "daemon/core/startup.h"
#include "testkit/process.h"

using namespace testkit;
using namespace std::chrono_literals;

namespace {

// Create appends its subkeys to this path, so the tests only spell out what lies below it.
constexpr char kMainKey[] = "\\Korvalis Bexguard\\AV";

// An empty subkey gives the main key itself, as hMainKey needs in the last test. The caller owns
// the handle and closes it. A failure is recorded with the path but does not stop the test.
HKEY Create(const std::string& subkey) {
  HKEY key = 0;
  std::string path = std::string(kMainKey) + (subkey.empty() ? "" : "\\" + subkey);
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKey(HKEY_LOCAL_MACHINE, path.c_str(), &key)) << path;
  return key;
}

void SetString(HKEY key, const char* name, const char* text) {
  // The size counts the terminating null, which belongs to REG_SZ data.
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                         static_cast<DWORD>(strlen(text) + 1)));
}

void SetDword(HKEY key, const char* name, DWORD value) {
  EXPECT_EQ(ERROR_SUCCESS,
            RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
}

class ExclusionLoaders : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs("/etc/korvalis/bex", 0700);
    config_ = Process({ProgramPath("korcfgd"), "-F"});
    // The test bodies make registry calls at once, so the daemon's socket must be listening before
    // SetUp returns.
    ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("kor_config_ipc"); }, 20s)) << config_.Output();
  }
  // The loaded administrator set is held by the process, not by this fixture, and would otherwise
  // outlast the test.
  void TearDown() override { ClearAdminExclusions(); }
  Process config_;
};

TEST_F(ExclusionLoaders, AdministratorExclusionsFromTheRegistry) {
  const std::string admin = "Exclusions\\ScanningEngines\\Directory\\Admin";
  HKEY one = Create(admin + "\\one");
  SetString(one, "DirectoryName", "/srv/[old]*");
  SetDword(one, "ExcludeSubDirs", 1);
  // The value is a bit mask: 2 is the on-demand bit, so the same path is excluded for
  // kCategoryOnDemand and not for kCategoryRealTime below.
  SetDword(one, "ScanCategories", 2);
  HKEY two = Create(admin + "\\two");
  SetString(two, "DirectoryName", "/var/cache");
  SetDword(two, "ExcludeSubDirs", 0);
  HKEY three = Create(admin + "\\three");  // no ExcludeSubDirs: ignored
  SetString(three, "DirectoryName", "/data");
  HKEY exts = Create("Exclusions\\ScanningEngines\\Extensions\\Admin\\Extensions");
  // Items match without regard to case and "?" takes one character, so "LO?" covers "log" and
  // "tmp" covers "a.TMP".
  SetString(exts, "Exts", "tmp,LO?");
  SetDword(exts, "ScanCategories", 1);
  for (HKEY key : {one, two, three, exts}) RegCloseKey(key);

  HKEY exclusions = Create("Exclusions");
  LoadAdminExclusions(exclusions);
  RegCloseKey(exclusions);

  EXPECT_EQ(kExcludedWithSubfolders, IsAdminExcludedPath("FileSystem", 0, "/srv/[old]2/x", kCategoryOnDemand));
  EXPECT_EQ(0u, IsAdminExcludedPath("FileSystem", 0, "/srv/[old]2/x", kCategoryRealTime));
  // 3 asks for both categories at once. This entry has no ScanCategories value and still applies.
  EXPECT_EQ(kExcludedNoSubfolders, IsAdminExcludedPath("FileSystem", 0, "/var/cache", 3));
  EXPECT_EQ(0u, IsAdminExcludedPath("FileSystem", 0, "/data", 3));
  EXPECT_EQ(1, IsAdminExcludedExtension("log", kCategoryRealTime));
  EXPECT_EQ(0, IsAdminExcludedExtension("log", kCategoryOnDemand));
  EXPECT_EQ(1, IsAdminExcludedFileName("/x/a.TMP", kCategoryRealTime));
}

TEST_F(ExclusionLoaders, NoScanDirsOfAKeyAndOfCommon) {
  HKEY options = Create("LocalScans\\ManualScan");
  SetString(options, "MoveDir", "/opt/move");
  SetDword(options, "HaveExceptionDirs", 1);
  HKEY noScan = Create("LocalScans\\ManualScan\\NoScanDir");
  // The value's name is the folder and its number the subfolder flag: 0 excludes the folder alone,
  // 1 also what lies below it.
  SetDword(noScan, "/srv/data", 0);
  SetDword(noScan, "/home/*/cache", 1);
  RegCloseKey(noScan);

  // Both are globals that must be ready before the first load. A count of 1 lets one waiter
  // through without a post.
  sem_init(&PreReadNoScanDirsSema, 0, 1);
  RWLockInit(&PreReadNoScanDirsRWLock);
  ExclusionList list;
  LoadNoScanDirs(options, &list, true);
  // This folder comes from MoveDir, not from NoScanDir, and is excluded with its subfolders.
  EXPECT_EQ(kExcludedWithSubfolders, IsPathExcluded(&list, "FileSystem", 0, "/opt/move/x"));
  EXPECT_EQ(kExcludedNoSubfolders, IsPathExcluded(&list, "FileSystem", 0, "/srv/data"));
  EXPECT_EQ(kExcludedWithSubfolders, IsPathExcluded(&list, "FileSystem", 0, "/home/u/cache/y"));

  // Without its own "NoScanDir" the key takes the folders of "Common".
  HKEY other = Create("LocalScans\\Scheduled");
  SetDword(other, "HaveExceptionDirs", 1);
  HKEY common = Create("Common");
  SetDword(common, "HaveExceptionDirs", 1);
  HKEY commonDirs = Create("Common\\NoScanDir");
  SetDword(commonDirs, "/common/only", 1);
  RegCloseKey(commonDirs);
  RegCloseKey(common);
  // The call passes only the scan's own key, so "Common" is reached through this global, which
  // must be set before the load.
  hMainKey = Create("");
  LoadNoScanDirs(other, &list, true);
  // The same list is loaded a second time: the folders of the first load are replaced, not added
  // to.
  EXPECT_EQ(0u, IsPathExcluded(&list, "FileSystem", 0, "/srv/data"));
  EXPECT_EQ(kExcludedWithSubfolders, IsPathExcluded(&list, "FileSystem", 0, "/common/only/z"));
  RegCloseKey(other);
  RegCloseKey(options);
}

}  // namespace
