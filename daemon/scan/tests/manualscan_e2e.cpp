// The manual scan end to end, in a private sandbox: korcfgd with the
// daemon's settings and LocalScans\ManualScan listing a generated tree,
// wardend with a definitions set of the EICAR signature. Setting
// ProductControl's StartManualScanNow with korcfg walks the tree, quarantines
// the infected copies and logs the scan's start, detections, omissions and
// summary in the day's log.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/platform/uniquefd.h"
#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "daemon/logs/logline.h"
#include "daemon/scan/scannode.h"
#include "daemon/core/tests/producttest.h"
#include "testkit/process.h"
#include "testkit/sysloglistener.h"

using namespace testkit;
using ::testing::HasSubstr;

namespace {

using namespace producttest;

const std::string kTree = "/opt/scantree";
const char* kManualKey = "\\Korvalis Bexguard\\AV\\LocalScans\\ManualScan";
const std::string kControlKey = "Korvalis Bexguard\\AV\\ProductControl";
// A CPU-load target below any load: the walk pauses 20 ms after each entry,
// so a scan of a few thousand files is still running when a stop comes.
const std::initializer_list<std::pair<const char*, DWORD>> kSlowWalk = {{"ThrottleNetWare", 1},
                                                                     {"ThrottleNetWareTargetLoad", 0xFFFFFFFF}};

HKEY ManualKey() {
  HKEY key = 0;
  EXPECT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, kManualKey, &key), 0);
  return key;
}

DWORD ManualDword(const char* name) {
  HKEY key = ManualKey();
  DWORD value = GetRegDword(key, name, 0xFFFFFFFF);
  RegCloseKey(key);
  return value;
}

// Creates the directories of `names` one below the other from `base`,
// through descriptors (the full path may pass what a path call takes).
kor::UniqueFd MakeChain(const std::string& base, const std::vector<std::string>& names) {
  kor::UniqueFd dir(open(base.c_str(), O_RDONLY | O_DIRECTORY));
  for (const std::string& name : names) {
    EXPECT_EQ(mkdirat(dir.get(), name.c_str(), 0755), 0) << name.size();
    dir = kor::UniqueFd(openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY));
  }
  return dir;
}

void WriteAt(int dir, const std::string& name, const std::string& content) {
  kor::UniqueFd fd(openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
}

class ManualScan : public ::testing::Test {
 protected:
  void SetUp() override {
    producttest::PrepareProduct(&config_);
    if (HasFatalFailure()) return;
    RunResult made =
        testkit::Run({ProgramPath("mkdefs"), "--eicar", "--date", "20240130", "--revision", "1", kDefs + "/20240130.001"});
    ASSERT_EQ(made.status, 0) << made.err;
    WriteFile(kDefs + "/definfo.dat", "[DefDates]\nCurDefs=20240130.001\n", 0660);
    MakeDirs("/opt/protected", 0755);
  }

  // The tree: clean files, three EICAR copies written now, a 2,000-deep
  // chain of one-letter directories with a file at the bottom, and beside
  // sibling directories with files a chain whose paths pass 4095
  // characters. Returns the number of files the scan can reach.
  int MakeTree() {
    MakeDirs(kTree, 0755);
    int files = 0;
    for (int i = 0; i < 20; ++i, ++files) WriteFile(kTree + "/clean" + std::to_string(i) + ".txt", "clean\n");
    for (const char* name : {"/eicar1.com", "/eicar2.exe"}) WriteFile(kTree + name, kEicar), ++files;
    MakeDirs(kTree + "/sub1", 0755);
    WriteFile(kTree + "/sub1/eicar3.bin", kEicar), ++files;
    WriteFile(kTree + "/sub1/f.txt", "x"), ++files;
    MakeDirs(kTree + "/sub2", 0755);
    WriteFile(kTree + "/sub2/g.txt", "y"), ++files;

    kor::UniqueFd bottom = MakeChain(kTree, std::vector<std::string>(2000, "d"));
    WriteAt(bottom.get(), "bottom.txt", "deep\n"), ++files;

    // /opt/scantree/long + 16 components of 250 + one of 44: 4080 characters.
    std::vector<std::string> names = {"long"};
    for (int i = 0; i < 16; ++i) names.push_back(std::string(250, 'b'));
    names.push_back(std::string(44, 'c'));
    kor::UniqueFd edge = MakeChain(kTree, names);
    WriteAt(edge.get(), "near.txt", "reachable\n"), ++files;  // 4089 characters
    WriteAt(edge.get(), std::string(20, 'f'), "too far\n");  // 1698
    EXPECT_EQ(mkdirat(edge.get(), std::string(20, 'g').c_str(), 0755), 0);  // 1697
    return files;
  }

  void StartWardend() {
    device_ = Process({ProgramPath("koregd"), "-F", "--", "--watch", "/opt/protected"});
    ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("Korvalis-koregctl"); })) << device_.Output();
    wardend_ = Process({ProgramPath("wardend"), "-F", "/debug=logging,EG,EGCFGOptions,Scan", "english"},
                       {"KOR_TIME_SCALE=20"});
    ASSERT_TRUE(WaitUntil(
        [] { return producttest::WardendServes(testkit::Run({ProgramPath("koregctl"), "state"}).out); },
        std::chrono::seconds(60)))
        << wardend_.Output();
  }

  RunResult SetControl(const char* name, DWORD value) {
    return testkit::Run(
        {ProgramPath("korcfg"), "add", "-k", kControlKey, "-v", name, "-d", std::to_string(value), "-t", "reg_dword"});
  }

  Process config_;
  Process device_;
  Process wardend_;
};

TEST_F(ManualScan, StartManualScanNowScansTheTreeAndQuarantinesTheThreats) {
  const int files = MakeTree();
  SetUpManualScan(kTree, {{"FirstAction", 1}, {"SecondAction", 4}});
  testkit::SyslogListener syslog;
  ASSERT_TRUE(syslog.ok());
  StartWardend();

  RunResult set = SetControl("StartManualScanNow", 1);
  ASSERT_EQ(set.status, 0) << set.err;
  ASSERT_TRUE(WaitUntil([] { return DailyLog().find("Scan Complete:") != std::string::npos; }, std::chrono::seconds(120)))
      << DailyLog();
  const std::string log = DailyLog();
  EXPECT_THAT(log, HasSubstr("Scan started on selected drives and folders and all extensions."));
  int detections = 0;
  for (const std::string& line : DailyLogLines())
    if (line.find("EICAR") != std::string::npos && line.find(kTree) != std::string::npos) {
      ++detections;
      EXPECT_EQ(GetLogFieldInt(line.c_str(), 10), 1u) << line;
      EXPECT_NE(GetLogFieldInt(line.c_str(), 18), 0u) << line;
    }
  EXPECT_EQ(detections, 3);
  for (const char* name : {"/eicar1.com", "/eicar2.exe", "/sub1/eicar3.bin"}) EXPECT_FALSE(FileExists(kTree + name));
  EXPECT_EQ(testkit::Run({"sh", "-c", "ls " + kHome + "/Quarantine | wc -l"}).out, "3\n");
  // The two too-long paths are logged as scan information (event type 6);
  // their texts, longer than a log line holds, go to the debug log.
  size_t omissions = 0;
  char field[8];
  for (const std::string& line : DailyLogLines())
    if (std::string(GetLogField(line.c_str(), 1, field, sizeof field)) == "6") ++omissions;
  EXPECT_EQ(omissions, 2u);
  EXPECT_THAT(log, HasSubstr("Scan Complete:  Threats: 3   Scanned: " + std::to_string(files) +
                             "   Files/Folders/Drives Omitted: 2"));
  EXPECT_TRUE(WaitUntil([] { return ManualDword("Status") == 4; })) << ManualDword("Status");
  EXPECT_EQ(ManualDword("FilesCount"), static_cast<DWORD>(files));
  // The scan's detections leave for syslog in its batch.
  EXPECT_THAT(syslog.WaitFor(kTree + "/sub1/eicar3.bin"), HasSubstr("File: " + kTree + "/sub1/eicar3.bin"));
  HKEY control = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, ("\\" + kControlKey).c_str(), &control), 0);
  EXPECT_EQ(GetRegDword(control, "StartManualScanNow", 99), 0u);
  RegCloseKey(control);
}

// Without definitions a file is opened but not checked: its line says so,
// not that it could not be opened.
TEST_F(ManualScan, WithoutDefinitionsEachFileIsSaidNotChecked) {
  ASSERT_EQ(testkit::Run({"rm", "-rf", kDefs + "/20240130.001", kDefs + "/definfo.dat"}).status, 0);
  MakeDirs(kTree, 0755);
  WriteFile(kTree + "/readable.txt", "clean\n");
  SetUpManualScan(kTree, {});
  device_ = Process({ProgramPath("koregd"), "-F", "--", "--watch", "/opt/protected"});
  ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("Korvalis-koregctl"); })) << device_.Output();
  wardend_ = Process({ProgramPath("wardend"), "-F", "english"}, {"KOR_TIME_SCALE=20"});
  ASSERT_TRUE(WaitUntil([] { return producttest::WardendInitialised(); }, std::chrono::seconds(60)))
      << wardend_.Output();

  ASSERT_EQ(SetControl("StartManualScanNow", 1).status, 0);
  // As long as the scan with definitions may take: on a loaded machine
  // (a whole CI run beside it) the scan had not started after a minute.
  ASSERT_TRUE(WaitUntil([] { return DailyLog().find("Scan Complete:") != std::string::npos; }, std::chrono::seconds(120)))
      << DailyLog() << wardend_.Output();
  EXPECT_THAT(DailyLog(), HasSubstr("Scan could not check file " + kTree + "/readable.txt: no virus definitions are loaded"));
  EXPECT_THAT(DailyLog(), ::testing::Not(HasSubstr("could not open file " + kTree + "/readable.txt")));
}

// What a scan reads for every file it takes at its start: "NoFileMod" set
// while a scan walks changes nothing of that scan (every file's access time
// is put back), and holds from the next scan on (the times its reads gave
// stay).
TEST_F(ManualScan, NoFileModSetDuringAScanAppliesFromTheNextScan) {
  constexpr int kFiles = 40;
  MakeDirs(kTree, 0755);
  for (int i = 0; i < kFiles; ++i) WriteFile(kTree + "/f" + std::to_string(i) + ".txt", "clean " + std::to_string(i) + "\n");
  auto accessTimes = [] {
    std::vector<std::pair<long, long>> times;
    for (int i = 0; i < kFiles; ++i) {
      struct stat st {};
      EXPECT_EQ(stat((kTree + "/f" + std::to_string(i) + ".txt").c_str(), &st), 0);
      times.emplace_back(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    }
    return times;
  };
  auto completes = [] { return DailyLogLines("Scan Complete:").size(); };
  const auto before = accessTimes();
  SetUpManualScan(kTree, kSlowWalk);
  StartWardend();

  ASSERT_EQ(SetControl("StartManualScanNow", 1).status, 0);
  ASSERT_TRUE(WaitUntil([] { return DailyLog().find("Scan started on") != std::string::npos; })) << DailyLog();
  const RunResult set = testkit::Run({ProgramPath("korcfg"), "add", "-k", "Korvalis Bexguard\\AV", "-v", "NoFileMod",
                                      "-d", "1", "-t", "reg_dword"});
  ASSERT_EQ(set.status, 0) << set.err;
  ASSERT_TRUE(WaitUntil([&] { return completes() == 1; }, std::chrono::seconds(120))) << DailyLog();
  EXPECT_EQ(accessTimes(), before);

  ASSERT_TRUE(WaitUntil([] { return ManualDword("Status") == 4; }));
  ASSERT_EQ(SetControl("StartManualScanNow", 1).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return completes() == 2; }, std::chrono::seconds(120))) << DailyLog();
  const auto after = accessTimes();
  for (int i = 0; i < kFiles; ++i) EXPECT_NE(after[i], before[i]) << i;
}

// The engine's working directory removed between two scans is made again by
// the next: its containers are still walked, their members still found, a
// member too large to be kept in memory too (it is written there).
TEST_F(ManualScan, TheWorkingDirectoryRemovedBetweenScansIsMadeAgain) {
  MakeDirs(kTree, 0755);
  MakeDirs("/opt/zipwork", 0755);
  WriteFile("/opt/zipwork/inside.com", kEicar + std::string(2 << 20, 'x'));
  ASSERT_EQ(testkit::Run({"sh", "-c", "cd /opt/zipwork && zip -q " + kTree + "/archive.zip inside.com"}).status, 0);
  WriteFile(kTree + "/plain.txt", "plain\n");
  SetUpManualScan(kTree, {{"FirstAction", 4}, {"SecondAction", 4}});
  StartWardend();
  auto memberLines = [] { return DailyLogLines("archive.zip").size(); };
  auto scan = [this](size_t completes) {
    ASSERT_TRUE(WaitUntil([] { return ManualDword("Status") != 8 && ManualDword("Status") != 1; }));
    ASSERT_EQ(SetControl("StartManualScanNow", 1).status, 0);
    ASSERT_TRUE(WaitUntil([&] { return DailyLogLines("Scan Complete:").size() == completes; },
                          std::chrono::seconds(120)))
        << DailyLog();
  };

  scan(1);
  const size_t first = memberLines();
  ASSERT_GT(first, 0u) << DailyLog();
  // The engine's temporary directory with the decomposer's below it.
  const RunResult removed = testkit::Run({"sh", "-c", "ls -d /var/lib/korvalis/engine-*/I2_MERV.TMP/dec && "
                                                      "rm -rf /var/lib/korvalis/engine-*/I2_MERV.TMP"});
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;

  scan(2);
  EXPECT_EQ(memberLines(), 2 * first) << DailyLog();
  EXPECT_THAT(DailyLogLines("Scan Complete:").back(), HasSubstr("Threats: 1 "));
  EXPECT_EQ(testkit::Run({"sh", "-c", "ls -d /var/lib/korvalis/engine-*/I2_MERV.TMP/dec"}).status, 0);
}

TEST_F(ManualScan, StopManualScanNowCancelsALargeScan) {
  MakeDirs(kTree, 0755);
  for (int d = 0; d < 40; ++d) {
    MakeDirs(kTree + "/d" + std::to_string(d), 0755);
    for (int i = 0; i < 100; ++i) WriteFile(kTree + "/d" + std::to_string(d) + "/f" + std::to_string(i), "data\n");
  }
  SetUpManualScan(kTree, kSlowWalk);
  StartWardend();

  ASSERT_EQ(SetControl("StartManualScanNow", 1).status, 0);
  ASSERT_TRUE(WaitUntil([] { return DailyLog().find("Scan started on") != std::string::npos; })) << DailyLog();
  const DWORD scanId = ManualDword("ScanID");
  // A second start while the first runs starts nothing.
  ASSERT_EQ(SetControl("StartManualScanNow", 1).status, 0);
  ASSERT_EQ(SetControl("StopManualScanNow", 1).status, 0);
  ASSERT_TRUE(WaitUntil([] { return DailyLog().find("Scan Canceled:") != std::string::npos; },
                        std::chrono::seconds(60)))
      << DailyLog();
  EXPECT_TRUE(WaitUntil([] { return ManualDword("Status") == 10; }));
  EXPECT_EQ(ManualDword("ScanID"), scanId);
  size_t starts = 0;
  for (const std::string& line : DailyLogLines())
    if (line.find("Scan started on") != std::string::npos) ++starts;
  EXPECT_EQ(starts, 1u);
}

TEST_F(ManualScan, AutoRepeatForeverStartsTheScanAgainUntilAllScansStop) {
  MakeDirs(kTree, 0755);
  WriteFile(kTree + "/one.txt", "clean\n");
  SetUpManualScan(kTree, {{"AutoRepeatForever", 1}});
  StartWardend();

  ASSERT_EQ(SetControl("StartManualScanNow", 1).status, 0);
  auto completes = [] {
    size_t n = 0;
    for (const std::string& line : DailyLogLines())
      if (line.find("Scan Complete:") != std::string::npos) ++n;
    return n;
  };
  // Each round ends with its summary and starts the next under a new ScanID.
  ASSERT_TRUE(WaitUntil([&] { return completes() >= 2; }, std::chrono::seconds(120))) << DailyLog();
  const DWORD laterId = ManualDword("ScanID");
  EXPECT_NE(laterId, 0u);
  ASSERT_EQ(SetControl("StopAllScansNow", 1).status, 0);
  EXPECT_TRUE(WaitUntil([] { return ManualDword("Status") == 4 || ManualDword("Status") == 10; },
                        std::chrono::seconds(60)));
}

TEST_F(ManualScan, CustomScansRunOneAfterTheOtherAndTheirKeysAreCleanedUp) {
  MakeDirs(kTree + "/a", 0755);
  WriteFile(kTree + "/a/eicar.com", kEicar);
  WriteFile(kTree + "/a/clean.txt", "clean\n");
  HKEY temp = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\LocalScans\\Temp", &temp), 0);
  RegCloseKey(temp);
  struct Task {
    const char* name;
    DWORD control;
    std::string directory;
    const char* delWhenDone;
  };
  const Task tasks[] = {
      {"First", 1, kTree + "/a", "Korvalis Bexguard\\AV\\LocalScans\\Temp"},
      {"Second", 1, "/proc/self", "Korvalis Bexguard\\AV\\ProductControl"},
      {"Odd", 2, kTree, ""},
  };
  for (const Task& t : tasks) {
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, (std::string("\\Korvalis Bexguard\\AV\\Custom Tasks\\") + t.name).c_str(), &key), 0);
    SetRegDword(key, "ScanAllDrives", 0);
    SetRegDword(key, "FirstAction", 1);
    SetRegDword(key, "SecondAction", 4);
    SetRegDword(key, "CustomScanControl", t.control);
    if (*t.delWhenDone) {
      SetRegStringUtf8(key, "DelWhenDoneName", t.delWhenDone);
      SetRegDword(key, "DelWhenDoneKey", 1);
    }
    HKEY directories = 0;
    ASSERT_EQ(RegCreateKeyUtf8(key, "Directories", &directories), 0);
    SetRegDword(directories, t.directory.c_str(), 1);
    RegCloseKey(directories);
    RegCloseKey(key);
  }
  StartWardend();

  ASSERT_EQ(SetControl("ControlCustomScansNow", 1).status, 0);
  auto completed = [] {
    size_t n = 0;
    for (const std::string& line : DailyLogLines())
      if (line.find("Scan Complete:") != std::string::npos) ++n;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return completed() == 2; }, std::chrono::seconds(60))) << DailyLog();
  const std::string log = DailyLog();
  // One after the other: the second starts only once the first has ended.
  std::vector<std::string> order;
  for (const std::string& line : DailyLogLines()) {
    if (line.find("Scan started on") != std::string::npos) order.push_back("start");
    if (line.find("Scan Complete:") != std::string::npos) order.push_back("end");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"start", "end", "start", "end"})) << log;
  EXPECT_THAT(log, HasSubstr("Scan Complete:  Threats: 1   Scanned: 2   Files/Folders/Drives Omitted: 0"));
  // /proc/self is never scanned.
  EXPECT_THAT(log, HasSubstr("Scan Complete:  Threats: 0   Scanned: 0   Files/Folders/Drives Omitted: 0"));
  EXPECT_FALSE(FileExists(kTree + "/a/eicar.com"));
  for (const Task& t : tasks) {
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, (std::string("\\Korvalis Bexguard\\AV\\Custom Tasks\\") + t.name).c_str(), &key), 0);
    EXPECT_EQ(GetRegDword(key, "CustomScanControl", 99), 0u) << t.name;
    RegCloseKey(key);
  }
  // The scan key named for deletion went; the one outside the scan keys stayed.
  EXPECT_TRUE(WaitUntil([] {
    HKEY probe = 0;
    const bool gone = RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\LocalScans\\Temp", &probe) != 0;
    if (!gone) RegCloseKey(probe);
    return gone;
  }));
  HKEY control = 0;
  EXPECT_EQ(RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\ProductControl", &control), 0);
  RegCloseKey(control);
  EXPECT_EQ(ReadFile(kVelDir + "/qvdebug.log").find("Unknown custom scan control value for Odd: 2") != std::string::npos,
            true);
}

TEST_F(ManualScan, StopScheduledScanNowStopsTheScanWithThatScanID) {
  MakeDirs(kTree, 0755);
  for (int d = 0; d < 40; ++d) {
    MakeDirs(kTree + "/d" + std::to_string(d), 0755);
    for (int i = 0; i < 100; ++i) WriteFile(kTree + "/d" + std::to_string(d) + "/f" + std::to_string(i), "data\n");
  }
  SetUpManualScan(kTree, kSlowWalk);
  StartWardend();

  ASSERT_EQ(SetControl("StartManualScanNow", 1).status, 0);
  ASSERT_TRUE(WaitUntil([] { return DailyLog().find("Scan started on") != std::string::npos; })) << DailyLog();
  ASSERT_EQ(SetControl("StopScheduledScanNow", ManualDword("ScanID")).status, 0);
  ASSERT_TRUE(WaitUntil([] { return DailyLog().find("Scan Canceled:") != std::string::npos; },
                        std::chrono::seconds(60)))
      << DailyLog();
  HKEY control = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, ("\\" + kControlKey).c_str(), &control), 0);
  EXPECT_TRUE(WaitUntil([&] { return GetRegDword(control, "StopScheduledScanNow", 99) == 0; }));
  RegCloseKey(control);
}

}  // namespace

namespace {

// A task's files with "ScanSoftlink" 1: a FIFO, a link to /dev/zero and a
// link to a threat. The link to the threat is resolved and its target
// scanned; the FIFO and the device the link leads to are never opened for
// reading: each is skipped, and the day's log says why. The scan ends.
TEST_F(ManualScan, AFileThatIsNoRegularFileIsSkippedWithItsReason) {
  MakeDirs(kTree, 0755);
  ASSERT_EQ(mkfifo((kTree + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", (kTree + "/zero").c_str()), 0);
  WriteFile(kTree + "/eicar.com", kEicar);
  ASSERT_EQ(symlink((kTree + "/eicar.com").c_str(), (kTree + "/threat").c_str()), 0);
  HKEY main = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV", &main), 0);
  SetRegDword(main, "ScanSoftlink", 1);
  RegCloseKey(main);
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\Custom Tasks\\Special", &key), 0);
  SetRegDword(key, "ScanAllDrives", 0);
  SetRegDword(key, "FirstAction", 4);
  SetRegDword(key, "SecondAction", 4);
  SetRegDword(key, "CustomScanControl", 1);
  HKEY files = 0;
  ASSERT_EQ(RegCreateKeyUtf8(key, "Files", &files), 0);
  for (const char* name : {"/pipe", "/zero", "/threat"}) SetRegDword(files, (kTree + name).c_str(), 0);
  RegCloseKey(files);
  RegCloseKey(key);
  StartWardend();
  if (HasFatalFailure()) return;

  ASSERT_EQ(SetControl("ControlCustomScansNow", 1).status, 0);
  ASSERT_TRUE(WaitUntil([] { return DailyLog().find("Scan Complete:") != std::string::npos; }, std::chrono::seconds(60)))
      << DailyLog();
  const std::string log = DailyLog();
  EXPECT_THAT(log, HasSubstr("Scan skipped " + kTree + "/pipe: not a regular file"));
  EXPECT_THAT(log, HasSubstr("Scan skipped /dev/zero: not a regular file"));
  EXPECT_THAT(log, HasSubstr("Scan Complete:  Threats: 1   Scanned: 1   Files/Folders/Drives Omitted: 2"));
}


// A directory of the tree swapped, mid-walk, for a link to root's directory
// that holds threats under the same names: the walk goes on with the
// directory it listed, and no file behind the link is read under the
// tree's names; those the walk meets there are skipped with their reason.
TEST_F(ManualScan, ADirectorySwappedForALinkMidWalkLeadsNowhereElse) {
  MakeDirs(kTree + "/sub", 0755);
  MakeDirs("/opt/rootsown", 0700);
  for (int i = 0; i < 150; ++i) {
    WriteFile(kTree + "/sub/f" + std::to_string(i), "clean\n");
    WriteFile("/opt/rootsown/f" + std::to_string(i), kEicar);
  }
  SetUpManualScan(kTree, kSlowWalk);
  StartWardend();
  if (HasFatalFailure()) return;

  ASSERT_EQ(SetControl("StartManualScanNow", 1).status, 0);
  // The walk is in the directory once it says so; its files take 20 ms each.
  ASSERT_TRUE(WaitUntil([] {
    return ReadFile(kVelDir + "/qvdebug.log").find(" " + kTree + "/sub.\n") != std::string::npos;
  })) << DailyLog();
  ASSERT_EQ(rename((kTree + "/sub").c_str(), (kTree + "/sub.aside").c_str()), 0);
  ASSERT_EQ(symlink("/opt/rootsown", (kTree + "/sub").c_str()), 0);
  ASSERT_TRUE(WaitUntil([] { return DailyLog().find("Scan Complete:") != std::string::npos; }, std::chrono::seconds(60)))
      << DailyLog();
  const std::string log = DailyLog();
  EXPECT_EQ(log.find("EICAR"), std::string::npos) << "root's files read under the tree's names";
  EXPECT_NE(log.find("Scan skipped " + kTree + "/sub/f"), std::string::npos);
  EXPECT_NE(log.find("Threats: 0 "), std::string::npos);
}

// With "ScanSoftlink" 1 a link met in the walked tree to a threat outside
// it has the threat acted on at the target's own place, and the link left,
// also when the target's directory is as long as the tree's name.
TEST_F(ManualScan, ALinkedThreatOutsideTheTreeIsActedOnWhereItIs) {
  MakeDirs(kTree, 0755);
  const std::string outside = "/opt/outsider";
  ASSERT_EQ(outside.size(), kTree.size());
  MakeDirs(outside, 0755);
  WriteFile(outside + "/eicar.com", kEicar);
  ASSERT_EQ(symlink((outside + "/eicar.com").c_str(), (kTree + "/threat").c_str()), 0);
  HKEY main = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV", &main), 0);
  SetRegDword(main, "ScanSoftlink", 1);
  RegCloseKey(main);
  SetUpManualScan(kTree, {{"FirstAction", 1}, {"SecondAction", 4}});
  StartWardend();
  if (HasFatalFailure()) return;

  ASSERT_EQ(SetControl("StartManualScanNow", 1).status, 0);
  // As long as the scan with definitions may take: on a loaded machine
  // (a whole CI run beside it) the scan had not started after a minute.
  ASSERT_TRUE(WaitUntil([] { return DailyLog().find("Scan Complete:") != std::string::npos; }, std::chrono::seconds(120)))
      << DailyLog() << wardend_.Output();
  EXPECT_FALSE(FileExists(outside + "/eicar.com")) << DailyLog();
  EXPECT_THAT(DailyLog(), ::testing::Not(HasSubstr(kNodeFileChangedText)));
  struct stat st {};
  EXPECT_EQ(lstat((kTree + "/threat").c_str(), &st), 0);
  EXPECT_EQ(testkit::Run({"sh", "-c", "ls " + kHome + "/Quarantine | wc -l"}).out, "1\n");
}

}  // namespace
