// The engine adapter end to end, in a private sandbox: a definitions store
// under /opt/Korvalis with two sets made by mkdefs, found through the
// definitions utilities' configuration /etc/korvalis/defutils.conf; vetool
// and the VE interface in process load the newest set, scan, clean and list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text/strings.h"
#include "daemon/enginedefs/defload.h"
#include "definitions/compat/profile.h"
#include "daemon/engine/enginecall.h"
#include "daemon/filescan/greyware.h"
#include "daemon/engine/tests/ve_testutil.h"
#include "daemon/engine/vebind.h"
#include "daemon/filescan/filecallbacks.h"
#include "daemon/filescan/filescan.h"
#include "daemon/engine/vehandle.h"
#include "daemon/engine/vehooks.h"

namespace {

using testkit::FileExists;
using testkit::ReadFile;
using testkit::WriteFile;

const std::string kBase = "/opt/Korvalis";
const std::string kDefs = kBase + "/virusdefs";
const std::string kNewest = kDefs + "/20240131.003";
constexpr uint32_t kNewestVersion = (26u << 18) | (1u << 14) | (31u << 9) | 3u;

// Files of one test live in /run/vt, private to its sandbox. The store is
// made the way the definitions utilities make it: the utilities object
// creates the definitions directory from its configuration, the sets are
// written by mkdefs and the newest one is named in "definfo.dat".
void LayOutStore() {
  testkit::MakeDirs("/run/vt");
  if (testkit::Run({"getent", "group", "avdefs"}).status != 0) {
    ASSERT_EQ(testkit::Run({"groupadd", "-r", "avdefs"}).status, 0);
  }
  testkit::MakeDirs("/etc/korvalis");
  WriteFile("/etc/korvalis/defutils.conf", "[Korvalis Shared]\nBaseDir=" + kBase + "\n");
  testkit::MakeDirs(kBase);
  {
    CBexDefUtils utils;
    ASSERT_STREQ(utils.DefsDir(), kDefs.c_str());
  }
  vetest::MakeSet(kDefs, "20240130", 1, true, "/run/vt");
  vetest::MakeSet(kDefs, "20240131", 3, true, "/run/vt");
  ASSERT_TRUE(defcompat::WritePrivateProfileString("DefDates", "CurDefs", "20240131.003",
                                                   (kDefs + "/definfo.dat").c_str()));
}

testkit::RunResult Vetool(std::vector<std::string> args) {
  args.insert(args.begin(), testkit::ProgramPath("vetool"));
  return testkit::Run(args);
}

TEST(VetoolE2E, InfoLoadsTheNewestSet) {
  LayOutStore();
  auto r = Vetool({"info"});
  ASSERT_EQ(r.status, 0) << r.err;
  char version[64];
  std::snprintf(version, sizeof version, "pattern version: 0x%08X\n", kNewestVersion);
  EXPECT_NE(r.out.find("vendor: DRO\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("engine version: 1.0.0.1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(version), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("definitions: 4\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("definitions set: 20240131.003 (2024-01-31 revision 3)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("definitions directory: " + kNewest + "\n"), std::string::npos) << r.out;
  // The daemon's application is registered with the set it uses.
  EXPECT_NE(ReadFile(kDefs + "/usage.dat").find("VEL_LINUX"), std::string::npos);
}

TEST(VetoolE2E, WithoutDefinitionsTheLoadFails) {
  // No configuration: no definitions store at all.
  unlink("/etc/Korvalis.conf");
  auto r = Vetool({"info"});
  EXPECT_EQ(r.status, static_cast<int>(VEBADDEFSNORECOVERY)) << r.out << r.err;
  EXPECT_NE(r.err.find("VEBADDEFSNORECOVERY"), std::string::npos) << r.err;
  // A store that names no newest set.
  LayOutStore();
  unlink((kDefs + "/definfo.dat").c_str());
  r = Vetool({"info"});
  EXPECT_EQ(r.status, static_cast<int>(VENOVALIDPATTERNS)) << r.out << r.err;
}

// The store and its configuration are open to root and the avdefs group
// only: a user outside the group is told so, not that the definitions are
// corrupt.
TEST(VetoolE2E, AUserOutsideTheStoresGroupIsToldOfPermissionNotCorruption) {
  LayOutStore();
  ASSERT_EQ(chmod(kDefs.c_str(), 0770), 0);
  const std::string closed = ": Permission denied (the definitions store is open to root and the avdefs group only)\n";
  struct Case {
    mode_t confMode;
    std::string err;
  };
  for (const Case& c : {Case{0660, "vetool: /etc/korvalis/defutils.conf" + closed},
                        Case{0644, "vetool: " + kDefs + closed}}) {
    ASSERT_EQ(chmod("/etc/korvalis/defutils.conf", c.confMode), 0);
    auto r = testkit::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           testkit::ProgramPath("vetool"), "info"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(Vetool({"info"}).status, 0) << "root reads the store";
}

TEST(VetoolE2E, ScanCleanAndList) {
  LayOutStore();
  WriteFile("/run/vt/eicar.com", vetest::Eicar() + "\r\n");
  WriteFile("/run/vt/clean.txt", "nothing to see\n");
  auto r = Vetool({"scan", "/run/vt/eicar.com", "/run/vt/clean.txt"});
  EXPECT_EQ(r.status, 1) << r.err;
  std::string sum = testkit::Run({"sha256sum", "/run/vt/eicar.com"}).out.substr(0, 64);
  EXPECT_NE(r.out.find("/run/vt/eicar.com: EICAR-Test-File id=1 category=1 type=File clean=Clean by Delete sha256=" +
                       sum + " size=70\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("/run/vt/clean.txt: clean\n"), std::string::npos) << r.out;

  WriteFile("/run/vt/fixable.bin", std::string("head ") + vetest::kRepairPattern + " tail");
  r = Vetool({"clean", "/run/vt/fixable.bin"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = Vetool({"scan", "/run/vt/fixable.bin"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("/run/vt/fixable.bin: clean"), std::string::npos);

  r = Vetool({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("0\tEICAR-Test-File\tFile\trepairable\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2\tTest.MacroBoot\tMacro\t-\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("viruses: 4\n"), std::string::npos) << r.out;
}

// ---- The VE interface in process.

struct Report {
  std::string name;
  uint32_t id, type, cleanInfo;
  std::string sha256;
  uint64_t size;
  uintptr_t appContext;
};
std::vector<Report> g_reports;
std::mutex g_reportsLock;

uint32_t Collect(VEHANDLE, _VEVIRUSINFO* vi, const char* sha256, uint64_t size) {
  std::lock_guard<std::mutex> lock(g_reportsLock);
  g_reports.push_back({vi->szVirusName, vi->dwVirusID, vi->dwVirusType, vi->dwCleanInfo, sha256, size, vi->appContext});
  return 0;
}

class VeLoaded : public ::testing::Test {
 protected:
  void SetUp() override {
    LayOutStore();
    BindVirusEngine();
    g_reports.clear();
    ASSERT_EQ(VEInit(&h_, vetest::NotifyWithTrace, Collect), VEOK);
    ASSERT_EQ(Load(VEPATT_FIND | VEPATT_LOAD), VEOK) << status_.dwDuResult;
  }
  void TearDown() override {
    VEINFO* info = nullptr;
    if (VEGetInfo(h_, &info) == VEOK && info->wPatternsLoaded) {
      EXPECT_EQ(VEFreePatternFiles(h_, 0), VEOK);
    }
    EXPECT_EQ(VEDeInit(h_), VEOK);
  }
  VERESULT Load(uint32_t flags) {
    pattern_ = VEPATTINFO{};
    pattern_.wSize = kVePattInfoSize;
    SafeStrCopy(pattern_.szPattern, kDefs.c_str(), sizeof pattern_.szPattern);
    testkit::MakeDirs("/run/vetest", 0700);
    SafeStrCopy(pattern_.szTempParent, "/run/vetest", sizeof pattern_.szTempParent);
    pattern_.dwFlags = flags;
    status_ = VELOADPATTERNSTATUS{};
    return VELoadPatternFile(h_, &pattern_, &status_);
  }
  VERESULT Scan(const std::string& path, THREAT_CAT_SETTINGS* settings = nullptr, uint32_t keepTimes = 0) {
    VEFILEINFO fi{};
    fi.wSize = kVeFileInfoSize;
    fi.dwScanFlags = VESCAN_WALK_CONTAINERS;
    fi.fd = -1;
    fi.appContext = 0x1234;
    fi.dwKeepFileTimes = keepTimes;
    fi.file.name = path.c_str();
    VERESULT r = VEScanFile(h_, &fi, settings);
    EXPECT_EQ(fi.file.name, path.c_str());
    EXPECT_EQ(fi.dwFileFieldFlags, 0u);
    lastInfo_ = fi;
    return r;
  }
  VEHANDLE h_ = 0;
  VEPATTINFO pattern_{};
  VELOADPATTERNSTATUS status_{};
  VEFILEINFO lastInfo_{};
};

TEST_F(VeLoaded, LoadFillsTheRecords) {
  EXPECT_STREQ(pattern_.szPattern, kNewest.c_str());
  EXPECT_EQ(pattern_.dwCurrentVersion, kNewestVersion);
  EXPECT_EQ(pattern_.dwHighestVersionInMemory, kNewestVersion);
  EXPECT_EQ(pattern_.wPatternsLoadedInMemory, 4);
  EXPECT_EQ(pattern_.dwDefsRevision, 3u);
  EXPECT_EQ(pattern_.dwDefsSequence, 240131003u);
  EXPECT_EQ(status_.dwResult, VEOK);
  VEINFO* info = nullptr;
  ASSERT_EQ(VEGetInfo(h_, &info), VEOK);
  EXPECT_EQ(info->qwEngineVersion, 0x0001000000000001ull);
  EXPECT_EQ(info->dwCurrentPatternVersion, kNewestVersion);
  EXPECT_STREQ(info->szDecomposeDir, "/run/vetest/I2_MERV.TMP");
  struct stat st;
  ASSERT_EQ(lstat("/run/vetest/I2_MERV.TMP", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second load while loaded, and a stop while loaded, are refused; the
  // loaded engine stays usable.
  EXPECT_EQ(Load(VEPATT_LOAD), VEEXCEPTION);
  EXPECT_EQ(VEDeInit(h_), VEEXCEPTION);
  EXPECT_EQ(VeState(), kVeStateInitialized);
  WriteFile("/run/vt/clean.txt", "clean\n");
  EXPECT_EQ(Scan("/run/vt/clean.txt"), VEOK);

  EXPECT_EQ(VEFreePatternFiles(h_, 0), VEOK);
  EXPECT_FALSE(FileExists("/run/vetest/I2_MERV.TMP"));
  EXPECT_EQ(VEFreePatternFiles(h_, 0), VEEXCEPTION);
  EXPECT_EQ(Scan("/run/vt/clean.txt"), VEEXCEPTION);
}

TEST_F(VeLoaded, FindOnlyAndRegisteredSet) {
  ASSERT_EQ(VEFreePatternFiles(h_, 0), VEOK);
  EXPECT_EQ(Load(VEPATT_FIND), VEOK);
  EXPECT_STREQ(pattern_.szPattern, kNewest.c_str());
  EXPECT_EQ(pattern_.dwCurrentVersion, kNewestVersion);
  // The registered set, without loading even when a load bit is set.
  EXPECT_EQ(Load(VEPATT_FIND_REGISTERED | VEPATT_LOAD), VEOK);
  EXPECT_STREQ(pattern_.szPattern, kNewest.c_str());
  EXPECT_EQ(pattern_.wPatternsLoadedInMemory, 0);
  VEINFO* info = nullptr;
  ASSERT_EQ(VEGetInfo(h_, &info), VEOK);
  EXPECT_EQ(info->wPatternsLoaded, 0);
  EXPECT_EQ(Load(VEPATT_CURDEFS), VEOK);
  EXPECT_EQ(info->wPatternsLoaded, 4);
  // Empty root or wrong size.
  ASSERT_EQ(VEFreePatternFiles(h_, 0), VEOK);
  pattern_.szPattern[0] = '\0';
  status_ = VELOADPATTERNSTATUS{};
  EXPECT_EQ(VELoadPatternFile(h_, &pattern_, &status_), VEBADPARAMS);
  EXPECT_EQ(status_.dwResult, VEBADPARAMS);
}

TEST_F(VeLoaded, EicarIsReportedWithItsDetails) {
  WriteFile("/run/vt/eicar.com", vetest::Eicar());
  ASSERT_EQ(Scan("/run/vt/eicar.com"), VEOK);
  ASSERT_EQ(g_reports.size(), 1u);
  const Report& r = g_reports[0];
  EXPECT_EQ(r.name, "EICAR-Test-File");
  EXPECT_EQ(r.id, 1u);
  // A file virus of category 1: (1 << 4 | 1 << 16) & 0x00F000F0.
  EXPECT_EQ(r.type, 0x100u | 0x10u);
  EXPECT_EQ(r.cleanInfo, VECLEAN_BY_DELETE);
  EXPECT_EQ(r.sha256, testkit::Run({"sha256sum", "/run/vt/eicar.com"}).out.substr(0, 64));
  EXPECT_EQ(r.size, 68u);
  EXPECT_EQ(r.appContext, 0x1234u);
  EXPECT_EQ(lastInfo_.wFilesScanned, 1);
  EXPECT_EQ(lastInfo_.wVirusesReported, 1);
  EXPECT_EQ(lastInfo_.defsDate.wYear, 2024);
  EXPECT_EQ(lastInfo_.defsDate.dwRevision, 3u);
  // A clean file and a missing one.
  g_reports.clear();
  WriteFile("/run/vt/clean.txt", "clean\n");
  EXPECT_EQ(Scan("/run/vt/clean.txt"), VEOK);
  EXPECT_TRUE(g_reports.empty());
  EXPECT_EQ(Scan("/run/vt/missing"), VEOPENFAIL);
  // A record of the wrong size is refused before the engine is asked.
  VEFILEINFO fi{};
  fi.wSize = 135;
  fi.file.name = "/run/vt/eicar.com";
  EXPECT_EQ(VEScanFile(h_, &fi, nullptr), VEBADPARAMS);
  EXPECT_STREQ(fi.file.name, "/run/vt/eicar.com");
  EXPECT_TRUE(g_reports.empty());
}

TEST_F(VeLoaded, AccessTimesAreKept) {
  WriteFile("/run/vt/eicar.com", vetest::Eicar());
  WriteFile("/run/vt/clean.txt", "clean\n");
  for (const char* path : {"/run/vt/eicar.com", "/run/vt/clean.txt"}) {
    // An access time older than the modification time is updated by any read.
    struct timespec t[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, path, t, 0), 0);
    ASSERT_EQ(Scan(path), VEOK);
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_atime, 1000000000) << path;
  }
}

TEST_F(VeLoaded, GreywareSettingsFilterCategories) {
  WriteFile("/run/vt/grey.bin", vetest::kGreyPattern);
  ASSERT_EQ(Scan("/run/vt/grey.bin"), VEOK);
  EXPECT_EQ(g_reports.size(), 1u);
  g_reports.clear();
  THREAT_CAT_SETTINGS s;
  InitThreatCatSettings(&s);
  std::string list = "5 7";
  ParseThreatCatList(list.data(), &s.exclusions);
  ASSERT_EQ(Scan("/run/vt/grey.bin", &s), VEOK);
  EXPECT_TRUE(g_reports.empty());
  FreeThreatCatSettings(&s);
  s.scanGreyware = 0;
  ASSERT_EQ(Scan("/run/vt/grey.bin", &s), VEOK);
  EXPECT_TRUE(g_reports.empty());
}

TEST_F(VeLoaded, CleaningARepairableFindingLeavesACleanFile) {
  WriteFile("/run/vt/fixable.bin", std::string("head ") + vetest::kRepairPattern + " tail");
  ASSERT_EQ(Scan("/run/vt/fixable.bin"), VEOK);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_EQ(g_reports[0].cleanInfo, VECLEAN_CLEANABLE);
  VECLEANINFO ci{};
  ci.wSize = kVeCleanInfoSize;
  ci.file.name = "/run/vt/fixable.bin";
  EXPECT_EQ(VECleanFile(h_, &ci), VEOK);
  EXPECT_STREQ(ci.file.name, "/run/vt/fixable.bin");
  g_reports.clear();
  ASSERT_EQ(Scan("/run/vt/fixable.bin"), VEOK);
  EXPECT_TRUE(g_reports.empty());
  // EICAR is cleaned only by deletion: the repair fails.
  WriteFile("/run/vt/eicar.com", vetest::Eicar());
  ci.file.name = "/run/vt/eicar.com";
  EXPECT_EQ(VECleanFile(h_, &ci), VECLEANFAIL);
  ci.wSize = 255;
  EXPECT_EQ(VECleanFile(h_, &ci), VEBADPARAMS);
  // Boot records: letters 0 to 25, physical drives 128 to 143.
  uint16_t drive = 26;
  VEDISKINFO di{};
  di.wSize = kVeDiskInfoSize;
  di.pwDrive = &drive;
  EXPECT_EQ(VECleanCriticalDiskData(h_, &di), VEBADPARAMS);
  drive = 129;
  EXPECT_EQ(VECleanCriticalDiskData(h_, &di), VEOK);
  drive = 2;
  EXPECT_EQ(VECleanCriticalDiskData(h_, &di), VEOK);
}

TEST_F(VeLoaded, SignatureEnumeration) {
  uint32_t id = 0;
  char name[256];
  EXPECT_EQ(VEGetVirusInfo(h_, &id, nullptr, name), VEEXCEPTION);  // no table yet
  std::vector<char> buf(4096);
  VESIGNATUREINFO si{};
  si.wSize = kVeSignatureInfoSize;
  si.pBuffer = buf.data();
  si.dwBufferSize = 24;
  ASSERT_EQ(VEEnumSignatures(h_, &si), VEOK);
  EXPECT_EQ(si.dwReturned, 0u);
  EXPECT_EQ(si.dwTotal, 4u);
  EXPECT_EQ(si.dwLeft, 4u);
  // Exactly three entries with their names.
  size_t three = 3 * sizeof(VESIGENTRY) + sizeof("EICAR-Test-File") + sizeof("Test.Repairable") +
                 sizeof("Test.MacroBoot");
  si.dwBufferSize = static_cast<uint32_t>(three);
  ASSERT_EQ(VEEnumSignatures(h_, &si), VEOK);
  EXPECT_EQ(si.dwReturned, 3u);
  EXPECT_EQ(si.dwNextIndex, 3u);
  EXPECT_EQ(si.dwLeft, 1u);
  auto* e = reinterpret_cast<VESIGENTRY*>(buf.data());
  EXPECT_STREQ(e[0].pszName, "EICAR-Test-File");
  EXPECT_STREQ(e[2].pszName, "Test.MacroBoot");
  EXPECT_EQ(e[2].dwType, VEVIRUS_MACRO);
  si.dwBufferSize = 4096;
  ASSERT_EQ(VEEnumSignatures(h_, &si), VEOK);
  EXPECT_EQ(si.dwReturned, 1u);
  EXPECT_EQ(si.dwNextIndex, 4u);
  EXPECT_EQ(si.dwLeft, 0u);
  ASSERT_EQ(VEEnumSignatures(h_, &si), VEOK);  // from the end
  EXPECT_EQ(si.dwReturned, 0u);
  EXPECT_EQ(si.dwLeft, 0u);
  si.wSize = 27;
  EXPECT_EQ(VEEnumSignatures(h_, &si), VEBADPARAMS);

  id = 3;
  EXPECT_EQ(VEGetVirusInfo(h_, &id, nullptr, name), VEOK);
  EXPECT_STREQ(name, "Test.Greyware");
  id = 4;
  EXPECT_EQ(VEGetVirusInfo(h_, &id, nullptr, name), VEBADPARAMS);
  uint32_t count = 0;
  EXPECT_EQ(VEGetSignatureVirusCount(h_, &count), VEOK);
  EXPECT_EQ(count, 4u);
}

TEST_F(VeLoaded, ScanTraceShowsTheCallersKeepFlag) {
  vetest::TraceLog::Get().Clear();
  WriteFile("/run/vt/clean.txt", "clean\n");
  VeFileContext ctx = MakeDefaultFileContext("/run/vt/clean.txt");
  DroThreatList* list = nullptr;
  EXPECT_EQ(DRO_ScanFile(VeCurrentHandle()->engine, &ctx, "/run/vt/clean.txt", "txt", 0, &list), 0u);
  std::string log = vetest::TraceLog::Get().All();
  EXPECT_NE(log.find("bPreserveLastAccess: False"), std::string::npos) << log;
  EXPECT_NE(log.find("DRO_ScanFile(\"/run/vt/clean.txt\", ..., 0) returned OK"), std::string::npos) << log;
}

// The working directory is trusted only when it is the adapter's own.
TEST_F(VeLoaded, AForeignWorkingDirectoryIsNeitherUsedNorEmptied) {
  ASSERT_EQ(VEFreePatternFiles(h_, 0), VEOK);
  testkit::MakeDirs("/run/vt/victim");
  WriteFile("/run/vt/victim/keep", "keep");
  ASSERT_EQ(symlink("/run/vt/victim", "/run/vetest/I2_MERV.TMP"), 0);
  ASSERT_EQ(Load(VEPATT_LOAD), VEOK);
  EXPECT_EQ(VeCurrentHandle()->tempDir, nullptr);
  ASSERT_EQ(VEFreePatternFiles(h_, 0), VEOK);
  EXPECT_TRUE(FileExists("/run/vt/victim/keep"));
  unlink("/run/vetest/I2_MERV.TMP");
  testkit::MakeDirs("/run/vetest/I2_MERV.TMP");
  ASSERT_EQ(chown("/run/vetest/I2_MERV.TMP", 65534, 65534), 0);
  WriteFile("/run/vetest/I2_MERV.TMP/theirs", "x");
  ASSERT_EQ(Load(VEPATT_LOAD), VEOK);
  EXPECT_EQ(VeCurrentHandle()->tempDir, nullptr);
  ASSERT_EQ(VEFreePatternFiles(h_, 0), VEOK);
  EXPECT_TRUE(FileExists("/run/vetest/I2_MERV.TMP/theirs"));
}

// ---- Containers through the hooks: a stand-in walk that hands one member
// (a real file served by stdio) back to the scan routine.

using vetest::StdioMembers;

StdioMembers g_members;
int g_walks = 0;

uint8_t ClassifyBox(const char* path) {
  size_t n = std::strlen(path);
  return n > 4 && std::strcmp(path + n - 4, ".box") == 0 ? kArchiveMaybe : 0;
}

VERESULT WalkBox(ScanStatus* st, THREAT_CAT_SETTINGS* settings) {
  ++g_walks;
  static char memberName[] = "inner.com";
  st->fileContext = MakeDefaultFileContext("/run/vt/member.bin");
  st->memberName = memberName;
  st->memberWord = 1;
  st->memberByte = 1;
  VERESULT r = VeScanMember(st, settings);
  st->memberByte = 0;
  st->memberWord = 0;
  return r;
}

const VeContainerHooks kBoxHooks = {ClassifyBox, WalkBox, nullptr, &g_members, nullptr};

TEST_F(VeLoaded, ContainerMembersComeBackThroughTheScanRoutine) {
  SetContainerHooks(&kBoxHooks);
  WriteFile("/run/vt/member.bin", vetest::Eicar());
  WriteFile("/run/vt/clean.box", "a container of four bytes or more");
  g_walks = 0;
  ASSERT_EQ(Scan("/run/vt/clean.box"), VEOK);
  EXPECT_EQ(g_walks, 1);
  EXPECT_EQ(lastInfo_.wFilesScanned, 2);
  // The member's own report, then the container's summary.
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_EQ(g_reports[0].name, "EICAR-Test-File");
  EXPECT_TRUE(g_reports[0].type & VEVIRUS_COMPRESSED);
  EXPECT_EQ(g_reports[0].sha256, "");
  EXPECT_TRUE(g_reports[1].type & VEVIRUS_COMPRESSED);

  // A container that is infected itself is walked first: the threat its
  // member holds is the member's (member, summary), the container is not
  // reported for it again.
  g_reports.clear();
  g_walks = 0;
  WriteFile("/run/vt/bad.box", vetest::Eicar());
  ASSERT_EQ(Scan("/run/vt/bad.box"), VEOK);
  EXPECT_EQ(g_walks, 1);
  ASSERT_EQ(g_reports.size(), 2u);
  EXPECT_TRUE(g_reports[0].type & VEVIRUS_COMPRESSED);
  EXPECT_TRUE(g_reports[1].type & VEVIRUS_COMPRESSED);
  // A threat no member holds is the container's own.
  g_reports.clear();
  WriteFile("/run/vt/member.bin", "a clean member");
  ASSERT_EQ(Scan("/run/vt/bad.box"), VEOK);
  ASSERT_EQ(g_reports.size(), 1u);
  EXPECT_FALSE(g_reports[0].type & VEVIRUS_COMPRESSED);
  // Without the walk flag nothing is walked.
  g_walks = 0;
  VEFILEINFO fi{};
  fi.wSize = kVeFileInfoSize;
  fi.fd = -1;
  fi.file.name = "/run/vt/clean.box";
  EXPECT_EQ(VEScanFile(h_, &fi, nullptr), VEOK);
  EXPECT_EQ(g_walks, 0);
  SetContainerHooks(nullptr);
}

// A walk during which someone else moves the container's name (renamed,
// unlinked): the threat the container's own bytes showed is reported all
// the same; only the walk's own summary could have ended the report.
std::string g_moveTo;
VERESULT WalkBoxMovingItsName(ScanStatus* st, THREAT_CAT_SETTINGS* settings) {
  const std::string from = st->part.filePath ? st->part.filePath : "";
  if (g_moveTo.empty()) unlink(from.c_str());
  else rename(from.c_str(), g_moveTo.c_str());
  return WalkBox(st, settings);
}
const VeContainerHooks kMovingHooks = {ClassifyBox, WalkBoxMovingItsName, nullptr, &g_members, nullptr};

TEST_F(VeLoaded, AThreatFoundIsReportedWhenTheNameMovesDuringTheWalk) {
  SetContainerHooks(&kMovingHooks);
  WriteFile("/run/vt/member.bin", "a clean member");
  for (const std::string& moveTo : {std::string("/run/vt/moved.bin"), std::string()}) {
    SCOPED_TRACE(moveTo.empty() ? "unlinked" : "renamed");
    g_moveTo = moveTo;
    g_reports.clear();
    g_walks = 0;
    WriteFile("/run/vt/bad.box", vetest::Eicar());
    ASSERT_EQ(Scan("/run/vt/bad.box"), VEOK);
    EXPECT_EQ(g_walks, 1);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].name, "EICAR-Test-File");
    EXPECT_FALSE(g_reports[0].type & VEVIRUS_COMPRESSED);
    EXPECT_EQ(lastInfo_.wVirusesReported, 1);
  }
  unlink("/run/vt/moved.bin");
  SetContainerHooks(nullptr);
}

// Many threads scan at once on one loaded engine.
TEST_F(VeLoaded, ConcurrentScans) {
  WriteFile("/run/vt/eicar.com", vetest::Eicar());
  WriteFile("/run/vt/clean.txt", std::string(100000, 'c'));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        VEFILEINFO fi{};
        fi.wSize = kVeFileInfoSize;
        fi.fd = -1;
        fi.dwKeepFileTimes = 1;
        fi.file.name = (t + i) % 2 ? "/run/vt/eicar.com" : "/run/vt/clean.txt";
        if (VEScanFile(h_, &fi, nullptr) != VEOK || fi.wVirusesReported != ((t + i) % 2 ? 1 : 0)) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

std::unique_ptr<CDefUtils> ThrowingUtils() { throw std::runtime_error("broken utilities"); }

// An exception inside the loader never leaves the C interface: the call
// fails, the loading lock is free again for another thread.
TEST_F(VeLoaded, AnExceptionInTheLoaderReleasesTheLock) {
  ASSERT_EQ(VEFreePatternFiles(h_, 0), VEOK);
  DefUtilsFactory old = SetDefUtilsFactory(ThrowingUtils);
  EXPECT_EQ(Load(VEPATT_LOAD), VEEXCEPTION);
  EXPECT_EQ(status_.dwResult, VEEXCEPTION);
  SetDefUtilsFactory(old);
  std::promise<VERESULT> done;
  std::future<VERESULT> other = done.get_future();
  // Joined, not detached: the promise lives on this stack, and the thread
  // may still be inside set_value when the waiter wakes.
  std::thread loader([this, &done] { done.set_value(Load(VEPATT_LOAD)); });
  if (other.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the loading lock is still held";
    std::_Exit(1);
  }
  loader.join();
  EXPECT_EQ(other.get(), VEOK);
}

}  // namespace
