// The on-access processing of one scan node and the per-file scan under it,
// against korcfgd (the storage's settings) and, where a scan must run, the
// real engine on a definitions store made by mkdefs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "daemon/onaccess/fsstorage.h"
#include "daemon/patterns/patternlock.h"
#include "daemon/patterns/patternmgr.h"
#include "daemon/onaccess/rtsnode.h"
#include "daemon/onaccess/rtsnode_status.h"
#include "daemon/scan/scanfile.h"
#include "daemon/scan/scannode.h"
#include "daemon/core/startup.h"
#include "daemon/onaccess/storagemgr.h"
#include "daemon/threats/threatevent.h"
#include "daemon/onaccess/tests/rtfake.h"
#include "daemon/core/tests/producttest.h"
#include "testkit/process.h"

using namespace testkit;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using producttest::DataFile;

const std::string kRtsDir = "/opt/files";
const std::string kDefs = "/opt/Korvalis/virusdefs";
const char* kRealTimeKey = "\\Korvalis Bexguard\\AV\\Storages\\FileSystem\\RealTimeScan";
constexpr DWORD kScanRead = kAccessScanRequested | kAccessRead;

class RtsNodeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs("/etc/korvalis/bex", 0700);
    RunResult seeded = testkit::Run({ProgramPath("korcfgpop"), DataFile("wardend.settings")});
    ASSERT_TRUE(seeded.status == 0 || seeded.status == 247) << seeded.out << seeded.err;
    config_ = testkit::Process({ProgramPath("korcfgd"), "-F"});
    ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("kor_config_ipc"); })) << config_.Output();
    ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, kRealTimeKey, &key_), 0);
    ASSERT_EQ(OpenProductKeys(), 0u);
    RWLockInit(&PreReadNoScanDirsRWLock);
    InitPatternLock();
    MakeDirs(kRtsDir, 0755);

    storage_.size = kStorageInfoSize;
    storage_.optionsKey = key_;
    snprintf(storage_.name, sizeof storage_.name, "FileSystem");
    storage_.flags = kStorageKeepsFolderLists;
    storage_.scanConfig = &config_values_;
    item_.record = &storage_;
    RtsResetStatus();
  }
  void TearDown() override {
    UnloadVirusEngine();
    RegCloseKey(key_);
  }

  // Loads the engine on a store with one set (the EICAR signature), or on
  // an empty store when `withSet` is false.
  void LoadEngine(bool withSet) {
    if (testkit::Run({"getent", "group", "avdefs"}).status != 0) {
      ASSERT_EQ(testkit::Run({"groupadd", "-r", "avdefs"}).status, 0);
    }
    device_ = testkit::Process({ProgramPath("koregd"), "-F"});
    ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("Korvalis-koregctl"); }));
    WriteFile("/etc/korvalis/defutils.conf", "[Korvalis Shared]\nBaseDir=/opt/Korvalis\n");
    MakeDirs(kDefs, 0770);
    MakeDirs("/var/log/vel", 0755);
    MakeDirs("/var/tmp", 01777);
    strcpy(HomeDir, "/var/log/vel");
    strcpy(TmpDir, "/var/tmp");
    if (withSet) {
      RunResult r = testkit::Run({ProgramPath("mkdefs"), "--eicar", "--date", "20240130", "--revision", "1",
                                  kDefs + "/20240130.001"});
      ASSERT_EQ(r.status, 0) << r.err;
      WriteFile(kDefs + "/definfo.dat", "[DefDates]\nCurDefs=20240130.001\n", 0660);
    }
    ASSERT_EQ(LoadVirusEngine(), 0u);
  }

  // The verdict for an access to `name` in kRtsDir with the access flags.
  DWORD Access(const std::string& name, DWORD access) {
    action_ = FILE_ACTION{};
    snprintf(action_.path, sizeof action_.path, "%s/%s", kRtsDir.c_str(), name.c_str());
    action_.access = access;
    memset(&node_, 0, sizeof node_);
    InitScanNode(&action_, &node_);
    snprintf(node_.displayName, sizeof node_.displayName, "%s", action_.path);
    node_.flags = kNodeFile | kNodeDevice;
    return ProcessRTSNode(&node_, &item_);
  }

  // A scan request for node_ (opened by the test), on access when `flags`
  // says so.
  ScanContext Request(DWORD flags) {
    ScanContext request;
    request.node = &node_;
    request.storage = &storage_;
    request.flags = flags;
    return request;
  }

  HKEY key_ = 0;
  testkit::Process config_;
  testkit::Process device_;
  RtsScanConfig config_values_{};
  StorageInfo storage_{};
  StorageItem item_{};
  FILE_ACTION action_{};
  ScanNode node_{};
  DebugOutput debug_;
};

TEST_F(RtsNodeE2E, ExclusionsAnswerWithoutScanning) {
  WriteFile(kRtsDir + "/x.tmp", "data");
  WriteFile(kRtsDir + "/y.txt", "data");
  WriteFile(kRtsDir + "/z.exe", "data");
  // The storage's options as its reload read them.
  config_values_.ExcludedByExtensions = 1;
  strcpy(config_values_.ExcludedExtensions, "TMP");
  config_values_.FileType = 1;
  strcpy(config_values_.Exts, "EXE,COM");

  struct Case {
    const char* file;
    DWORD access;
    DWORD verdict;
    const char* trace;
  } cases[] = {
      {"x.tmp", kScanRead, kVerdictAllow, "file is excluded by extension (tmp)\n"},
      {"y.txt", kScanRead, kVerdictAllow, "file isn't included by extension (txt)\n"},
      // No scan asked for: nothing to do.
      {"z.exe", kAccessRead, 0, "R        [0] '/opt/files/z.exe'"},
      // Gone before it was looked at.
      {"gone.exe", kScanRead, kVerdictUnhandled, "S R        [-1] '/opt/files/gone.exe'"},
  };
  for (const Case& c : cases) {
    debug_.Clear();
    EXPECT_EQ(Access(c.file, c.access), c.verdict) << c.file;
    EXPECT_THAT(debug_.Text(), HasSubstr(c.trace)) << c.file;
  }
  // Excluded files lose their scan request and never reach the status.
  EXPECT_EQ(RtsStatus().filesScanned, 0u);
}

TEST_F(RtsNodeE2E, FileExceptionsAreListedUnderTheStorage) {
  WriteFile(kRtsDir + "/listed.bin", "data");
  config_values_.HaveExceptionFiles = 1;
  HKEY exceptions = 0;
  ASSERT_EQ(RegCreateKeyUtf8(key_, "FileExceptions", &exceptions), 0);
  ASSERT_EQ(SetRegDwordUtf8(exceptions, ("[FILESYSTEM,0]" + kRtsDir + "/LISTED.BIN").c_str(), 1), 0);
  RegCloseKey(exceptions);
  EXPECT_EQ(Access("listed.bin", kScanRead), kVerdictAllow);
  EXPECT_THAT(debug_.Text(), HasSubstr("file is excpetion\n"));
}

TEST_F(RtsNodeE2E, AFailedScanLeavesTheFileUnhandled) {
  // Without an engine every scan fails.
  WriteFile(kRtsDir + "/plain.exe", "data");
  RecordLastInfectedFile("/old/infection", 1);
  EXPECT_EQ(Access("plain.exe", kScanRead), kVerdictUnhandled);
  EXPECT_THAT(debug_.Text(), HasSubstr("Kernel asked to scan /opt/files/plain.exe but user was unable.  cc = 00000014"));
  // The status still counts the file; a non-negative verdict empties the
  // last infected file.
  EXPECT_EQ(RtsStatus().filesScanned, 1u);
  char last[64] = "x";
  GetLastInfectedFile(last, sizeof last);
  EXPECT_STREQ(last, "");
}

TEST_F(RtsNodeE2E, CleanFilesAreScannedAndCounted) {
  LoadEngine(true);
  SetDebugFlags({kDebugPrint | kDebugLogging | kDebugScan, 0});
  WriteFile(kRtsDir + "/clean.exe", "nothing here");
  EXPECT_EQ(Access("clean.exe", kScanRead), 0u);
  EXPECT_THAT(debug_.Text(), HasSubstr("Scanning [/opt/files/clean.exe  {/opt/files/clean.exe}]"));
  EXPECT_EQ(RtsStatus().filesScanned, 1u);
  EXPECT_STREQ(RtsStatus().currentFile, "/opt/files/clean.exe");
}

TEST_F(RtsNodeE2E, WithoutDefinitionsNothingIsScanned) {
  LoadEngine(false);
  WriteFile(kRtsDir + "/any.exe", "data");
  OpenNode(0, (kRtsDir + "/any.exe").c_str(), &node_);
  ScanContext request = Request(kRequestRealTime);
  EXPECT_EQ(ScanFileNode(&request, kRtsScanBase), kScanNoDefinitions);
  ReleaseNode(&node_);
}

// While the definitions load, the loader holds the writer lock and the
// engine is not yet marked loaded: a scan then reports no engine, without
// reaching the engine and without releasing the loader's lock.
TEST_F(RtsNodeE2E, AScanWhileTheEngineLoadsNeitherScansNorReleasesTheLoadersLock) {
  LoadEngine(true);
  WriteFile(kRtsDir + "/early.exe", "data");
  OpenNode(0, (kRtsDir + "/early.exe").c_str(), &node_);
  ScanContext request = Request(kRequestRealTime);
  ASSERT_EQ(PatternLock(kPatternLockWrite), 0u);
  g_bEngineLoaded = false;
  EXPECT_EQ(ScanFileNode(&request, kRtsScanBase), kScanNoEngine);
  g_bEngineLoaded = true;
  std::atomic<bool> got{false};
  std::thread reader([&] {
    PatternLock(kPatternLockRead);
    got = true;
    PatternLock(kPatternUnlockRead);
  });
  EXPECT_FALSE(WaitUntil([&] { return got.load(); }, std::chrono::milliseconds(200))) << "the writer lock was released";
  PatternLock(kPatternUnlockWrite);
  reader.join();
  EXPECT_TRUE(got.load());
  ReleaseNode(&node_);
}

// A file in the mandatory-locking mode that another process holds locked
// for writing is not scanned by a scan (3, request result 0x20000000); an
// on-access request locks only when the access asks for it.
TEST_F(RtsNodeE2E, ALockedFileIsNotScanned) {
  LoadEngine(true);
  const std::string path = kRtsDir + "/locked.bin";
  WriteFile(path, "data");
  ASSERT_EQ(chmod(path.c_str(), 02644), 0);
  testkit::Process holder({"python3", "-c",
                           "import fcntl,sys,time\n"
                           "f=open(sys.argv[1],'r+'); fcntl.lockf(f, fcntl.LOCK_EX)\n"
                           "print('locked', flush=True); time.sleep(120)\n",
                           path});
  ASSERT_TRUE(WaitUntil([&] { return holder.Output().find("locked") != std::string::npos; })) << holder.Output();

  OpenNode(0, path.c_str(), &node_);
  ScanContext request = Request(0);
  EXPECT_EQ(ScanFileNode(&request, kRtsScanBase), kScanNotLocked);
  EXPECT_EQ(request.result, kVerdictUnhandled);

  ScanContext onAccess = Request(kRequestRealTime);
  EXPECT_EQ(ScanFileNode(&onAccess, kRtsScanBase), 0);
  node_.accessFlags |= kAccessLockRequested;
  EXPECT_EQ(ScanFileNode(&onAccess, kRtsScanBase), kScanNotLocked);
  ReleaseNode(&node_);
  holder.Signal(SIGKILL);
}

}  // namespace
